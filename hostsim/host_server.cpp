// SPDX-License-Identifier: Apache-2.0
// The host process: one thread per guest connection, each answering the
// requests that cross the channel with the device's own handling, and the
// slot host on a thread of its own as in the guest's process.
#include "hostsim/host_server.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "hostsim/channel.h"
#include "hostsim/device.h"
#include "hostsim/hostile_writer.h"
#include "hostsim/hostsim.h"
#include "hostsim/ivshmem_host.h"
#include "hostsim/latch_page.h"
#include "hostsim/listener.h"
#include "lib/wire/device_wire.h"
#include "lib/wire/ring_verbs.h"

namespace hostsim {

namespace {

// --hostile=SEED, for the tests that hold the guest to its bounds: each
// mapped connection gets a HostileWriter instead of a host, seeded SEED,
// SEED + 1, ... in the order of their maps, and its transfers are answered
// by HostileCounts, seeded the same way in the order of the opens;
// --hostile-calm=SEED, both calm: the ring hosted lawfully between bursts,
// counts out of bounds as rare as the calm span is long.
std::optional<uint32_t> hostileSeed;
bool hostileCalm = false;
std::atomic<uint32_t> hostileMaps{0};
std::atomic<uint32_t> hostileOpens{0};

// A hostile host's answer to a SEND or RECV: mostly the count asked, now and
// then one outside the request's bounds (RECV's with no reply behind it: the
// bytes are whatever the writer left). A connection's first SEND, the
// handshake block that a slot-pipe guest sends too before ENABLE, is taken
// as asked, so that the ring's cases still reach the ring.
class HostileCounts {
public:
    explicit HostileCounts(uint32_t seed)
        : rng_(seed), oneIn_(hostileCalm ? 1 + HostileWriter::calmMicros(seed) / 100 : 1) {}
    int answer(HstRequest kind, int asked, int regionSize) {
        const bool send = kind == HST_REQUEST_SEND;
        if (send && !handshakeTaken_) {
            handshakeTaken_ = true;
            return asked;
        }
        classic_ = true;
        const int m = regionSize;
        if (m < 1 || rng_() % (send ? 16 : 8) != 0 || rng_() % oneIn_ != 0) return asked;
        const int table[] = {0, -1, 1, m - 1, m, m + 1, INT_MAX, INT_MIN};
        return pickOf<int>(rng_, table, 1, m);
    }

