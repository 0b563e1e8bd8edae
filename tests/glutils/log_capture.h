// Captures what the Android log stand-in writes to standard error while a
// callable runs, as lines "P/tag: text" with the pid field taken out.
#ifndef TESTS_GLUTILS_LOG_CAPTURE_H
#define TESTS_GLUTILS_LOG_CAPTURE_H

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

template <typename F>
std::vector<std::string> capturedLog(F&& f) {
    testing::internal::CaptureStderr();
    f();
    std::istringstream in(testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        const size_t open = line.find('(');
        const size_t close = line.find("): ", open);
        if (open != std::string::npos && close != std::string::npos) {
            std::string tag = line.substr(0, open);
            tag.erase(tag.find_last_not_of(' ') + 1);
            line = tag + ": " + line.substr(close + 3);
        }
        lines.push_back(line);
    }
    return lines;
}

#endif
