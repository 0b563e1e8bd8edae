// SPDX-License-Identifier: Apache-2.0
// What one device request costs on each channel the device could use to
// reach its host process, the guest and the host being two processes: a
// round trip on a SOCK_SEQPACKET Unix socket, and a doorbell of futexes in
// a shared page (the host sleeping at once, or polling 50 us first as the
// slot host does). Beside them, druhost itself answering a KICK both ways
// in: over the user-space device's channel, and over a virtual machine's
// doorbell device as the hypervisor and guest driver would reach it (an
// eventfd to the host, the answer on the request page, an eventfd back).
// The candidates run interleaved in short slices (A, B, C, A, B, C ...), so
// each round sees the machine in the same moment; the file written gives
// each one's median and spread over the rounds.
//
// DRU_BENCH_CPUS=a,b pins the guest to CPU a and the host to CPU b.
//
//   dru_host_channel [--rounds N] [--trips N] [--out FILE]
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/pin.h"
#include "hostsim/channel.h"
#include "hostsim/ivshmem_guest.h"
#include "lib/wire/device_wire.h"

namespace {

// One request each way, as the device's channel carries it.
struct Message {
    uint32_t call;
    uint32_t req;
    int32_t value;
};

// A futex word with the count of its sleepers beside it: a post makes the
// wake system call only when the peer sleeps.
struct Bell {
    std::atomic<uint32_t> word{0};
    std::atomic<uint32_t> sleepers{0};
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared futex words");

struct alignas(64) Doorbell {
    Bell ask;
    alignas(64) Bell answer;
};

long futex(std::atomic<uint32_t>* w, int op, uint32_t v) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(w), op, v, nullptr, nullptr, 0);
}

// Seq-cst on both sides: the sleeper counts itself before it checks the
// word, the poster stores the word before it counts sleepers, so one of
// them sees the other.
void post(Bell& b, uint32_t v) {
    b.word.store(v);
    if (b.sleepers.load() != 0) futex(&b.word, FUTEX_WAKE, 1);
}

uint32_t waitChange(Bell& b, uint32_t old, std::chrono::microseconds spin) {
    const auto until = std::chrono::steady_clock::now() + spin;
    do {
        const uint32_t v = b.word.load();
        if (v != old) return v;
    } while (spin.count() > 0 && std::chrono::steady_clock::now() < until);
    b.sleepers.fetch_add(1);
    uint32_t v;
    while ((v = b.word.load()) == old)
        futex(&b.word, FUTEX_WAIT, old);
    b.sleepers.fetch_sub(1);
    return v;
}

constexpr uint32_t kStop = ~0u;

// The pair's CPUs from DRU_BENCH_CPUS, or -1 each: unpinned.
struct Pair {
    int guest = -1;
    int host = -1;
};

Pair cpuPair() {
    const char* env = getenv("DRU_BENCH_CPUS");
    if (env == nullptr) return {};
    char* end = nullptr;
    const long guest = strtol(env, &end, 10);
    if (end == env || *end != ',') return {};
    const char* second = end + 1;
    const long host = strtol(second, &end, 10);
    if (end == second || *end != '\0' || guest < 0 || host < 0) return {};
    return {static_cast<int>(guest), static_cast<int>(host)};
}

// A count of at least least, or least when the text is none.
int count(const char* text, int least) {
    char* end = nullptr;
    const long n = strtol(text, &end, 10);
    return end != text && *end == '\0' && n > least ? static_cast<int>(std::min(n, 1L << 20))
                                                    : least;
}

struct Channels {
    int sock[2];
    Doorbell* sleeping;
    Doorbell* polling;
};

void serveSocket(int sock) {
    Message m;
    while (recv(sock, &m, sizeof m, 0) == static_cast<ssize_t>(sizeof m)) {
        m.value += 1;
        if (send(sock, &m, sizeof m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof m)) return;
    }
}

void serveBell(Doorbell& d, std::chrono::microseconds spin) {
    uint32_t seen = 0;
    for (;;) {
        seen = waitChange(d.ask, seen, spin);
        if (seen == kStop) return;
        post(d.answer, seen);
    }
}

