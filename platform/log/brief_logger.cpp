// SPDX-License-Identifier: Apache-2.0
// The platform's liblog on the host, set up when a process of the tree starts:
// every priority, each entry on standard error in logcat's brief form,
// "P/tag     ( pid): text", one line per line of text. liblog's own defaults
// drop priorities below INFO (the library's trace lines) and write a form of
// their own, with a blank line after a text that ends in a newline.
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
void writeEntry(const std::string& entry) {
    while (write(STDERR_FILENO, entry.data(), entry.size()) < 0 && errno == EINTR) {
    }
}

void briefLogger(const __android_logger_data* data, const char* message) {
    writeEntry(briefEntry(data->priority, data->tag, message ? message : ""));
}

// Before main, so that the library's first log call already finds it; liblog,
// which this library needs, is initialised before it.
__attribute__((constructor)) void useBriefLogger() {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(briefLogger);
}

}  // namespace
