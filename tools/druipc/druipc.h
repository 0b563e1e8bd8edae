// The druipc tool's commands and its shared error helpers.
#ifndef TOOLS_DRUIPC_DRUIPC_H
#define TOOLS_DRUIPC_DRUIPC_H

#include <cstdio>

namespace druipc {

// Each command gets the arguments after its name and returns the exit status.
int runEnum(int argc, char** argv);
int runStream(int argc, char** argv);
int runReplay(int argc, char** argv);

// Where druipc's own messages go: standard error, or a copy of it while
// the library's log is kept off the terminal.
FILE* errStream();
void setErrStream(FILE* f);

// One line "druipc: <message>" on errStream(); returns 1.
int fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same, followed by a hint to --help; returns 2.
int usageError(const char* message);

}  // namespace druipc

#endif
