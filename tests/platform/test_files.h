// Small fixtures shared by the tests of the platform stand-ins and their
// users: a scratch file and a capture of file descriptor 2.
#ifndef TESTS_PLATFORM_TEST_FILES_H
#define TESTS_PLATFORM_TEST_FILES_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testfiles {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file in a fresh scratch directory, removed with the directory.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& name) {
        char dir[] = "/tmp/dru-test-XXXXXX";
        if (mkdtemp(dir)) dir_ = dir;
        path_ = dir_ + "/" + name;
    }
    ~ScratchFile() {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& path() const { return path_; }
    void write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }
    std::string read() const { return readFile(path_); }

private:
    std::string dir_;
    std::string path_;
};

// Everything written to descriptor 2 while the capture lives.
class StderrCapture {
public:
    StderrCapture() : sink_("stderr") {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        FILE* file = fopen(sink_.path().c_str(), "w");
        dup2(fileno(file), STDERR_FILENO);
        fclose(file);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const { return sink_.read(); }

private:
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    ScratchFile sink_;
    int saved_ = -1;
};

// The brief log line the log stand-in writes for one line of text.
inline std::string logLine(char prio, const std::string& tag, const std::string& text) {
    char prefix[128];
    snprintf(prefix, sizeof prefix, "%c/%-8s(%5d): ", prio, tag.c_str(),
             static_cast<int>(getpid()));
    return prefix + text + "\n";
}

}  // namespace testfiles

#endif
