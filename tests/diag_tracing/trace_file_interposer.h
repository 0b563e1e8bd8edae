// The test program's fopen takes over the library's fixed trace file path
// and, on request, the process's /proc command line; all else goes to libc.
#ifndef TESTS_DIAG_TRACING_TRACE_FILE_INTERPOSER_H
#define TESTS_DIAG_TRACING_TRACE_FILE_INTERPOSER_H

#include <string>

namespace interposer {

// Where opens of the trace file really go; empty: they fail with ENOENT,
// so no test ever writes the device's own path.
void redirectTraceFile(const std::string& path);
int traceFileOpens();
std::string lastTraceFileMode();
// While set, opening /proc/<pid>/cmdline fails with ENOENT.
void failCmdline(bool fail);
void reset();

}  // namespace interposer

#endif
