// SPDX-License-Identifier: Apache-2.0
// The host process behind a virtual machine's doorbell device: the server's
// greeting, then the doorbell's requests, one thread per connection page so
// that a WAIT blocked on one connection holds no other. The guest is
// untrusted: the page a request sits on names its connection, each word is
// taken once (doorbell_page.h), a code outside the device's is refused and
// sizes are checked against the connection's region by the device's own
// handling.
#include "hostsim/ivshmem_host.h"

#include <endian.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "hostsim/channel.h"
#include "hostsim/device.h"
#include "hostsim/doorbell_page.h"
#include "hostsim/listener.h"
#include "lib/wire/device_wire.h"
#include "lib/wire/doorbell_wire.h"

namespace hostsim {

namespace {

constexpr int64_t kProtocolVersion = 0;
constexpr int64_t kShmMessage = -1;

// One message of the server's protocol: a little-endian int64, with fd.
bool say(int sock, int64_t v, int fd = -1) {
    const uint64_t le = htole64(static_cast<uint64_t>(v));
    return channel::put(sock, &le, sizeof le, fd);
}

doorbell::Answer failed(int err) {
    return {-1, err, 0};
}

class Guest;

// One connection page and the thread that serves its requests in order.
class Lane {
public:
    Lane(const Guest& guest, uint32_t index);
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // The doorbell rang: serve the page if it holds a new request.
    void ring();
    // The guest is gone: end the request in progress (a WAIT) and take no
    // other; the destructor then joins the thread.
    void stop();

private:
    void run();
    doorbell::Answer serve(const doorbell::Request& r);
    doorbell::Answer open(int32_t size);
    doorbell::Answer peer();
    void closeConnection();
    std::shared_ptr<Connection> connection();

    const Guest& guest_;
    const uint32_t index_;
    dru_vm_request* const page_;
    std::atomic<uint32_t> taken_{0};  // the seq of the last request taken
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool rung_ = false;
    std::shared_ptr<Connection> conn_;
    std::thread thread_;
};

// One attached guest: its shared memory, both doorbells and the lanes.
class Guest {
public:
    // Fresh shared memory and doorbells; null (errno set) when the system
    // has none to give.
    static std::unique_ptr<Guest> make(const AnswerHook& hook);
    ~Guest();
    Guest(const Guest&) = delete;
    Guest& operator=(const Guest&) = delete;

    // The server's greeting to the client at sock.
    bool greet(int sock) const;
    // Serves the guest until it hangs up; refuses every client that comes
    // to listener meanwhile.
    void serve(int sock, int listener);

    int shm() const { return shm_; }
    dru_vm_request* page(uint32_t index) const { return doorbell::page(control_, index); }
    void ringGuest() const;
    // The answer that goes on the page: the host's, unless a test's hook
    // says otherwise.
    doorbell::Answer answer(uint32_t index, const doorbell::Request& r,
                            const doorbell::Answer& lawful) const {
        return hook_ ? hook_(index, r, lawful) : lawful;
    }

private:
    Guest(int shm, int hostBell, int guestBell, unsigned char* control, const AnswerHook& hook);
    void takeDoorbell();

    const int shm_;
    const int hostBell_;   // peer 0's vector 0: the guest rings it
    const int guestBell_;  // peer 1's vector 0: the hypervisor interrupts the guest
    unsigned char* const control_;
    const AnswerHook hook_;
    std::array<std::unique_ptr<Lane>, DRU_VM_MAX_CONNECTIONS> lanes_;
};

Lane::Lane(const Guest& guest, uint32_t index)
    : guest_(guest), index_(index), page_(guest.page(index)) {
    thread_ = std::thread(&Lane::run, this);
}

Lane::~Lane() {
    stop();
    thread_.join();
}

void Lane::ring() {
    if (!doorbell::pending(page_, taken_.load(std::memory_order_relaxed))) return;
    std::lock_guard<std::mutex> g(mu_);
    rung_ = true;
    cv_.notify_one();
}

void Lane::stop() {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    if (conn_) Device::hangUp(*conn_);
    cv_.notify_one();
}

void Lane::run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait(lk, [&] { return rung_ || stopping_; });
            if (stopping_) break;
            rung_ = false;
        }
        doorbell::Request r;
        while (!stopping_ && doorbell::takeRequest(page_, taken_, &r)) {
            taken_ = r.seq;
            doorbell::postAnswer(page_, r.seq, guest_.answer(index_, r, serve(r)));
            guest_.ringGuest();
        }
    }
    closeConnection();
}

doorbell::Answer Lane::serve(const doorbell::Request& r) {
    switch (r.code) {
        case DRU_VM_OPEN:
            return open(r.value);
        case DRU_VM_CLOSE:
            closeConnection();
            return {0, 0, 0};
        case DRU_VM_PEER:
            return peer();
        default:
            break;
    }
    // GET_CID is the guest driver's own to answer.
    const HstRequest kind = hstRequestOf(r.code);
    if (kind == HST_REQUEST_NONE || kind == HST_REQUEST_GET_CID) return failed(ENOTTY);
    const std::shared_ptr<Connection> c = connection();
    if (!c) return failed(EBADF);
    int value = r.value;
    errno = 0;
    const int rc = Device::serve(c, kind, &value);
    return {rc, rc < 0 ? errno : 0, value};
}

