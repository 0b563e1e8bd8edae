// SPDX-License-Identifier: Apache-2.0
// Reaching the host process and carrying requests to it.
#include "hostsim/host_link.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hostsim/doorbell_link.h"
#include "hostsim/hostsim.h"
#include "hostsim/latch_page.h"
#include "hostsim/libc_next.h"
#include "hostsim/settings.h"
#include "lib/wire/device_wire.h"

namespace hostsim {
namespace detail {

namespace {

// The druhost this process started: its pid, and the socket over which it
// is handed one socket per connection. A child of a fork starts its own.
struct StartedHost {
    std::mutex mu;
    pid_t owner = -1;
    pid_t pid = -1;
    int control = -1;
};

StartedHost& startedHost() {
    static StartedHost* h = new StartedHost;  // never destroyed: requests run during exit
    return *h;
}

// druhost sits beside this library, one build with it.
std::string hostProgram() {
    Dl_info info = {};
    if (dladdr(reinterpret_cast<void*>(&hostPid), &info) == 0 || info.dli_fname == nullptr)
        return "druhost";
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "druhost";
}

// The host's environment is the guest's without its preloads: the device
// must not interpose in its own host.
std::vector<char*> hostEnvironment() {
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
    env.push_back(nullptr);
    return env;
}

bool startHost(StartedHost& h) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    const std::string program = hostProgram();
    // The host's end becomes its descriptor 3, open across the exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 3);
    char fdArg[] = "--fd=3";
    char* argv[] = {const_cast<char*>(program.c_str()), fdArg, nullptr};
    std::vector<char*> env = hostEnvironment();
    pid_t pid = -1;
    const int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    libc().frontClose(sv[1]);
    if (err != 0) {
        libc().frontClose(sv[0]);
        errno = err;
        return false;
    }
    h.owner = getpid();
    h.pid = pid;
    h.control = sv[0];
    return true;
}

// A connection's socket to the host this process started: one end of a new
// pair, the other handed to the host.
int startedHostSocket() {
    StartedHost& h = startedHost();
    std::lock_guard<std::mutex> g(h.mu);
    if (h.owner != getpid()) {
        if (h.control >= 0) libc().frontClose(h.control);  // the parent's host, not ours
        h.control = -1;
        h.pid = -1;
        if (!startHost(h)) return -1;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    const char tag = 'c';
    const bool handed = channel::put(h.control, &tag, 1, sv[1]);
    libc().frontClose(sv[1]);
    if (!handed) {
        libc().frontClose(sv[0]);
        errno = ECONNREFUSED;
        return -1;
    }
    return sv[0];
}

int standingHostSocket(const char* path) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(addr.sun_path, path);
    const int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        libc().frontClose(sock);
        errno = err;
        return -1;
    }
    // The region and the stream go only to a host of this user or root: a
    // socket another user made at the path is no host of ours.
    if (!channel::peerTrusted(sock)) {
        fprintf(stderr, "hostsim: the host at %s runs as another user; refused\n", path);
        libc().frontClose(sock);
        errno = EACCES;
        return -1;
    }
    return sock;
}

// One connection's socket to the host process, each request one message
// each way; KICK and WAIT are answered in the latch page the host shares.
class ChannelLink : public HostLink {
public:
    explicit ChannelLink(int sock) : sock_(sock) {}
    ~ChannelLink() override;
    ChannelLink(const ChannelLink&) = delete;
    ChannelLink& operator=(const ChannelLink&) = delete;

    bool call(const channel::Ask& ask, channel::Answer& answer, int fd = -1, int* fdBack = nullptr);
    bool mapLatches(int fd);
    bool map(uint32_t len) override;
    int request(HstRequest kind, int* value) override;
    channel::Answer peer() override;
    void hangUp() override;

private:
    int kick();
    int wait();

    std::mutex mu_;  // one request at a time: a socket carries one answer
    const int sock_;
    latch::Page* latches_ = nullptr;  // the host's, mapped here too
};

}  // namespace

std::unique_ptr<HostLink> HostLink::open(int memfd) {
    const char* path = envHostSocket();
    if (path != nullptr && strncmp(path, kIvshmemHostPrefix, strlen(kIvshmemHostPrefix)) == 0)
        return openDoorbellLink(path + strlen(kIvshmemHostPrefix));
    const int sock = path != nullptr ? standingHostSocket(path) : startedHostSocket();
    if (sock < 0) return nullptr;
    auto link = std::make_unique<ChannelLink>(sock);
    channel::Answer answer = {};
    int latchFd = -1;
    const bool opened =
        link->call({channel::Call::Open, 0, 0}, answer, memfd, &latchFd) && answer.rc == 0;
    if (!opened || !link->mapLatches(latchFd)) {
        errno = ECONNREFUSED;
        return nullptr;
    }
    return link;
}

ChannelLink::~ChannelLink() {
    if (latches_ != nullptr) libc().frontMunmap(latches_, latch::kPageSize);
    libc().frontClose(sock_);
}

// The Open's answer carries the page of the connection's latches.
bool ChannelLink::mapLatches(int fd) {
    if (fd < 0) return false;
    void* page =
        libc().frontMmap(nullptr, latch::kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    libc().frontClose(fd);
    if (page == MAP_FAILED) return false;
    latches_ = static_cast<latch::Page*>(page);
    return true;
}

bool ChannelLink::call(const channel::Ask& ask, channel::Answer& answer, int fd, int* fdBack) {
    std::lock_guard<std::mutex> g(mu_);
    return channel::put(sock_, &ask, sizeof ask, fd) &&
           channel::take(sock_, &answer, sizeof answer, fdBack);
}

bool ChannelLink::map(uint32_t len) {
    channel::Answer answer = {};
    if (!call({channel::Call::Map, 0, static_cast<int32_t>(len)}, answer)) {
        errno = ENODEV;
        return false;
    }
    errno = answer.err;
    return answer.rc == 0;
}

// A kick given to a host that is gone would be lost unseen: it fails as
// every request to a closed device does.
int ChannelLink::kick() {
    if (latches_->closed.load() != 0 || latch::peerGone(sock_)) {
        errno = EBADF;
        return -1;
    }
    latch::give(latches_->kick);
    return 0;
}

int ChannelLink::wait() {
    if (latch::take(*latches_, latches_->wake, sock_)) return 0;
    errno = EBADF;
    return -1;
}

int ChannelLink::request(HstRequest kind, int* value) {
    if (kind == HST_REQUEST_KICK) return kick();
    if (kind == HST_REQUEST_WAIT) return wait();
    channel::Answer answer = {};
    const channel::Ask ask = {channel::Call::Request,
                              static_cast<uint32_t>(kHstRequests[kind].code),
                              value != nullptr ? *value : 0};
    if (!call(ask, answer)) {
        errno = EBADF;
        return -1;
    }
    if (value != nullptr) *value = answer.value;
    errno = answer.err;
    return answer.rc;
}

channel::Answer ChannelLink::peer() {
    channel::Answer answer = {};
    if (!call({channel::Call::Peer, 0, 0}, answer)) return {};
    return answer;
}

void ChannelLink::hangUp() {
    shutdown(sock_, SHUT_RDWR);
    latch::close(*latches_);
}

}  // namespace detail

pid_t hostPid() {
    detail::StartedHost& h = detail::startedHost();
    std::lock_guard<std::mutex> g(h.mu);
    return h.owner == getpid() ? h.pid : -1;
}

}  // namespace hostsim
