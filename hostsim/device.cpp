// The user-space host IPC device: interposed libc entry points, the
// descriptor table and the host side of the classic pipe's SEND and RECV.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include "wire/device_wire.h"
#include "hostsim/hostsim.h"
#include "hostsim/slot_host.h"

namespace {

// The next definitions in the lookup order: libc's, or a sanitizer's
// interceptor when the runtime sits in front of us (it then reaches us
// through its own RTLD_NEXT, and we go on to libc).
struct Libc {
    int (*open)(const char*, int, ...);
    int (*open64)(const char*, int, ...);
    int (*ioctl)(int, unsigned long, ...);
    void* (*mmap)(void*, size_t, int, int, int, off_t);
    void* (*mmap64)(void*, size_t, int, int, int, off64_t);
    int (*munmap)(void*, size_t);
    int (*close)(int);
    uid_t (*getuid)();
    FILE* (*fopen)(const char*, const char*);
    FILE* (*fopen64)(const char*, const char*);
    // The process's first mmap and munmap: a sanitizer's interceptor, or
    // this device's own. The host's view goes through them so that the
    // sanitizer knows its pages are new (a mapping at an address an earlier
    // region used would otherwise look racy).
    void* (*frontMmap)(void*, size_t, int, int, int, off_t);
    int (*frontMunmap)(void*, size_t);
};

template <typename F>
void resolve(F& fn, const char* name, void* where = RTLD_NEXT) {
    fn = reinterpret_cast<F>(dlsym(where, name));
}

const Libc& libc() {
    static const Libc l = [] {
        Libc r;
        resolve(r.open, "open");
        resolve(r.open64, "open64");
        resolve(r.ioctl, "ioctl");
        resolve(r.mmap, "mmap");
        resolve(r.mmap64, "mmap64");
        resolve(r.munmap, "munmap");
        resolve(r.close, "close");
        resolve(r.getuid, "getuid");
        resolve(r.fopen, "fopen");
        resolve(r.fopen64, "fopen64");
        resolve(r.frontMmap, "mmap", RTLD_DEFAULT);
        resolve(r.frontMunmap, "munmap", RTLD_DEFAULT);
        return r;
    }();
    return l;
}

constexpr size_t kOps = static_cast<size_t>(hostsim::Op::kCount);

struct Fault {
    hostsim::Op op;
    int at;  // value of the op's counter at which it fires
    int err;
};

struct State {
    std::mutex mu;
    std::map<int, std::shared_ptr<hostsim::Connection>> conns;
    int lastFd = -1;
    int counts[kOps] = {};
    std::vector<Fault> faults;
    std::optional<int> channelClass;
    int lastCidRequest = -1;
    std::deque<int> sendCounts;
    std::deque<int> recvCounts;
    std::vector<hostsim::SendRecord> sends;
    std::vector<hostsim::RecvRecord> recvs;
    int lastOpenFlags = -1;
    hostsim::MapRecord lastMap = {};
    std::optional<uid_t> uid;
    std::optional<std::string> cmdline;
    bool cmdlineHidden = false;
    // The threaded slot host serves every enabled connection unless a test
    // turns it off, so a preloaded program needs no call of its own.
    hostsim::HostHook slotHost = hostsim::slotHostRun;
    hostsim::HostHook slotHostPrepare = hostsim::slotHostPrepare;
    hostsim::HostHook manualKick;
    hostsim::HostHook manualWait;
    hostsim::HostHook manualWoken;
    bool manual = false;
    bool recordSends = true;
};

// Which descriptors and guest mappings are the device's, answered by atomics
// alone: the interposed calls also serve libc's other users, a sanitizer's
// report among them (its symbolizer maps files), and those must pass on to
// libc without taking a lock or reading the state. What the tables cannot
// hold (a descriptor past kFds, mappings past kMaps) takes the locked way.
class Registry {
public:
    void addFd(int fd) {
        if (fd < kFds)
            fds_[fd].store(true);
        else
            highFds_.fetch_add(1);
    }
    void removeFd(int fd) {
        if (fd < kFds)
            fds_[fd].store(false);
        else
            highFds_.fetch_sub(1);
    }
    bool mayBeDeviceFd(int fd) const {
        if (fd < 0) return false;
        return fd < kFds ? fds_[fd].load() : highFds_.load() > 0;
    }
    void addMap(void* base) {
        const uintptr_t want = reinterpret_cast<uintptr_t>(base);
        for (auto& slot : maps_) {
            uintptr_t none = 0;
            if (slot.compare_exchange_strong(none, want)) return;
        }
        overflowMaps_.fetch_add(1);
    }
    void removeMap(void* base) {
        for (auto& slot : maps_) {
            uintptr_t held = reinterpret_cast<uintptr_t>(base);
            if (slot.compare_exchange_strong(held, 0)) return;
        }
        overflowMaps_.fetch_sub(1);
    }
    bool mayBeGuestMap(void* addr) const {
        if (overflowMaps_.load() > 0) return true;
        const uintptr_t at = reinterpret_cast<uintptr_t>(addr);
        for (const auto& slot : maps_)
            if (slot.load() == at) return true;
        return false;
    }

private:
    static constexpr int kFds = 4096;
    static constexpr int kMaps = 256;
    std::atomic<bool> fds_[kFds] = {};
    std::atomic<int> highFds_{0};
    std::atomic<uintptr_t> maps_[kMaps] = {};
    std::atomic<int> overflowMaps_{0};
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Never destroyed: the interposed calls may still run during exit.
State& state() {
    static State* s = new State;
    return *s;
}

// Runs f on the state under its mutex.
template <typename F>
auto locked(F f) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    return f(s);
}

std::shared_ptr<hostsim::Connection> find(int fd) {
    if (!registry().mayBeDeviceFd(fd)) return nullptr;
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.conns.find(fd);
    return it == s.conns.end() ? nullptr : it->second;
}

// Counts one request of kind op; true (errno set) when an armed fault fires.
bool countAndFail(hostsim::Op op) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    int n = ++s.counts[static_cast<size_t>(op)];
    for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
        if (it->op == op && it->at == n) {
            errno = it->err;
            s.faults.erase(it);
            return true;
        }
    }
    return false;
}

