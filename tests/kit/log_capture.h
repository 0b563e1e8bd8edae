// SPDX-License-Identifier: Apache-2.0
// Standard error as the tests read it back: the tree's liblog logger writes
// each entry there as "P/tag     (  pid): text". One capture serves every
// view a test needs: the raw text, the entries without tag and pid, or every
// line with the pid taken out.
#ifndef TESTS_KIT_LOG_CAPTURE_H
#define TESTS_KIT_LOG_CAPTURE_H

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kit {

// Set by a sanitizer's runtime when one is linked in: it runs the callback
// just before it ends the process after a report.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

// Descriptor 2 redirected into a temporary file while the capture lives or
// until one of its views is taken, which ends it. A sanitizer's report made
// meanwhile would end the process inside the capture, unseen: the capture
// then hands what it holds, the report too, to the real standard error.
class StderrCapture {
public:
    StderrCapture() : file_(tmpfile()) {
        fflush(stderr);
        if (!file_) return;
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
        outer_ = active();
        active() = this;
        if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(showOnDeath);
    }
    ~StderrCapture() {
        restore();
        if (file_) fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written.
    std::string text() {
        restore();
        std::string out;
        if (!file_) return out;
        rewind(file_);
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, file_)) > 0;)
            out.append(buf, n);
        return out;
    }

    // The log entries only, each as "<priority letter> <text>".
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (const std::string& s : split(text())) {
            const size_t body = s.find("): ");
            if (s.size() < 2 || s[1] != '/' || body == std::string::npos) continue;
            out.push_back(std::string(1, s[0]) + " " + s.substr(body + 3));
        }
        return out;
    }

    // Every line; a log entry as "P/tag: text".
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (std::string s : split(text())) {
            const size_t open = s.find('(');
            const size_t close = s.find("): ", open);
            if (open != std::string::npos && close != std::string::npos) {
                std::string tag = s.substr(0, open);
                tag.erase(tag.find_last_not_of(' ') + 1);
                s = tag.append(": ").append(s, close + 3, std::string::npos);
            }
            out.push_back(s);
        }
        return out;
    }

private:
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> out;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }
    void restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        active() = outer_;
    }

    // The capture that descriptor 2 writes into now, if any.
    static StderrCapture*& active() {
        static StderrCapture* capture = nullptr;
        return capture;
    }

    // The process is ending from inside a sanitizer: only plain system
    // calls, and the captured bytes copied out as they are.
    static void showOnDeath() {
        StderrCapture* c = active();
        if (c == nullptr) return;
        static const char kHead[] = "\n--- standard error captured by the test up to here:\n";
        if (write(c->saved_, kHead, sizeof kHead - 1) < 0) return;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fileno(c->file_), buf, sizeof buf, at)) > 0; at += n)
            if (write(c->saved_, buf, static_cast<size_t>(n)) != n) return;
    }

    FILE* file_;
    int saved_ = -1;
    StderrCapture* outer_ = nullptr;
};

// What f logged, line by line (see StderrCapture::lines).
template <typename F>
std::vector<std::string> logOf(F&& f) {
    StderrCapture capture;
    f();
    return capture.lines();
}

// The brief log line the tree's liblog logger writes for one line of text.
inline std::string logLine(char prio, const std::string& tag, const std::string& text) {
    char prefix[128];
    snprintf(prefix, sizeof prefix, "%c/%-8s(%5d): ", prio, tag.c_str(),
             static_cast<int>(getpid()));
    return prefix + text + "\n";
}

}  // namespace kit

#endif
