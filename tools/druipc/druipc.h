// SPDX-License-Identifier: Apache-2.0
// The druipc tool's shared error helpers.
#ifndef TOOLS_DRUIPC_DRUIPC_H
#define TOOLS_DRUIPC_DRUIPC_H

#include <cstdio>
#include <string>

namespace druipc {

// Where druipc's own messages go: standard error, or a copy of it while
// the library's log is kept off the terminal.
FILE* errStream();
void setErrStream(FILE* f);

// One line "druipc: <message>" on errStream(); returns 1.
int fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The stored glmark2-es2 recording, the commands' default stream file.
std::string defaultRecording();

}  // namespace druipc

#endif
