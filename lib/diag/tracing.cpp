// SPDX-License-Identifier: Apache-2.0
// Tracing level, trace file and the log sink of the library, and the lookup
// of the calling process's name.
//
// _DruTracingConfig and dru_log_fp stay plain exported variables (clients
// read and write them), but the library touches them only atomically, so a
// DruUtilsTracingInit on one thread may run while others log: the level is a
// relaxed word; the stream is published with release and read with acquire,
// so a logger that sees the pointer sees the opened stream behind it.
#include "lib/diag/trace.h"

#include <android/log.h>
#include <cutils/properties.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int _DruTracingConfig;
FILE* dru_log_fp;

namespace {

const char kTracingProperty[] = "kyr.config.tracing";
const char kTraceFilePath[] = "/data/local/tmp/dru_gl.log";
const char kLogTag[] = "ZEV";
constexpr int kFileLevel = 2;

void setTracingLevel(int level) {
    __atomic_store_n(&_DruTracingConfig, level, __ATOMIC_RELAXED);
}

// Pairs with the release in openTraceFile.
FILE* traceStream() {
    return __atomic_load_n(&dru_log_fp, __ATOMIC_ACQUIRE);
}

// Opens the trace file unless a stream is already there. Two inits racing
// here keep the first stream published and close the other one.
bool openTraceFile() {
    if (traceStream()) return true;
    FILE* opened = fopen(kTraceFilePath, "a");
    if (!opened) return false;
    FILE* expected = nullptr;
    if (!__atomic_compare_exchange_n(&dru_log_fp, &expected, opened, false, __ATOMIC_RELEASE,
                                     __ATOMIC_ACQUIRE))
        fclose(opened);
    return true;
}

// The prefix, the message and the flush run under the stream's lock, so the
// lines of two threads never interleave in the file.
void writeTraceFile(FILE* fp, const char* fmt, va_list ap) {
    flockfile(fp);
    fprintf(fp, "pid: %d, ", static_cast<int>(getpid()));
    vfprintf(fp, fmt, ap);
    fflush(fp);
    funlockfile(fp);
}

void logV(int prio, const char* fmt, va_list ap) {
    FILE* fp = druTracingLevel() == kFileLevel ? traceStream() : nullptr;
    if (fp) {
        writeTraceFile(fp, fmt, ap);
        return;
    }
    __android_log_vprint(prio, kLogTag, fmt, ap);
}

}  // namespace

void DruUtilsTracingInit() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(kTracingProperty, value, "0");
    // The level is the value's leading decimal integer, 0 for none: atoi's reading.
    int level = atoi(value);  // NOLINT(cert-err34-c)
    char procName[PROPERTY_VALUE_MAX] = {};
    DruUtilsGetProcName(procName, sizeof procName);
    if (strncmp(procName, value, sizeof value) == 0) level = kFileLevel;
    setTracingLevel(level);
    if (level != kFileLevel || openTraceFile()) return;
    DRU_ERROR("ERROR: Failed to open logger file %s\n", kTraceFilePath);
    setTracingLevel(0);
}

// The tag is accepted for the callers' sake; every entry goes out under "ZEV".
// A null format has nothing to say and logs nothing.
void DruLogPrint(int prio, const char* /*tag*/, const char* fmt, ...) {
    if (!fmt) return;
    va_list ap;
    va_start(ap, fmt);
    logV(prio, fmt, ap);
    va_end(ap);
}

// A buffer without room for the terminator is left untouched.
int DruUtilsGetProcName(char* buf, int size) {
    if (!buf || size < 1) return 0;
    char path[256];
    snprintf(path, sizeof path, "/%s/%u/%s", "proc", static_cast<unsigned>(getpid()), "cmdline");
    buf[0] = '\0';
    FILE* file = fopen(path, "r");
    if (!file) return 0;
    // The arguments are NUL-separated, so one line is the first argument.
    if (!fgets(buf, size, file)) buf[0] = '\0';
    fclose(file);
    return 0;
}

namespace {

// The thread that ends the process: its process id in the high word, its
// thread id in the low one, 0 until a fatal line is reached. The process id
// makes a claim that a child inherited through fork its parent's, not its own.
uint64_t gEndingThread;

uint64_t thisThread() {
    return static_cast<uint64_t>(static_cast<uint32_t>(getpid())) << 32 |
           static_cast<uint32_t>(gettid());
}

// True for the thread that is to end the process: the first of this process
// to get here, or that same thread again, which only an exit that came back
// into it (a test's catcher) or a fatal line inside an exit handler brings
// about; glibc then goes on with the handlers not yet run.
bool claimTheEnd() {
    const uint64_t self = thisThread();
    uint64_t seen = __atomic_load_n(&gEndingThread, __ATOMIC_RELAXED);
    for (;;) {
        if (seen == self) return true;
        if (seen != 0 && seen >> 32 == self >> 32) return false;
        if (__atomic_compare_exchange_n(&gEndingThread, &seen, self, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            return true;
    }
}

}  // namespace

// exit runs the process's exit handlers, which two threads must never run
// at once (they free the same objects twice): every thread after the first
// has logged its line and waits, without returning into its transfer, for
// the process to end under it.
void druFatal(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    logV(DRU_PRIO_ERROR, fmt, ap);
    va_end(ap);
    if (claimTheEnd()) exit(1);
    for (;;)
        pause();
}