// The host process: one thread per channel.
[[noreturn]] void host(Channels& ch, int cpu) {
    common::pinThisThread(cpu);  // before the threads, which inherit it
    std::thread a(serveSocket, ch.sock[1]);
    std::thread b(serveBell, std::ref(*ch.sleeping), std::chrono::microseconds(0));
    std::thread c(serveBell, std::ref(*ch.polling), std::chrono::microseconds(50));
    a.join();
    b.join();
    c.join();
    _exit(0);
}

double socketSlice(int sock, int trips) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < trips; ++i) {
        Message m = {2, 0x40047004, i};
        if (send(sock, &m, sizeof m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof m) ||
            recv(sock, &m, sizeof m, 0) != static_cast<ssize_t>(sizeof m) || m.value != i + 1) {
            fprintf(stderr, "dru_host_channel: socket round trip failed\n");
            exit(1);
        }
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
           trips;
}

double bellSlice(Doorbell& d, uint32_t& seq, int trips, std::chrono::microseconds spin) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < trips; ++i) {
        const uint32_t mine = ++seq;
        post(d.ask, mine);
        uint32_t got = d.answer.word.load();
        while (got != mine)
            got = waitChange(d.answer, got, spin);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
           trips;
}

// druhost at a socket of its own for one way in, its threads on cpu.
class Druhost {
public:
    Druhost(const std::string& way, int cpu)
        : path_("/tmp/dru_host_channel." + std::to_string(getpid()) + way.substr(2, 4)) {
        const std::string arg = way + path_;
        pid_ = fork();
        if (pid_ != 0) return;
        common::pinThisThread(cpu);
        execl(DRU_HOST_PROGRAM, DRU_HOST_PROGRAM, arg.c_str(), nullptr);
        _exit(127);
    }
    ~Druhost() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        unlink(path_.c_str());
    }
    Druhost(const Druhost&) = delete;
    Druhost& operator=(const Druhost&) = delete;
    const std::string& path() const { return path_; }

private:
    const std::string path_;
    pid_t pid_;
};

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "dru_host_channel: %s\n", what);
    exit(1);
}

// A connection of the user-space device to druhost over its channel.
int channelConnection(const std::string& path) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int memfd = memfd_create("dru_host_channel", MFD_CLOEXEC);
    for (int i = 0; i < 500; ++i) {
        const int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const hostsim::channel::Ask open = {hostsim::channel::Call::Open, 0, 0};
            hostsim::channel::Answer a = {};
            if (!hostsim::channel::put(sock, &open, sizeof open, memfd) ||
                !hostsim::channel::take(sock, &a, sizeof a))
                fail("druhost refused the channel");
            close(memfd);
            return sock;
        }
        close(sock);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fail("druhost does not listen");
}

