// SPDX-License-Identifier: Apache-2.0
// Process identity as a test sets it: getuid, and fopen/fopen64 of this
// process's /proc/<pid>/cmdline; fopen/fopen64 of the library's trace file
// where the settings send it; everything else goes on to libc.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hostsim/control_state.h"
#include "hostsim/hostsim.h"
#include "hostsim/libc_next.h"
#include "hostsim/settings.h"

namespace {

using hostsim::detail::Identity;
using hostsim::detail::identity;
using hostsim::detail::libc;
using hostsim::detail::locked;

// The process-name file, when a test has taken it over: a private memfd
// holding the set bytes (so the stream owns its data), or ENOENT.
bool cmdlineOverride(const char* path, FILE** result) {
    // The path first: other files pass on without a look at the state.
    char own[64];
    snprintf(own, sizeof own, "/proc/%d/cmdline", static_cast<int>(getpid()));
    if (path == nullptr || strcmp(path, own) != 0) return false;
    std::optional<std::string> bytes;
    {
        Identity& id = identity();
        std::lock_guard<std::mutex> g(id.mu);
        if (!id.cmdline && !id.cmdlineHidden) return false;
        bytes = id.cmdline;
    }
    *result = nullptr;
    if (!bytes) {
        errno = ENOENT;
        return true;
    }
    int fd = memfd_create("cmdline", MFD_CLOEXEC);
    if (fd < 0) return true;
    if (write(fd, bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size()) ||
        lseek(fd, 0, SEEK_SET) != 0 || (*result = fdopen(fd, "r")) == nullptr)
        libc().close(fd);
    return true;
}

// The library's trace file, where the settings send it: opened without
// blocking, since a FIFO there would hold the first trace line for ever, and
// kept only when it is a regular file. Otherwise the open fails, as one of
// the device's own would, and the library turns tracing off.
FILE* openTraceFile(const char* path, const char* mode) {
    const int fd = libc().open(hostsim::detail::traceFileFor(path),
                               O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    FILE* file = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
    } else if (fcntl(fd, F_SETFL, O_APPEND) == 0) {
        file = fdopen(fd, mode);
    }
    if (file == nullptr) libc().close(fd);
    return file;
}

}  // namespace

namespace hostsim {

void setUid(std::optional<uid_t> uid) {
    locked(identity(), [&](Identity& id) { id.uid = uid; });
}

void setCmdline(std::optional<std::string> bytes) {
    locked(identity(), [&](Identity& id) {
        id.cmdline = std::move(bytes);
        id.cmdlineHidden = false;
    });
}

void hideCmdline() {
    locked(identity(), [](Identity& id) {
        id.cmdline.reset();
        id.cmdlineHidden = true;
    });
}

}  // namespace hostsim

extern "C" {

uid_t getuid() noexcept {
    std::optional<uid_t> uid = locked(identity(), [](Identity& id) { return id.uid; });
    return uid ? *uid : libc().getuid();
}

FILE* fopen(const char* path, const char* mode) {
    FILE* f;
    if (cmdlineOverride(path, &f)) return f;
    if (hostsim::detail::isTraceFile(path)) return openTraceFile(path, mode);
    return libc().fopen(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    FILE* f;
    if (cmdlineOverride(path, &f)) return f;
    if (hostsim::detail::isTraceFile(path)) return openTraceFile(path, mode);
    return libc().fopen64(path, mode);
}

}  // extern "C"
