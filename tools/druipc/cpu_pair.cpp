#include "tools/druipc/cpu_pair.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace druipc {

namespace {

bool allowed(long cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    return cpu >= 0 && cpu < CPU_SETSIZE && sched_getaffinity(0, sizeof set, &set) == 0 &&
           CPU_ISSET(static_cast<int>(cpu), &set);
}

// One line: the guest stores an odd value, the peer answers with the next
// even one.
class PingPong {
public:
    explicit PingPong(const CpuPair& pair) {
        peer_ = std::thread([this, cpu = pair.host] { echo(cpu); });
        pinThisThread(pair.guest);
    }
    ~PingPong() {
        line_.store(kStop, std::memory_order_release);
        peer_.join();
    }
    PingPong(const PingPong&) = delete;
    PingPong& operator=(const PingPong&) = delete;

    double measureNs(int trips) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < trips; ++i) {
            const uint64_t out = next_ + 1;
            line_.store(out, std::memory_order_release);
            while (line_.load(std::memory_order_acquire) != out + 1) {
            }
            next_ = out + 1;
        }
        const auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double, std::nano>(t1 - t0).count() / trips;
    }

private:
    static constexpr uint64_t kStop = ~uint64_t(0);

    void echo(int cpu) {
        pinThisThread(cpu);
        for (uint64_t seen = 0;;) {
            const uint64_t v = line_.load(std::memory_order_acquire);
            if (v == kStop) return;
            if (v != seen && (v & 1)) {
                seen = v + 1;
                line_.store(seen, std::memory_order_release);
            }
        }
    }

    alignas(64) std::atomic<uint64_t> line_{0};
    alignas(64) uint64_t next_ = 0;
    std::thread peer_;
};

}  // namespace

bool parseCpuPair(const std::string& text, CpuPair& out) {
    const char* s = text.c_str();
    char* end = nullptr;
    const long a = std::strtol(s, &end, 10);
    if (end == s || *end != ',') return false;
    const char* second = end + 1;
    const long b = std::strtol(second, &end, 10);
    if (end == second || *end != '\0' || a == b || !allowed(a) || !allowed(b)) return false;
    out = {static_cast<int>(a), static_cast<int>(b)};
    return true;
}

void pinThisThread(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double pingPongNs(const CpuPair& pair) {
    std::vector<double> rounds(5);
    PingPong pp(pair);
    for (double& ns : rounds)
        ns = pp.measureNs(20000);
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

}  // namespace druipc