std::optional<int> popOverride(std::deque<int>& q) {
    if (q.empty()) return std::nullopt;
    int v = q.front();
    q.pop_front();
    return v;
}

// Runs a test's manual-host hook, if set, outside the state lock (the hook
// may call back into the control interface).
void runManualHook(hostsim::HostHook State::*which, hostsim::Connection& c) {
    hostsim::HostHook hook;
    {
        std::lock_guard<std::mutex> g(state().mu);
        hook = state().*which;
    }
    if (hook) hook(c);
}

// A SEND or RECV asks for 1 to the region's size bytes; false (EINVAL)
// otherwise. On success forced holds the count a test queued for it, if any.
bool takeTransfer(hostsim::Connection& c, int n, std::deque<int> State::*counts,
                  std::optional<int>& forced) {
    uint32_t size = c.regionSize();
    if (size == 0 || n < 1 || static_cast<uint32_t>(n) > size) {
        errno = EINVAL;
        return false;
    }
    std::lock_guard<std::mutex> g(state().mu);
    forced = popOverride(state().*counts);
    return true;
}

// What one device request costs beyond its own work. A driver costs at
// least one system call, so by default each request makes one; the
// environment's DRU_HOSTSIM_REQUEST_COST=none drops it, and a number of
// nanoseconds spins that long instead.
struct RequestCost {
    bool syscall = true;
    long ns = 0;
    std::string name = "one system call";
};

RequestCost readRequestCost() {
    RequestCost cost;
    const char* env = getenv("DRU_HOSTSIM_REQUEST_COST");
    if (env == nullptr || *env == '\0' || strcmp(env, "syscall") == 0) return cost;
    if (strcmp(env, "none") == 0) {
        cost.syscall = false;
        cost.name = "none";
        return cost;
    }
    char* end = nullptr;
    long ns = strtol(env, &end, 10);
    if (end == env || *end != '\0' || ns <= 0) {
        // A typo must not quietly make every request free.
        fprintf(stderr,
                "hostsim: DRU_HOSTSIM_REQUEST_COST=%s is not syscall, none or a number of "
                "ns; one system call per request\n",
                env);
        return cost;
    }
    cost.syscall = false;
    cost.ns = ns;
    cost.name = std::to_string(ns) + " ns";
    return cost;
}