// The connection's region at its place in the shared memory, mapped here.
// An OPEN on an open page replaces its connection.
doorbell::Answer Lane::open(int32_t size) {
    if (size < 1 || static_cast<uint32_t>(size) > DRU_VM_REGION_SIZE) return failed(EINVAL);
    closeConnection();
    const int fd = fcntl(guest_.shm(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return failed(errno);
    auto c = std::make_shared<Connection>(fd);
    if (!Device::attachHostView(*c, static_cast<size_t>(size), DRU_VM_REGION_OFFSET(index_))) {
        const int err = errno;
        Device::shutdown(*c);
        return failed(err);
    }
    std::lock_guard<std::mutex> g(mu_);
    conn_ = std::move(c);
    return {0, 0, 0};
}

doorbell::Answer Lane::peer() {
    const std::shared_ptr<Connection> c = connection();
    if (!c) return failed(EBADF);
    dru_vm_peer v = {};
    v.bytes = c->byteCount();
    v.checksum = c->checksum();
    v.frames = c->frames();
    v.failed = c->decodeFailed() ? 1 : 0;
    doorbell::postPeer(page_, v);
    return {0, 0, 0};
}

void Lane::closeConnection() {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> g(mu_);
        c = std::move(conn_);
    }
    if (c) Device::shutdown(*c);
}

std::shared_ptr<Connection> Lane::connection() {
    std::lock_guard<std::mutex> g(mu_);
    return conn_;
}

std::unique_ptr<Guest> Guest::make(const AnswerHook& hook) {
    const int shm = memfd_create("dru-ivshmem", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    const int hostBell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int guestBell = eventfd(0, EFD_CLOEXEC);
    // Sealed at its size: nobody holding it can cut the pages under the host.
    void* control =
        shm >= 0 && ftruncate(shm, DRU_VM_SHM_SIZE) == 0 &&
                fcntl(shm, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0
            ? mmap(nullptr, DRU_VM_CONTROL_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, shm, 0)
            : MAP_FAILED;
    if (control == MAP_FAILED || hostBell < 0 || guestBell < 0) {
        const int err = errno;
        for (int fd : {shm, hostBell, guestBell})
            if (fd >= 0) close(fd);
        errno = err;
        return nullptr;
    }
    return std::unique_ptr<Guest>(
        new Guest(shm, hostBell, guestBell, static_cast<unsigned char*>(control), hook));
}

Guest::Guest(int shm, int hostBell, int guestBell, unsigned char* control, const AnswerHook& hook)
    : shm_(shm), hostBell_(hostBell), guestBell_(guestBell), control_(control), hook_(hook) {
    for (uint32_t i = 0; i < DRU_VM_MAX_CONNECTIONS; ++i)
        lanes_[i] = std::make_unique<Lane>(*this, i);
}

Guest::~Guest() {
    for (auto& lane : lanes_)
        lane->stop();
    for (auto& lane : lanes_)
        lane.reset();
    munmap(control_, DRU_VM_CONTROL_SIZE);
    close(shm_);
    close(hostBell_);
    close(guestBell_);
}

// Version, the client's ID, the shared memory, then each peer's eventfd per
// vector: the host's (the one other peer), then the guest's own.
bool Guest::greet(int sock) const {
    return say(sock, kProtocolVersion) && say(sock, DRU_VM_GUEST_PEER) &&
           say(sock, kShmMessage, shm_) && say(sock, DRU_VM_HOST_PEER, hostBell_) &&
           say(sock, DRU_VM_GUEST_PEER, guestBell_);
}

void Guest::ringGuest() const {
    const uint64_t one = 1;
    ssize_t w;
    do {
        w = write(guestBell_, &one, sizeof one);
    } while (w < 0 && errno == EINTR);
}

void Guest::takeDoorbell() {
    uint64_t rings = 0;
    if (read(hostBell_, &rings, sizeof rings) != static_cast<ssize_t>(sizeof rings)) return;
    for (auto& lane : lanes_)
        lane->ring();
}

// The client sends nothing after the greeting: end of stream or an error is
// its leaving, and anything it does send is dropped.
bool hungUp(int sock, short revents) {
    if ((revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return true;
    char drop[64];
    const ssize_t r = recv(sock, drop, sizeof drop, MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
}

void refuse(int listener) {
    const int late = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (late < 0) return;
    fprintf(stderr, "druhost: a guest is attached; another client refused\n");
    close(late);
}

void Guest::serve(int sock, int listener) {
    pollfd fds[] = {{sock, POLLIN | POLLRDHUP, 0}, {hostBell_, POLLIN, 0}, {listener, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0 && hungUp(sock, fds[0].revents)) return;
        if ((fds[1].revents & POLLIN) != 0) takeDoorbell();
        if ((fds[2].revents & POLLIN) != 0) refuse(listener);
    }
}

void attend(int sock, int listener, const AnswerHook& hook) {
    const std::unique_ptr<Guest> guest = Guest::make(hook);
    if (!guest) {
        fprintf(stderr, "druhost: no shared memory for a guest: %s\n", strerror(errno));
        return;
    }
    if (!guest->greet(sock)) return;
    fprintf(stderr, "druhost: a guest attached\n");
    guest->serve(sock, listener);
    fprintf(stderr, "druhost: the guest left\n");
}

}  // namespace

int serveIvshmem(const char* path, AnswerHook hook) {
    return serveClients(path, SOCK_STREAM, [&hook](int sock, int listener) {
        attend(sock, listener, hook);
        close(sock);
    });
}

}  // namespace hostsim
