// SPDX-License-Identifier: Apache-2.0
// The physical floor of a spin-polled round trip between the two CPUs that a
// guest thread and its host run on: one cache line handed back and forth
// between two threads pinned to them. Shared by druipc and the benchmarks.
#ifndef TOOLS_CPUPAIR_PING_PONG_H
#define TOOLS_CPUPAIR_PING_PONG_H

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "common/pin.h"

namespace cpupair {

// One look of a spin-wait more. Past many times the looks a round trip
// between two CPUs takes, each look gives the CPU up: where the peer shares
// this thread's CPU it runs only then, and a wait that only spins would
// last a scheduler's time slice per turn.
inline void relax(unsigned& looks) {
    constexpr unsigned kLooksBeforeYield = 4096;
    if (++looks >= kLooksBeforeYield) sched_yield();
}

// The calling thread is the guest's side, left on guestCpu; the peer
// thread echoes on hostCpu.
class PingPong {
public:
    PingPong(int guestCpu, int hostCpu) {
        peer_ = std::thread([this, hostCpu] { echo(hostCpu); });
        common::pinThisThread(guestCpu);
    }
    ~PingPong() {
        line_.store(kStop, std::memory_order_release);
        peer_.join();
    }
    PingPong(const PingPong&) = delete;
    PingPong& operator=(const PingPong&) = delete;

    // One round trip: an odd value goes out, the peer answers with the next
    // even one.
    void roundTrip() {
        uint64_t out = next_ + 1;
        line_.store(out, std::memory_order_release);
        for (unsigned looks = 0; line_.load(std::memory_order_acquire) != out + 1;)
            relax(looks);
        next_ = out + 1;
    }

    double measureNs(int trips) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < trips; ++i)
            roundTrip();
        auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double, std::nano>(t1 - t0).count() / trips;
    }

private:
    static constexpr uint64_t kStop = ~uint64_t(0);

    void echo(int cpu) {
        common::pinThisThread(cpu);
        uint64_t seen = 0;
        for (unsigned looks = 0;;) {
            uint64_t v = line_.load(std::memory_order_acquire);
            if (v == kStop) return;
            if (v != seen && (v & 1)) {
                seen = v + 1;
                line_.store(seen, std::memory_order_release);
                looks = 0;
            }
            relax(looks);
        }
    }

    alignas(64) std::atomic<uint64_t> line_{0};
    alignas(64) uint64_t next_ = 0;
    std::thread peer_;
};

}  // namespace cpupair

#endif