const RequestCost& requestCost() {
    static const RequestCost cost = readRequestCost();
    return cost;
}

void payRequestCost() {
    const RequestCost& cost = requestCost();
    if (cost.syscall) {
        syscall(SYS_getppid);
        return;
    }
    if (cost.ns == 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(cost.ns);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// DRU_HOSTSIM_CLASS: the class GET_CID answers when no test has set one.
std::optional<int> envChannelClass() {
    const char* env = getenv("DRU_HOSTSIM_CLASS");
    if (env == nullptr || *env == '\0') return std::nullopt;
    char* end = nullptr;
    const long cls = strtol(env, &end, 10);
    if (*end != '\0' || cls < 0 || cls > 255) return std::nullopt;
    return static_cast<int>(cls);
}

}  // namespace

namespace hostsim {

// The device's handling of each interposed call on one of its descriptors.
struct Device {
    static int open(int flags);
    static void* map(Connection& c, void* addr, size_t len, int prot, int flags, long long off);
    static void* mapGuest(Connection& c, void* addr, size_t len, int prot, int flags,
                          long long off);
    static void* mapHostView(Connection& c, size_t len);
    static int getCid(int* arg);
    static int send(Connection& c, int* arg);
    static int recv(Connection& c, int* arg);
    static int kick(Connection& c);
    static int wait(Connection& c);
    static int enable(const std::shared_ptr<Connection>& c);
    static int request(const std::shared_ptr<Connection>& c, unsigned long req, void* arg);
    static bool unmap(void* addr, size_t len, int* result);
    static void shutdown(Connection& c);
};

int Device::open(int flags) {
    {
        std::lock_guard<std::mutex> g(state().mu);
        state().lastOpenFlags = flags;
    }
    if (countAndFail(Op::Open)) return -1;
    int fd = memfd_create("kyrdruipc", MFD_CLOEXEC);
    if (fd < 0) return -1;
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.conns[fd] = std::make_shared<Connection>(fd);
    s.lastFd = fd;
    registry().addFd(fd);
    return fd;
}

void* Device::map(Connection& c, void* addr, size_t len, int prot, int flags, long long off) {
    {
        std::lock_guard<std::mutex> g(state().mu);
        state().lastMap = {addr, len, prot, flags, off};
    }
    if (countAndFail(Op::Map)) return MAP_FAILED;
    void* guest = mapGuest(c, addr, len, prot, flags, off);
    if (guest == MAP_FAILED) return MAP_FAILED;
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

// Sizes the region and maps the guest's view; its base is set at once, so a
// second map of the descriptor fails.
void* Device::mapGuest(Connection& c, void* addr, size_t len, int prot, int flags, long long off) {
    std::lock_guard<std::mutex> g(c.mu_);
    if (off != 0 || len == 0 || len > UINT32_MAX || c.guestBase_ != nullptr) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (ftruncate(c.fd_, static_cast<off_t>(len)) != 0) return MAP_FAILED;
    void* guest = libc().mmap(addr, len, prot, flags, c.fd_, 0);
    if (guest == MAP_FAILED) return guest;
    c.guestBase_ = static_cast<unsigned char*>(guest);
    registry().addMap(guest);
    return guest;
}

// The host's view, through the front mmap on a descriptor of its own (the
// device's own would come back here as a guest map).
void* Device::mapHostView(Connection& c, size_t len) {
    const int fd = fcntl(c.fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return MAP_FAILED;
    void* host = libc().frontMmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    libc().close(fd);
    return host;
}

int Device::getCid(int* arg) {
    if (countAndFail(Op::GetCid)) return -1;
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.lastCidRequest = *arg;
    bool group2 = *arg == kHstCidAskGroup2;
    *arg = s.channelClass.value_or(
        envChannelClass().value_or(group2 ? kHstClassLarge : kHstClassSmall));
    return 0;
}

int Device::send(Connection& c, int* arg) {
    if (countAndFail(Op::Send)) return -1;
    int n = *arg;
    std::optional<int> forced;
    if (!takeTransfer(c, n, &State::sendCounts, forced)) return -1;
    int taken = forced.value_or(n);
    int fed = std::clamp(taken, 0, n);
    std::vector<unsigned char> bytes(c.hostRegion(), c.hostRegion() + fed);
    c.feed(bytes.data(), bytes.size());
    *arg = taken;
    std::lock_guard<std::mutex> g(state().mu);
    if (state().recordSends) state().sends.push_back({c.fd(), n, taken, std::move(bytes)});
    return 0;
}

int Device::recv(Connection& c, int* arg) {
    if (countAndFail(Op::Recv)) return -1;
    int n = *arg;
    std::optional<int> forced;
    if (!takeTransfer(c, n, &State::recvCounts, forced)) return -1;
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
    std::lock_guard<std::mutex> g(state().mu);
    state().recvs.push_back({c.fd(), n, delivered});
    return 0;
}

int Device::kick(Connection& c) {
    if (countAndFail(Op::Kick)) return -1;
    runManualHook(&State::manualKick, c);
    std::lock_guard<std::mutex> g(c.mu_);
    c.kickPending_ = true;
    c.kickCv_.notify_all();
    return 0;
}

int Device::wait(Connection& c) {
    if (countAndFail(Op::Wait)) return -1;
    runManualHook(&State::manualWait, c);
    {
        std::unique_lock<std::mutex> lk(c.mu_);
        c.wakeCv_.wait(lk, [&] { return c.wakePending_ || c.closed_; });
        if (!c.wakePending_) {
            errno = EBADF;
            return -1;
        }
        c.wakePending_ = false;
    }
    runManualHook(&State::manualWoken, c);
    return 0;
}

int Device::enable(const std::shared_ptr<Connection>& c) {
    if (countAndFail(Op::Enable)) return -1;
    HostHook run;
    HostHook prepare;
    {
        std::lock_guard<std::mutex> g(state().mu);
        if (!state().manual) {
            run = state().slotHost;
            prepare = state().slotHostPrepare;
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
    int* value = static_cast<int*>(arg);
    switch (req) {
        case HST_IOCTL_GET_CID:
            return getCid(value);
        case HST_IOCTL_SEND:
            return send(*c, value);
        case HST_IOCTL_RECV:
            return recv(*c, value);
        case HPP_IOCTL_KICK:
            return kick(*c);
        case HPP_IOCTL_WAIT:
            return wait(*c);
        case HPP_IOCTL_ENABLE:
            return enable(c);
        default:
            errno = ENOTTY;
            return -1;
    }
}

// munmap of a guest mapping of the device; false when addr is none.
bool Device::unmap(void* addr, size_t len, int* result) {
    if (!registry().mayBeGuestMap(addr)) return false;
    // A snapshot, so that no connection's lock is taken under the table's.
    const auto conns = locked([](State& s) {
        std::vector<std::shared_ptr<Connection>> all;
        for (const auto& entry : s.conns)
            all.push_back(entry.second);
        return all;
    });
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

// Stops the slot host, then releases the host's view and the memfd.
void Device::shutdown(Connection& c) {
    {
        std::lock_guard<std::mutex> g(c.mu_);
        c.closed_ = true;
        c.kickCv_.notify_all();
        c.wakeCv_.notify_all();
    }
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
    libc().close(c.fd_);
}

// ---- Connection ----

Connection::~Connection() {
    if (slotHost_.joinable())
        slotHost_.detach();  // only reached if the descriptor was never closed
}

unsigned char* Connection::hostRegion() const {
    std::lock_guard<std::mutex> g(mu_);
    return hostBase_;
}

uint32_t Connection::regionSize() const {
    std::lock_guard<std::mutex> g(mu_);
    return size_;
}

bool Connection::closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
}

bool Connection::waitKick() {
    std::unique_lock<std::mutex> lk(mu_);
    kickCv_.wait(lk, [&] { return kickPending_ || closed_; });
    if (closed_) return false;
    kickPending_ = false;
    return true;
}

bool Connection::pollKick() {
    std::lock_guard<std::mutex> g(mu_);
    bool had = kickPending_;
    kickPending_ = false;
    return had;
}

void Connection::wakeGuest() {
    std::lock_guard<std::mutex> g(mu_);
    wakePending_ = true;
    wakeCv_.notify_all();
}

bool Connection::wakePending() const {
    std::lock_guard<std::mutex> g(mu_);
    return wakePending_;
}

void Connection::feed(const unsigned char* data, size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    size_t block = std::min(n, kHandshakeSize - handshake_.size());
    handshake_.insert(handshake_.end(), data, data + block);
    decoder_.feed(data + block, n - block);
}

size_t Connection::replyAvailable() const {
    std::lock_guard<std::mutex> g(mu_);
    return decoder_.replyAvailable();
}

size_t Connection::takeReply(unsigned char* dst, size_t max) {
    std::lock_guard<std::mutex> g(mu_);
    return decoder_.takeReply(dst, max);
}

void Connection::queueReply(const void* data, size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    decoder_.queueReply(static_cast<const unsigned char*>(data), n);
}

std::vector<unsigned char> Connection::handshake() const {
    std::lock_guard<std::mutex> g(mu_);
    return handshake_;
}

uint64_t Connection::byteCount() const {
    std::lock_guard<std::mutex> g(mu_);
    return decoder_.byteCount();
}

uint64_t Connection::checksum() const {
    std::lock_guard<std::mutex> g(mu_);
    return decoder_.checksum();
}

uint64_t Connection::frames() const {
    std::lock_guard<std::mutex> g(mu_);
    return decoder_.frames();
}

bool Connection::decodeFailed() const {
    std::lock_guard<std::mutex> g(mu_);
    return decoder_.failed();
}

bool Connection::enabled() const {
    std::lock_guard<std::mutex> g(mu_);
    return enabled_;
}

// ---- control interface ----

std::string requestCostName() {
    return requestCost().name;
}

void setRecordSends(bool on) {
    locked([on](State& s) { s.recordSends = on; });
}

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    std::fill(std::begin(s.counts), std::end(s.counts), 0);
    s.faults.clear();
    s.channelClass.reset();
    s.lastCidRequest = -1;
    s.sendCounts.clear();
    s.recvCounts.clear();
    s.sends.clear();
    s.recvs.clear();
    s.lastOpenFlags = -1;
    s.lastMap = {};
    s.uid.reset();
    s.cmdline.reset();
    s.cmdlineHidden = false;
    s.manualKick = nullptr;
    s.manualWait = nullptr;
    s.manualWoken = nullptr;
    s.manual = false;
    s.recordSends = true;
}

std::shared_ptr<Connection> connection(int fd) {
    return find(fd);
}

int lastFd() {
    return locked([](State& s) { return s.lastFd; });
}
void setChannelClass(int cls) {
    locked([&](State& s) { s.channelClass = cls; });
}
int lastCidRequest() {
    return locked([](State& s) { return s.lastCidRequest; });
}
std::vector<SendRecord> sends() {
    return locked([](State& s) { return s.sends; });
}
std::vector<RecvRecord> recvs() {
    return locked([](State& s) { return s.recvs; });
}
int lastOpenFlags() {
    return locked([](State& s) { return s.lastOpenFlags; });
}
MapRecord lastMap() {
    return locked([](State& s) { return s.lastMap; });
}
void setUid(std::optional<uid_t> uid) {
    locked([&](State& s) { s.uid = uid; });
}
void setSlotHost(HostHook run, HostHook prepare) {
    locked([&](State& s) {
        s.slotHost = std::move(run);
        s.slotHostPrepare = std::move(prepare);
    });
}
void pushSendCount(int taken) {
    locked([&](State& s) { s.sendCounts.push_back(taken); });
}

void pushRecvCount(int delivered) {
    locked([&](State& s) { s.recvCounts.push_back(delivered); });
}

int count(Op op) {
    return locked([&](State& s) { return s.counts[static_cast<size_t>(op)]; });
}

void failCall(Op op, int nth, int err) {
    locked([&](State& s) {
        s.faults.push_back({op, s.counts[static_cast<size_t>(op)] + nth, err});
    });
}

void setCmdline(std::optional<std::string> bytes) {
    locked([&](State& s) {
        s.cmdline = std::move(bytes);
        s.cmdlineHidden = false;
    });
}

void hideCmdline() {
    locked([](State& s) {
        s.cmdline.reset();
        s.cmdlineHidden = true;
    });
}

void setManualHost(HostHook onKick, HostHook onWait, HostHook onWoken) {
    locked([&](State& s) {
        s.manual = onKick || onWait || onWoken;
        s.manualKick = std::move(onKick);
        s.manualWait = std::move(onWait);
        s.manualWoken = std::move(onWoken);
    });
}

void scriptReply(int fd, const void* data, size_t n) {
    if (auto c = find(fd)) c->queueReply(data, n);
}

}  // namespace hostsim

// ---- interposed libc entry points ----

namespace {

bool isDevicePath(const char* path) {
    return path != nullptr && strcmp(path, kHstDevicePath) == 0;
}

// The process-name file, when a test has taken it over: a private memfd
// holding the set bytes (so the stream owns its data), or ENOENT.
bool cmdlineOverride(const char* path, FILE** result) {
    // The path first: other files pass on without a look at the state.
    char own[64];
    snprintf(own, sizeof own, "/proc/%d/cmdline", static_cast<int>(getpid()));
    if (path == nullptr || strcmp(path, own) != 0) return false;
    std::optional<std::string> bytes;
    {
        State& s = state();
        std::lock_guard<std::mutex> g(s.mu);
        if (!s.cmdline && !s.cmdlineHidden) return false;
        bytes = s.cmdline;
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

int modeArg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

void* mapAny(void* addr, size_t len, int prot, int flags, int fd, long long off, bool wide) {
    if (auto c = find(fd)) return hostsim::Device::map(*c, addr, len, prot, flags, off);
    return wide ? libc().mmap64(addr, len, prot, flags, fd, off)
                : libc().mmap(addr, len, prot, flags, fd, static_cast<off_t>(off));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = modeArg(flags, ap);
    va_end(ap);
    if (isDevicePath(path)) return hostsim::Device::open(flags);
    return libc().open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = modeArg(flags, ap);
    va_end(ap);
    if (isDevicePath(path)) return hostsim::Device::open(flags);
    return libc().open64(path, flags, mode);
}

int ioctl(int fd, unsigned long req, ...) noexcept {
    va_list ap;
    va_start(ap, req);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (auto c = find(fd)) return hostsim::Device::request(c, req, arg);
    return libc().ioctl(fd, req, arg);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
    return mapAny(addr, len, prot, flags, fd, off, false);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t off) noexcept {
    return mapAny(addr, len, prot, flags, fd, off, true);
}

int munmap(void* addr, size_t len) noexcept {
    int result;
    if (hostsim::Device::unmap(addr, len, &result)) return result;
    return libc().munmap(addr, len);
}

int close(int fd) {
    if (!registry().mayBeDeviceFd(fd)) return libc().close(fd);
    auto c = locked([&](State& s) {
        std::shared_ptr<hostsim::Connection> found;
        auto it = s.conns.find(fd);
        if (it == s.conns.end()) return found;
        found = std::move(it->second);
        s.conns.erase(it);
        ++s.counts[static_cast<size_t>(hostsim::Op::Close)];
        return found;
    });
    if (!c) return libc().close(fd);
    registry().removeFd(fd);
    hostsim::Device::shutdown(*c);
    return 0;
}

uid_t getuid() noexcept {
    std::optional<uid_t> uid = locked([](State& s) { return s.uid; });
    return uid ? *uid : libc().getuid();
}

FILE* fopen(const char* path, const char* mode) {
    FILE* f;
    if (cmdlineOverride(path, &f)) return f;
    return libc().fopen(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    FILE* f;
    if (cmdlineOverride(path, &f)) return f;
    return libc().fopen64(path, mode);
}

}  // extern "C"