    // A transfer after the handshake: the guest is on the classic pipe.
    bool classic() const { return classic_; }

private:
    std::mt19937 rng_;
    const uint32_t oneIn_;
    bool handshakeTaken_ = false;
    bool classic_ = false;
};

bool isTransfer(const channel::Ask& ask, HstRequest kind) {
    return ask.call == channel::Call::Request &&
           (kind == HST_REQUEST_SEND || kind == HST_REQUEST_RECV);
}

// Rewrites the host's view, a ring laid out by its size until the guest
// shows that it is on the classic pipe, then the reply bytes, until the guest
// hangs up: burst after burst with a wake after each, or bursts between calm
// spans (HostileWriter::step).
void runHostile(Connection& c, const std::atomic<bool>& classic) {
    const uint32_t size = c.regionSize();
    const uint32_t seed = *hostileSeed + hostileMaps.fetch_add(1);
    HostileWriter ring(c.hostRegion(), size, hppRingGeometry(size).slotCount, seed, &c,
                       hostileCalm);
    HostileWriter reply(c.hostRegion(), size, 0, seed, &c, hostileCalm);
    while (!c.closed())
        (classic.load(std::memory_order_relaxed) ? reply : ring).step();
}

channel::Answer peerView(const Connection& c) {
    channel::Answer a = {};
    a.bytes = c.byteCount();
    a.checksum = c.checksum();
    a.frames = c.frames();
    a.failed = c.decodeFailed() ? 1 : 0;
    return a;
}

channel::Answer answer(const std::shared_ptr<Connection>& c, const channel::Ask& ask,
                       HstRequest kind) {
    channel::Answer a = {};
    errno = 0;
    switch (ask.call) {
        case channel::Call::Map:
            a.rc = ask.value > 0 && Device::attachHostView(*c, static_cast<uint32_t>(ask.value))
                       ? 0
                       : -1;
            break;
        case channel::Call::Request: {
            int value = ask.value;
            a.rc = Device::serve(c, kind, &value);
            a.value = value;
            break;
        }
        case channel::Call::Peer:
            a = peerView(*c);
            break;
        default:
            a.rc = -1;
            errno = EINVAL;
    }
    a.err = errno;
    return a;
}

// A WAIT blocked here must end when the guest hangs up, though this
// connection's thread is inside it and not reading: a second thread
// watches for the hang-up alone.
void watchHangUp(int sock, const std::shared_ptr<Connection>& c) {
    pollfd p = {sock, POLLRDHUP, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    Device::hangUp(*c);
}

// The connection's latch page, mapped here, and its descriptor for the
// guest; null when it cannot be made.
latch::Page* makeLatches(int* fd) {
    *fd = memfd_create("kyrdruipc-latches", MFD_CLOEXEC);
    if (*fd < 0) return nullptr;
    void* page = MAP_FAILED;
    if (ftruncate(*fd, latch::kPageSize) == 0)
        page = mmap(nullptr, latch::kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
    if (page != MAP_FAILED) return static_cast<latch::Page*>(page);
    close(*fd);
    *fd = -1;
    return nullptr;
}

void serveConnection(int sock) {
    channel::Ask ask = {};
    int memfd = -1;
    if (!channel::take(sock, &ask, sizeof ask, &memfd) || ask.call != channel::Call::Open ||
        memfd < 0) {
        if (memfd >= 0) close(memfd);
        close(sock);
        return;
    }
    auto c = std::make_shared<Connection>(memfd);
    int latchFd = -1;
    latch::Page* latches = makeLatches(&latchFd);
    Device::useLatches(*c, latches);
    channel::Answer opened = {};
    opened.rc = latches != nullptr ? 0 : -1;
    std::thread watcher(watchHangUp, sock, c);
    std::thread hostile;
    bool up = channel::put(sock, &opened, sizeof opened, latchFd) && latches != nullptr;
    if (latchFd >= 0) close(latchFd);
    std::optional<HostileCounts> counts;
    std::atomic<bool> classic{false};
    if (hostileSeed) counts.emplace(*hostileSeed + hostileOpens.fetch_add(1));
    while (up && channel::take(sock, &ask, sizeof ask)) {
        channel::Answer a = {};
        const HstRequest kind = hstRequestOf(ask.req);
        if (counts && isTransfer(ask, kind))
            a.value = counts->answer(kind, ask.value, static_cast<int>(c->regionSize()));
        else
            a = answer(c, ask, kind);
        if (counts && counts->classic()) classic.store(true, std::memory_order_relaxed);
        if (counts && ask.call == channel::Call::Map && a.rc == 0)
            hostile = std::thread(runHostile, std::ref(*c), std::cref(classic));
        // A stream its peer refused is dropped: the guest's next request fails
        // rather than waiting for replies that will not come.
        up = channel::put(sock, &a, sizeof a) && !c->decodeFailed();
    }
    shutdown(sock, SHUT_RDWR);
    watcher.join();
    if (hostile.joinable()) hostile.join();
    Device::shutdown(*c);
    if (latches != nullptr) munmap(latches, latch::kPageSize);
    close(sock);
}

void serveDetached(int sock) {
    std::thread(serveConnection, sock).detach();
}

// Started by its guest: connections arrive over the inherited socket.
// Once the guest is gone, so is the host; _exit, as connection threads may
// still be unwinding.
[[noreturn]] void serveStarter(int control) {
    for (;;) {
        char tag = 0;
        int sock = -1;
        if (!channel::take(control, &tag, 1, &sock)) _exit(0);
        if (sock >= 0) serveDetached(sock);
    }
}

int serveListening(const char* path) {
    return serveClients(path, SOCK_SEQPACKET, [](int sock, int) { serveDetached(sock); });
}

bool armHostile(const std::string& arg) {
    static const std::string kBursts = "--hostile=";
    static const std::string kCalm = "--hostile-calm=";
    hostileCalm = arg.rfind(kCalm, 0) == 0;
    if (!hostileCalm && arg.rfind(kBursts, 0) != 0) return false;
    const char* digits = arg.c_str() + (hostileCalm ? kCalm : kBursts).size();
    char* end = nullptr;
    const unsigned long seed = strtoul(digits, &end, 10);
    if (end == digits || *end != '\0' || seed > UINT32_MAX) return false;
    hostileSeed = static_cast<uint32_t>(seed);
    // No host may answer the ring the writer is breaking.
    setSlotHost(nullptr);
    return true;
}

// The usage on standard error, exit status 2; asked for (--help), on
// standard output, exit status 0.
int usage(FILE* to = stderr) {
    fprintf(to,
            "usage: druhost --listen=PATH [--hostile=SEED | --hostile-calm=SEED]\n"
            "       druhost --listen=PATH --render\n"
            "       druhost --ivshmem=PATH\n"
            "       druhost --help\n"
            "  --listen   serve guests that connect to the socket PATH (guests reach it with\n"
            "             DRU_HOSTSIM_HOST=PATH; without it each guest starts a druhost of its\n"
            "             own); for tests, --hostile=SEED rewrites each mapped region's ring\n"
            "             header and slots at random instead of serving it, and answers\n"
            "             SEND and RECV now and then with counts outside their bounds;\n"
            "             --hostile-calm=SEED does so in bursts, between which it serves\n"
            "             the ring for a span the region's seed (SEED, SEED + 1, ...) chooses\n"
            "  --render   (a 64-bit host's druhost) draw each connection's GL ES stream on the\n"
            "             host's GL instead of decoding the test framing\n"
            "  --ivshmem  be the server of a virtual machine's inter-VM shared memory device\n"
            "             with doorbells at the socket PATH (QEMU: -chardev socket,path=PATH,\n"
            "             id=ivs -device ivshmem-doorbell,chardev=ivs,vectors=1) and serve the\n"
            "             requests of its guest's driver; one guest at a time, others refused\n"
            "  a guest's own druhost is started with --fd=N by its device\n");
    return to == stderr ? 2 : 0;
}

}  // namespace

int runHost(int argc, char** argv) {
    // Nobody reads this process's records: keep its memory flat.
    setHostMode(HostMode::InProcess);
    setRecordSends(false);
    if (argc < 2 || argc > 3) return usage();
    const std::string arg = argv[1];
    if (argc == 2 && arg == "--help") return usage(stdout);
    if (argc == 3 && !armHostile(argv[2])) return usage();
    if (arg.rfind("--listen=", 0) == 0) return serveListening(arg.c_str() + 9);
    if (argc == 3) return usage();
    if (arg.rfind("--ivshmem=", 0) == 0) return serveIvshmem(arg.c_str() + 10);
    if (arg.rfind("--fd=", 0) == 0) {
        char* end = nullptr;
        const long fd = strtol(arg.c_str() + 5, &end, 10);
        if (*end == '\0' && fd >= 0 && fd < 1024) serveStarter(static_cast<int>(fd));
    }
    return usage();
}

}  // namespace hostsim
