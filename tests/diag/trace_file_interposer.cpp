// SPDX-License-Identifier: Apache-2.0
// Test-local fopen: the library's calls resolve to it before the device's
// and libc's.
#include "trace_file_interposer.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

// Diverts opens of one fixed path to a target chosen by the test, recording their number and last
// mode, and passes other paths to the next fopen. The override and the control functions share
// this state under gLock.
const char kTraceFilePath[] = "/data/local/tmp/dru_gl.log";

std::mutex gLock;
std::string gRedirect;
std::string gMode;
std::atomic<int> gOpens{0};

}  // namespace

extern "C" FILE* fopen(const char* path, const char* mode) {
    using Fopen = FILE* (*)(const char*, const char*);
    // RTLD_NEXT searches after this object, so the lookup does not find this very function and
    // recurse.
    static const Fopen nextFopen = reinterpret_cast<Fopen>(dlsym(RTLD_NEXT, "fopen"));
    if (strcmp(path, kTraceFilePath) != 0) return nextFopen(path, mode);
    std::string target;
    {
        std::lock_guard<std::mutex> hold(gLock);
        gOpens.fetch_add(1);
        gMode = mode;
        // Copied so that the real open runs after the lock is released.
        target = gRedirect;
    }
    if (target.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    return nextFopen(target.c_str(), mode);
}

namespace interposer {

void redirectTraceFile(const std::string& path) {
    std::lock_guard<std::mutex> hold(gLock);
    gRedirect = path;
}

int traceFileOpens() {
    return gOpens.load();
}

std::string lastTraceFileMode() {
    std::lock_guard<std::mutex> hold(gLock);
    return gMode;
}

void reset() {
    std::lock_guard<std::mutex> hold(gLock);
    gRedirect.clear();
    gMode.clear();
    gOpens.store(0);
}

}  // namespace interposer
