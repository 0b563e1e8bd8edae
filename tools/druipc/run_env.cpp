#include "tools/druipc/run_env.h"

#include <unistd.h>

#include <cstdlib>

#include "DruLogger.h"
#include "tools/druipc/druipc.h"

namespace druipc {

bool LibraryLog::open() {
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
