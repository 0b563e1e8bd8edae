// SPDX-License-Identifier: Apache-2.0
// What every playing command of druipc sets up around its runs besides the
// policy file that gives this process the slot pipe: the library's log kept
// off the terminal.
#ifndef TOOLS_DRUIPC_RUN_ENV_H
#define TOOLS_DRUIPC_RUN_ENV_H

#include <cstdio>
#include <string>

namespace druipc {

// The library logs through the Android log, which here writes to standard
// error; a real process's log does not reach its terminal either.
// While the runs go, that log is kept in a temporary file, removed when all
// went well and named when not, also when the library ends the process.
// A sanitizer's reports go to the terminal all the same.
class LibraryLog {
public:
    LibraryLog() = default;
    LibraryLog(const LibraryLog&) = delete;
    LibraryLog& operator=(const LibraryLog&) = delete;
    bool open();
    void keep() { kept_ = true; }
    ~LibraryLog();

private:
    static void endedByLibrary();
    static LibraryLog* gOpenLog;

    FILE* err_ = nullptr;
    std::string path_;
    bool kept_ = false;
};

}  // namespace druipc

#endif
