// Android log stand-in: each entry goes to standard error in logcat's brief
// form, "P/tag     ( pid): text", one line per line of text.
#include <android/log.h>

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace {

char priorityLetter(int prio) {
    static const char kLetters[] = "??VDIWEFS";
    if (prio < 0 || prio >= static_cast<int>(sizeof kLetters - 1)) return '?';
    return kLetters[prio];
}

std::string paddedTag(const char* tag) {
    std::string padded = tag ? tag : "";
    if (padded.size() < 8) padded.resize(8, ' ');
    return padded;
}

std::string pidField() {
    char field[32];
    snprintf(field, sizeof field, "(%5d): ", static_cast<int>(getpid()));
    return field;
}

std::string formatText(const char* fmt, va_list ap) {
    va_list probe;
    va_copy(probe, ap);
    const int len = vsnprintf(nullptr, 0, fmt, probe);
    va_end(probe);
    if (len <= 0) return std::string();
    std::string text(static_cast<size_t>(len) + 1, '\0');
    vsnprintf(&text[0], text.size(), fmt, ap);
    text.resize(static_cast<size_t>(len));
    return text;
}

// Every line of the text gets the entry's prefix; trailing newlines only end
// the entry, so a message that ends in "\n" leaves no blank line behind.
std::string briefEntry(int prio, const char* tag, std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    const std::string prefix =
        std::string(1, priorityLetter(prio)) + '/' + paddedTag(tag) + pidField();
    std::string entry;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        entry += prefix;
        entry.append(text, start, end == std::string::npos ? std::string::npos : end - start);
        entry += '\n';
        if (end == std::string::npos) return entry;
        start = end + 1;
    }
}

// One write per entry keeps the entries of concurrent threads whole.
int writeEntry(const std::string& entry) {
    ssize_t n;
    do {
        n = write(STDERR_FILENO, entry.data(), entry.size());
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : static_cast<int>(n);
}

}  // namespace

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    return writeEntry(briefEntry(prio, tag, formatText(fmt, ap)));
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int rc = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return rc;
}
