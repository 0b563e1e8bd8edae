// SPDX-License-Identifier: Apache-2.0
// The test program's fopen takes over the library's fixed trace file path;
// all else goes on to the user-space device's fopen (which answers for the
// process's command line) and libc.
#ifndef TESTS_DIAG_TRACE_FILE_INTERPOSER_H
#define TESTS_DIAG_TRACE_FILE_INTERPOSER_H

#include <string>

namespace interposer {

// Where opens of the trace file really go; empty: they fail with ENOENT,
// so no test ever writes the device's own path.
void redirectTraceFile(const std::string& path);
int traceFileOpens();
std::string lastTraceFileMode();
void reset();

}  // namespace interposer

#endif
