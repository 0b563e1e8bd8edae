// SPDX-License-Identifier: Apache-2.0
// A scratch file for the tests of the platform stand-ins and their users.
#ifndef TESTS_KIT_SCRATCH_FILE_H
#define TESTS_KIT_SCRATCH_FILE_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kit {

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

}  // namespace kit

#endif