// A guest attached to druhost's doorbell device, connection 0 open.
std::unique_ptr<hostsim::IvshmemGuest> doorbellGuest(const std::string& path) {
    std::string problem;
    for (int i = 0; i < 500; ++i) {
        std::unique_ptr<hostsim::IvshmemGuest> g = hostsim::IvshmemGuest::attach(path, &problem);
        hostsim::doorbell::Answer a = {};
        if (g) {
            if (!g->request(0, DRU_VM_OPEN, 4096, &a) || a.rc != 0) fail("druhost refused OPEN");
            return g;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fail(problem.c_str());
}

double channelSlice(int sock, int trips) {
    const auto t0 = std::chrono::steady_clock::now();
    const hostsim::channel::Ask kick = {hostsim::channel::Call::Request,
                                        static_cast<uint32_t>(HPP_IOCTL_KICK), 0};
    for (int i = 0; i < trips; ++i) {
        hostsim::channel::Answer a = {};
        if (!hostsim::channel::put(sock, &kick, sizeof kick) ||
            !hostsim::channel::take(sock, &a, sizeof a) || a.rc != 0)
            fail("druhost's channel: KICK failed");
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
           trips;
}

double doorbellSlice(hostsim::IvshmemGuest& g, int trips) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < trips; ++i) {
        hostsim::doorbell::Answer a = {};
        if (!g.request(0, HPP_IOCTL_KICK, 0, &a) || a.rc != 0)
            fail("druhost's doorbell device: KICK failed");
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
           trips;
}

struct Spread {
    double median, low, high;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    int trips = 2000;
    std::string out = "host_channel.md";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--rounds") == 0) rounds = count(argv[i + 1], 5);
        if (strcmp(argv[i], "--trips") == 0) trips = count(argv[i + 1], 100);
        if (strcmp(argv[i], "--out") == 0) out = argv[i + 1];
    }
    Channels ch;
    void* page = mmap(nullptr, 2 * sizeof(Doorbell), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED || socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ch.sock) != 0) return 1;
    ch.sleeping = new (page) Doorbell;
    ch.polling = new (static_cast<Doorbell*>(page) + 1) Doorbell;
    const Pair cpus = cpuPair();
    const pid_t pid = fork();
    if (pid == 0) host(ch, cpus.host);
    close(ch.sock[1]);
    const Druhost listening("--listen=", cpus.host);
    const Druhost ivshmem("--ivshmem=", cpus.host);
    common::pinThisThread(cpus.guest);
    const int channel = channelConnection(listening.path());
    const std::unique_ptr<hostsim::IvshmemGuest> guest = doorbellGuest(ivshmem.path());

    // How busy the shared machine was, at the start and the end.
    double loadStart = 0, loadEnd = 0;
    getloadavg(&loadStart, 1);
    std::vector<double> sock, sleeping, polling, viaChannel, viaDoorbell;
    uint32_t seqSleeping = 0, seqPolling = 0;
    for (int r = 0; r < rounds; ++r) {
        sock.push_back(socketSlice(ch.sock[0], trips));
        sleeping.push_back(bellSlice(*ch.sleeping, seqSleeping, trips, {}));
        polling.push_back(bellSlice(*ch.polling, seqPolling, trips, std::chrono::microseconds(50)));
        viaChannel.push_back(channelSlice(channel, trips));
        viaDoorbell.push_back(doorbellSlice(*guest, trips));
    }
    getloadavg(&loadEnd, 1);
    close(channel);
    post(ch.sleeping->ask, kStop);
    post(ch.polling->ask, kStop);
    shutdown(ch.sock[0], SHUT_RDWR);
    waitpid(pid, nullptr, 0);

    FILE* f = fopen(out.c_str(), "w");
    if (f == nullptr) return 1;
    fprintf(f, "# Host channel: cost per device request (%d-bit)\n\n", int(8 * sizeof(void*)));
    fprintf(f, "Guest and host in two processes, %d rounds of %d round trips each, the\n", rounds,
            trips);
    fprintf(f, "five candidates interleaved in every round. Median over the rounds, with the\n");
    fprintf(f, "lowest and highest round. CPUs (guest, host): %d, %d (-1: unpinned); the\n",
            cpus.guest, cpus.host);
    fprintf(f, "machine's load average %.1f at the start, %.1f at the end.\n\n", loadStart,
            loadEnd);
    fprintf(f, "| Channel | ns per request | lowest | highest |\n|---|---:|---:|---:|\n");
    const struct {
        const char* name;
        Spread s;
    } rows[] = {{"Unix socket (SOCK_SEQPACKET) round trip", spread(sock)},
                {"futex doorbell, host sleeps at once", spread(sleeping)},
                {"futex doorbell, both poll 50 us first", spread(polling)},
                {"druhost, KICK over its channel (SOCK_SEQPACKET)", spread(viaChannel)},
                {"druhost, KICK over the doorbell device (eventfd each way)", spread(viaDoorbell)}};
    for (const auto& row : rows)
        fprintf(f, "| %s | %.0f | %.0f | %.0f |\n", row.name, row.s.median, row.s.low, row.s.high);
    fclose(f);
    printf("dru_host_channel: wrote %s\n", out.c_str());
    return 0;
}
