// SPDX-License-Identifier: Apache-2.0
// The device's requests: open, the region's two views, GET_CID, the classic
// pipe's SEND and RECV, the slot pipe's KICK, WAIT and ENABLE, and teardown.
#include "hostsim/device.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "hostsim/control_state.h"
#include "hostsim/host_link.h"
#include "hostsim/latch_page.h"
#include "hostsim/libc_next.h"
#include "hostsim/settings.h"
#include "hostsim/tables.h"
#include "lib/wire/device_wire.h"

namespace hostsim {

using detail::Connections;
using detail::countAndFail;
using detail::envChannelClass;
using detail::HostHooks;
using detail::libc;
using detail::locked;
using detail::payRequestCost;
using detail::Records;
using detail::registry;
using detail::Script;

namespace {

std::optional<int> popOverride(std::deque<int>& q) {
    if (q.empty()) return std::nullopt;
    int v = q.front();
    q.pop_front();
    return v;
}

// Runs a test's manual-host hook, if set, outside the hooks' lock (the hook
// may call back into the control interface).
void runManualHook(HostHook HostHooks::*which, Connection& c) {
    HostHooks& h = detail::hostHooks();
    if (!h.manual) return;
    const HostHook hook = locked(h, [which](HostHooks& hooks) { return hooks.*which; });
    if (hook) hook(c);
}

// A SEND or RECV asks for 1 to the region's size bytes; false (EINVAL)
// otherwise. On success forced holds the count a test queued for it, if any.
bool takeTransfer(Connection& c, int n, std::deque<int> Script::*counts,
                  std::optional<int>& forced) {
    uint32_t size = c.regionSize();
    if (size == 0 || n < 1 || static_cast<uint32_t>(n) > size) {
        errno = EINVAL;
        return false;
    }
    Script& s = detail::script();
    if (s.queuedCounts == 0) return true;
    std::lock_guard<std::mutex> g(s.mu);
    forced = popOverride(s.*counts);
    s.queuedCounts = s.sendCounts.size() + s.recvCounts.size();
    return true;
}

// The counted kind of each of the device's requests.
constexpr Op opOf(HstRequest kind) {
    switch (kind) {
        case HST_REQUEST_GET_CID:
            return Op::GetCid;
        case HST_REQUEST_RECV:
            return Op::Recv;
        case HST_REQUEST_SEND:
            return Op::Send;
        case HST_REQUEST_WAIT:
            return Op::Wait;
        case HST_REQUEST_KICK:
            return Op::Kick;
        case HST_REQUEST_ENABLE:
            return Op::Enable;
        case HST_REQUEST_NONE:
            break;
    }
    return Op::kCount;  // not asked: an unknown code is refused before it is counted
}

// The class the driver answers: a test's, the environment's, or 0 (the
// class asked for). False (errno set) when the driver's parameter cannot
// be written.
bool setDriverClass() {
    const std::optional<int> set =
        locked(detail::script(), [](Script& s) { return s.channelClass; });
    const std::string value = std::to_string(set.value_or(envChannelClass().value_or(0))) + "\n";
    const int fd =
        libc().open("/sys/module/kyrdruipc/parameters/channel_class", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written =
        write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    const int err = errno;
    libc().frontClose(fd);
    errno = err;
    return written;
}

constexpr int kRegionSeals = F_SEAL_SHRINK | F_SEAL_GROW;

bool sealed(int fd) {
    const int seals = fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & kRegionSeals) == kRegionSeals;
}

}  // namespace

int Device::open(int flags) {
    locked(detail::records(), [flags](Records& r) { r.lastOpenFlags = flags; });
    if (countAndFail(Op::Open)) return -1;
    const bool driver = hostMode() == HostMode::Driver;
    int fd = driver ? libc().open(kHstDevicePath, flags | O_CLOEXEC)
                    : memfd_create("kyrdruipc", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    auto c = std::make_shared<Connection>(fd);
    c->driver_ = driver;
    if (hostMode() == HostMode::Process) {
        c->link_ = detail::HostLink::open(fd);
        if (!c->link_) {
            const int err = errno;
            libc().close(fd);
            errno = err;
            return -1;
        }
    }
    Connections& table = detail::connections();
    {
        std::lock_guard<std::shared_mutex> g(table.mu);
        table.byFd[fd] = std::move(c);
        ++table.gen;
    }
    table.lastFd = fd;
    registry().addFd(fd);
    return fd;
}

void* Device::map(Connection& c, void* addr, size_t len, int prot, int flags, long long off) {
    locked(detail::records(), [&](Records& r) { r.lastMap = {addr, len, prot, flags, off}; });
    if (countAndFail(Op::Map)) return MAP_FAILED;
    if (c.driver_) return mapDriver(c, addr, len, prot, flags, off);
    void* guest = mapGuest(c, addr, len, prot, flags, off);
    if (guest == MAP_FAILED) return MAP_FAILED;
    if (c.link_) return mapInHost(c, guest, len);
    // Outside the connection's lock: the front munmap and mmap may come back
    // into this device and look at every connection.
    void* host = mapHostView(c, len);
    std::lock_guard<std::mutex> g(c.mu_);
    if (host == MAP_FAILED) {
        c.guestBase_ = nullptr;
        registry().removeMap(guest);
        libc().munmap(guest, len);
        return MAP_FAILED;
    }
    c.hostBase_ = static_cast<unsigned char*>(host);
    c.size_ = static_cast<uint32_t>(len);
    return guest;
}

// The host process maps its own view; the guest's stays the only one here.
void* Device::mapInHost(Connection& c, void* guest, size_t len) {
    if (c.link_->map(static_cast<uint32_t>(len))) {
        std::lock_guard<std::mutex> g(c.mu_);
        c.size_ = static_cast<uint32_t>(len);
        return guest;
    }
    const int err = errno;
    std::lock_guard<std::mutex> g(c.mu_);
    c.guestBase_ = nullptr;
    registry().removeMap(guest);
    libc().munmap(guest, len);
    errno = err;
    return MAP_FAILED;
}

// A region whose size is not sealed could be shrunk under the host's map,
// and the host would fault at its next touch of it: refused.
bool Device::attachHostView(Connection& c, size_t len, long long off) {
    struct stat st = {};
    if (len == 0 || len > UINT32_MAX || off < 0 || !sealed(c.fd_) || fstat(c.fd_, &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < static_cast<uint64_t>(off) + len ||
        c.hostRegion() != nullptr) {
        errno = EINVAL;
        return false;
    }
    void* host = mapHostView(c, len, off);
    if (host == MAP_FAILED) return false;
    std::lock_guard<std::mutex> g(c.mu_);
    c.hostBase_ = static_cast<unsigned char*>(host);
    c.size_ = static_cast<uint32_t>(len);
    return true;
}

// Sizes the region and maps the guest's view; its base is set at once, so a
// second map of the descriptor fails.
void* Device::mapGuest(Connection& c, void* addr, size_t len, int prot, int flags, long long off) {
    std::lock_guard<std::mutex> g(c.mu_);
    if (off != 0 || len == 0 || len > UINT32_MAX || c.guestBase_ != nullptr) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // Sealed at its size at the first map: neither side can shrink the
    // region under the other's map (a fault in the other process) or grow it.
    if (ftruncate(c.fd_, static_cast<off_t>(len)) != 0 ||
        (!sealed(c.fd_) && fcntl(c.fd_, F_ADD_SEALS, kRegionSeals | F_SEAL_SEAL) != 0))
        return MAP_FAILED;
    long long at = 0;
    const int from = c.link_ ? c.link_->guestMapFd(&at) : -1;
    void* guest =
        libc().mmap(addr, len, prot, flags, from >= 0 ? from : c.fd_, static_cast<off_t>(at));
    if (guest == MAP_FAILED) return guest;
    c.guestBase_ = static_cast<unsigned char*>(guest);
    registry().addMap(guest);
    return guest;
}

// The kernel driver's region: the guest's view is the only one here.
void* Device::mapDriver(Connection& c, void* addr, size_t len, int prot, int flags, long long off) {
    std::lock_guard<std::mutex> g(c.mu_);
    if (off != 0 || len > UINT32_MAX || c.guestBase_ != nullptr) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    void* guest = libc().mmap(addr, len, prot, flags, c.fd_, 0);
    if (guest == MAP_FAILED) return guest;
    c.guestBase_ = static_cast<unsigned char*>(guest);
    c.size_ = static_cast<uint32_t>(len);
    registry().addMap(guest);
    return guest;
}

// The host's view, through the front mmap on a descriptor of its own (the
// device's own would come back here as a guest map).
void* Device::mapHostView(Connection& c, size_t len, long long off) {
    const int fd = fcntl(c.fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return MAP_FAILED;
    void* host = libc().frontMmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                  static_cast<off_t>(off));
    libc().frontClose(fd);
    return host;
}

int Device::getCid(int* arg) {
    if (countAndFail(Op::GetCid)) return -1;
    const int asked = *arg;
    locked(detail::records(), [asked](Records& r) { r.lastCidRequest = asked; });
    const std::optional<int> set =
        locked(detail::script(), [](Script& s) { return s.channelClass; });
    const bool group2 = asked == kHstCidAskGroup2;
    *arg = set.value_or(envChannelClass().value_or(group2 ? kHstClassLarge : kHstClassSmall));
    return 0;
}

int Device::send(Connection& c, int* arg) {
    if (countAndFail(Op::Send)) return -1;
    int n = *arg;
    std::optional<int> forced;
    if (!takeTransfer(c, n, &Script::sendCounts, forced)) return -1;
    const int taken = forced.value_or(n);
    *arg = taken;
    if (!detail::hostReads()) return 0;
    const int fed = std::clamp(taken, 0, n);
    Records& records = detail::records();
    if (!records.recordSends) {
        c.feed(c.hostRegion(), static_cast<size_t>(fed));
        return 0;
    }
    std::vector<unsigned char> bytes(c.hostRegion(), c.hostRegion() + fed);
    c.feed(bytes.data(), bytes.size());
    std::lock_guard<std::mutex> g(records.mu);
    records.sends.push_back({c.fd(), n, taken, std::move(bytes)});
    return 0;
}

int Device::recv(Connection& c, int* arg) {
    if (countAndFail(Op::Recv)) return -1;
    int n = *arg;
    std::optional<int> forced;
    if (!takeTransfer(c, n, &Script::recvCounts, forced)) return -1;
    uint32_t size = c.regionSize();
    size_t have = c.replyAvailable();
    if (!forced && have < static_cast<size_t>(n)) {
        errno = ENODATA;
        return -1;
    }
    int delivered = forced.value_or(static_cast<int>(std::min<size_t>(have, size)));
    size_t written = std::min<size_t>({static_cast<size_t>(std::max(delivered, 0)), have, size});
    c.takeReply(c.hostRegion(), written);
    *arg = delivered;
    Records& records = detail::records();
    if (!records.recordSends) return 0;
    std::lock_guard<std::mutex> g(records.mu);
    records.recvs.push_back({c.fd(), n, delivered});
    return 0;
}

int Device::kick(Connection& c) {
    if (countAndFail(Op::Kick)) return -1;
    runManualHook(&HostHooks::manualKick, c);
    std::lock_guard<std::mutex> g(c.mu_);
    c.kickPending_ = true;
    c.kickCv_.notify_all();
    return 0;
}

int Device::wait(Connection& c) {
    if (countAndFail(Op::Wait)) return -1;
    runManualHook(&HostHooks::manualWait, c);
    {
        std::unique_lock<std::mutex> lk(c.mu_);
        c.wakeCv_.wait(lk, [&] { return c.wakePending_ || c.closed_; });
        if (!c.wakePending_) {
            errno = EBADF;
            return -1;
        }
        c.wakePending_ = false;
    }
    runManualHook(&HostHooks::manualWoken, c);
    return 0;
}

int Device::enable(const std::shared_ptr<Connection>& c) {
    if (countAndFail(Op::Enable)) return -1;
    HostHook run;
    HostHook prepare;
    {
        HostHooks& h = detail::hostHooks();
        std::lock_guard<std::mutex> g(h.mu);
        if (!h.manual) {
            run = h.slotHost;
            prepare = h.slotHostPrepare;
        }
    }
    {
        std::lock_guard<std::mutex> g(c->mu_);
        if (c->enabled_) return 0;
        c->enabled_ = true;
    }
    if (!run) return 0;
    if (prepare) prepare(*c);
    // The thread holds the connection alive; close joins it before the
    // host's view is unmapped. Started with no lock held: a sanitizer's
    // thread creation can wait on its own report, which maps files through
    // this device's mmap.
    std::thread host([run, c] { run(*c); });
    std::lock_guard<std::mutex> g(c->mu_);
    c->slotHost_ = std::move(host);
    return 0;
}

int Device::request(const std::shared_ptr<Connection>& c, unsigned long req, void* arg) {
    payRequestCost();
    const HstRequest kind = hstRequestOf(req);
    if (kind == HST_REQUEST_NONE) {
        errno = ENOTTY;
        return -1;
    }
    if (c->driver_) return toDriver(*c, kind, arg);
    if (c->link_) return forward(*c, kind, arg);
    return serve(c, kind, arg);
}

// Counted and faulted here, answered by the host process. GET_CID is the
// device's own: the class it answers is set in this process.
int Device::forward(Connection& c, HstRequest kind, void* arg) {
    if (kind == HST_REQUEST_GET_CID) return getCid(static_cast<int*>(arg));
    if (countAndFail(opOf(kind))) return -1;
    static_assert(kHstRequests[HST_REQUEST_SEND].size == sizeof(int) &&
                      kHstRequests[HST_REQUEST_RECV].size == sizeof(int),
                  "a request's value is an int");
    const bool sized = kHstRequests[kind].dir == _IOC_WRITE;
    return c.link_->request(kind, sized ? static_cast<int*>(arg) : nullptr);
}

// Counted and faulted here, answered by the kernel's driver; the class a
// test set is the driver's to answer.
int Device::toDriver(Connection& c, HstRequest kind, void* arg) {
    if (countAndFail(opOf(kind))) return -1;
    if (kind == HST_REQUEST_GET_CID && !setDriverClass()) return -1;
    return libc().ioctl(c.fd_, kHstRequests[kind].code, arg);
}

int Device::serve(const std::shared_ptr<Connection>& c, HstRequest kind, void* arg) {
    int* value = static_cast<int*>(arg);
    switch (kind) {
        case HST_REQUEST_GET_CID:
            return getCid(value);
        case HST_REQUEST_SEND:
            return send(*c, value);
        case HST_REQUEST_RECV:
            return recv(*c, value);
        case HST_REQUEST_KICK:
            return kick(*c);
        case HST_REQUEST_WAIT:
            return wait(*c);
        case HST_REQUEST_ENABLE:
            return enable(c);
        case HST_REQUEST_NONE:
            break;
    }
    errno = ENOTTY;
    return -1;
}

// munmap of a guest mapping of the device; false when addr is none.
bool Device::unmap(void* addr, size_t len, int* result) {
    if (!registry().mayBeGuestMap(addr)) return false;
    // A snapshot, so that no connection's lock is taken under the table's.
    std::vector<std::shared_ptr<Connection>> conns;
    {
        Connections& table = detail::connections();
        std::shared_lock<std::shared_mutex> g(table.mu);
        for (const auto& entry : table.byFd)
            conns.push_back(entry.second);
    }
    std::shared_ptr<Connection> owner;
    for (const auto& c : conns) {
        std::lock_guard<std::mutex> g(c->mu_);
        if (c->guestBase_ != nullptr && c->guestBase_ == addr) owner = c;
    }
    if (!owner) return false;
    if (countAndFail(Op::Unmap)) {
        *result = -1;
        return true;
    }
    *result = libc().munmap(addr, len);
    if (*result != 0) return true;
    std::lock_guard<std::mutex> g(owner->mu_);
    owner->guestBase_ = nullptr;
    registry().removeMap(addr);
    return true;
}

void Device::useLatches(Connection& c, latch::Page* page) {
    c.latches_ = page;
}

void Device::hangUp(Connection& c) {
    if (c.latches_ != nullptr) latch::close(*c.latches_);
    std::lock_guard<std::mutex> g(c.mu_);
    c.closed_ = true;
    c.kickCv_.notify_all();
    c.wakeCv_.notify_all();
}

// Stops the slot host (here, or the host process's by hanging up), then
// releases the host's view and the memfd.
void Device::shutdown(Connection& c) {
    hangUp(c);
    if (c.link_) c.link_->hangUp();
    if (c.slotHost_.joinable()) c.slotHost_.join();
    unsigned char* host;
    size_t size;
    {
        std::lock_guard<std::mutex> g(c.mu_);
        host = c.hostBase_;
        size = c.size_;
        c.hostBase_ = nullptr;
    }
    if (host != nullptr) libc().frontMunmap(host, size);
    libc().frontClose(c.fd_);
}

}  // namespace hostsim
