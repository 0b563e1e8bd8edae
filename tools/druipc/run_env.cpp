// SPDX-License-Identifier: Apache-2.0
#include "tools/druipc/run_env.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DruLogger.h"
#include "lib/wire/device_wire.h"
#include "tools/druipc/druipc.h"

namespace druipc {

namespace {

// In a sanitizer build its reports must reach the terminal, not the
// library's log. Every runtime in the process is told, each on a
// descriptor of its own: a gcc build loads ASan's and UBSan's, and UBSan's
// first report resets ASan's report file, closing what it held.
using SetReportFd = void (*)(void*);
std::vector<int> gReportFds;

// The report-file setter of each sanitizer runtime loaded, once each.
std::vector<SetReportFd> sanitizerRuntimes() {
    std::vector<std::string> objects;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
            return 0;
        },
        &objects);
    std::vector<SetReportFd> found;
    for (const std::string& name : objects) {
        void* h = dlopen(name.empty() ? nullptr : name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!h) continue;
        auto set = reinterpret_cast<SetReportFd>(dlsym(h, "__sanitizer_set_report_fd"));
        dlclose(h);
        if (set && std::find(found.begin(), found.end(), set) == found.end()) found.push_back(set);
    }
    return found;
}

void sanitizerReportsTo(int fd) {
    std::vector<int> fds;
    for (SetReportFd set : sanitizerRuntimes()) {
        const int own = fd == STDERR_FILENO ? fd : dup(fd);
        if (own < 0) continue;
        // The runtimes' interface takes the descriptor as a pointer.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        set(reinterpret_cast<void*>(static_cast<intptr_t>(own)));
        if (own != fd) fds.push_back(own);
    }
    for (int old : gReportFds)
        close(old);
    gReportFds = fds;
}

// The host the device starts at its first open inherits standard error:
// started before that goes to the log, its reports (a sanitizer's, a broken
// ring's) reach the terminal where the guest runs.
void startHost() {
    const int fd = ::open(kHstDevicePath, O_RDWR | O_CLOEXEC);
    if (fd >= 0) close(fd);
}

}  // namespace

bool LibraryLog::open() {
    startHost();
    char path[] = "/tmp/druipc-log-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    int saved = dup(STDERR_FILENO);
    err_ = saved >= 0 ? fdopen(saved, "w") : nullptr;
    if (!err_ || dup2(fd, STDERR_FILENO) < 0) {
        close(fd);
        unlink(path);
        return false;
    }
    close(fd);
    setvbuf(err_, nullptr, _IONBF, 0);
    sanitizerReportsTo(saved);
    setErrStream(err_);
    path_ = path;
    // With tracing on, the log is what was asked for: it stays.
    kept_ = __atomic_load_n(&_DruTracingConfig, __ATOMIC_RELAXED) > 0;
    gOpenLog = this;
    std::atexit(endedByLibrary);
    return true;
}

LibraryLog::~LibraryLog() {
    if (!err_) return;
    gOpenLog = nullptr;
    if (kept_)
        std::fprintf(err_, "druipc: the library's log is in %s\n", path_.c_str());
    else
        unlink(path_.c_str());
    dup2(fileno(err_), STDERR_FILENO);
    sanitizerReportsTo(STDERR_FILENO);
    setErrStream(nullptr);
    std::fclose(err_);
}

void LibraryLog::endedByLibrary() {
    if (gOpenLog)
        std::fprintf(gOpenLog->err_, "druipc: the library ended the process; its log is in %s\n",
                     gOpenLog->path_.c_str());
}

LibraryLog* LibraryLog::gOpenLog = nullptr;

}  // namespace druipc
