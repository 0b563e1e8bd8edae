// SPDX-License-Identifier: Apache-2.0
// A druhost listening at a socket of its own, started by the test and
// killed at its end: guests reach it with DRU_HOSTSIM_HOST=path(), or, with
// way "--ivshmem=", as a virtual machine's doorbell device does.
#ifndef TESTS_KIT_STANDING_HOST_H
#define TESTS_KIT_STANDING_HOST_H

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kit {

class StandingHost {
public:
    // program: druhost's path; option, if given, its second argument.
    explicit StandingHost(const char* program, const std::string& option = "",
                          const std::string& way = "--listen=")
        : dir_(ownDir()),
          path_(dir_ + "/sock"),
          type_(way == "--ivshmem=" ? SOCK_STREAM : SOCK_SEQPACKET) {
        const std::string listen = way + path_;
        pid_ = fork();
        if (pid_ != 0) return;
        if (option.empty())
            execl(program, program, listen.c_str(), nullptr);
        else
            execl(program, program, listen.c_str(), option.c_str(), nullptr);
        _exit(127);
    }
    ~StandingHost() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        removeSocket();
    }
    StandingHost(const StandingHost&) = delete;
    StandingHost& operator=(const StandingHost&) = delete;

    // Once a connect gets through: the socket can exist before it listens.
    bool listening() const {
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        for (int i = 0; i < 500; ++i) {
            const int sock = socket(AF_UNIX, type_ | SOCK_CLOEXEC, 0);
            const bool up = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            close(sock);
            if (up) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    const std::string& path() const { return path_; }
    // For a process that ends without destructors (a death test's child)
    // once its guests have connected: it leaves nothing behind.
    void removeSocket() const {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    pid_t pid() const { return pid_; }
    // False once the host has ended, by itself or killed.
    bool running() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    // A folder of its own: druhost never takes over an existing path, so a
    // name that a killed process left behind must not come round again.
    static std::string ownDir() {
        std::string dir = ::testing::TempDir() + "druhost.XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << dir;
        return dir;
    }

    const std::string dir_;
    const std::string path_;
    const int type_;
    pid_t pid_;
};

}  // namespace kit

#endif
