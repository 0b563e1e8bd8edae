// SPDX-License-Identifier: Apache-2.0
#include "tools/druipc/render_host.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace druipc {
namespace {

// Once a connect gets through: the socket can exist before it listens.
bool listening(const std::string& path) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // A refused connect only means not yet; one that gets through is closed at once, as it serves
    // only as a probe.
    const bool up = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(sock);
    return up;
}

}  // namespace

bool RenderHost::fail(const std::string& what) {
    problem_ = what;
    return false;
}

bool RenderHost::start() {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/druipc-render.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so dir_ then holds the real folder.
    if (mkdtemp(dir_.data()) == nullptr) {
        // The message is built before dir_ is cleared because it names the folder; the empty dir_
        // then tells the destructor there is nothing to remove.
        const std::string what = dir_ + ": cannot make it (" + std::strerror(errno) + ")";
        dir_.clear();
        return fail(what);
    }
    socket_ = dir_ + "/sock";
    const std::string listen = "--listen=" + socket_;
    char render[] = "--render";
    char* argv[] = {const_cast<char*>(DRU_RENDER_HOST), const_cast<char*>(listen.c_str()), render,
                    nullptr};
    // posix_spawn returns its error number, hence strerror(err) and not errno.
    const int err = posix_spawn(&pid_, DRU_RENDER_HOST, nullptr, nullptr, argv, environ);
    if (err != 0) {
        pid_ = -1;
        return fail(std::string(DRU_RENDER_HOST) + ": cannot start it (" + std::strerror(err) +
                    ")");
    }
    // It may take a while to set up its GL; it may also end at once.
    for (int i = 0; i < 1000 && !listening(socket_); ++i) {
        // With WNOHANG this gives 0 while the child runs. Once it is reaped, pid_ is reset so that
        // the destructor cannot signal a process that has since taken the number.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return fail(std::string(DRU_RENDER_HOST) + " --render ended before it listened");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On this failure pid_ stays set, and the destructor ends the child.
    if (!listening(socket_))
        return fail(std::string(DRU_RENDER_HOST) + " --render does not listen");
    setenv("DRU_HOSTSIM_HOST", socket_.c_str(), 1);
    return true;
}

RenderHost::~RenderHost() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waits for the host to exit before its socket and folder are removed; rmdir needs the
        // folder empty, so the socket goes first.
        waitpid(pid_, nullptr, 0);
    }
    if (dir_.empty()) return;
    unlink(socket_.c_str());
    rmdir(dir_.c_str());
}

}  // namespace druipc
