// SPDX-License-Identifier: Apache-2.0
// The device's process-wide state, by concern: its connections, a test's
// script (faults and overrides), records and counts, the process's
// identity, and how the host runs.
#ifndef HOSTSIM_CONTROL_STATE_H
#define HOSTSIM_CONTROL_STATE_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hostsim/hostsim.h"
#include "hostsim/slot_host.h"

// The device's own: none of it is exported.
#pragma GCC visibility push(hidden)
namespace hostsim::detail {

constexpr size_t kOps = static_cast<size_t>(Op::kCount);

// Requests counted per thread, each thread's counts on cache lines of their
// own, so that connections on different CPUs do not pass one line between
// them on every request; a count is the sum over the shards.
class RequestCounts {
public:
    void add(Op op) { shard().n[static_cast<size_t>(op)].fetch_add(1, std::memory_order_relaxed); }
    int sum(Op op) const {
        int total = 0;
        for (const auto& s : shards_)
            total += s.n[static_cast<size_t>(op)].load(std::memory_order_relaxed);
        return total;
    }
    void clear() {
        for (auto& s : shards_)
            for (auto& n : s.n)
                n.store(0, std::memory_order_relaxed);
    }

private:
    static constexpr size_t kShards = 64;
    struct alignas(64) Shard {
        std::atomic<int> n[kOps];
    };
    Shard& shard() {
        static std::atomic<size_t> next{0};
        thread_local const size_t mine = next.fetch_add(1) % kShards;
        return shards_[mine];
    }
    Shard shards_[kShards] = {};
};

struct Fault {
    Op op;
    int at;  // value of the op's counter at which it fires
    int err;
};

// DRU_HOSTSIM_HOST=inprocess keeps the host in this process.
HostMode envHostMode();

// The device's state, one part per concern, each under a lock of its own,
// so that each test and each way of running the host touches only its own.
// Every request passes through here, from as many threads as there are
// connections: what a request must look at (its connection, its count,
// whether anything is armed for it) is read without a lock, so connections
// do not queue on each other.

// The descriptor table: looked up on every request, changed by open and
// close only.
struct Connections {
    std::shared_mutex mu;
    std::map<int, std::shared_ptr<Connection>> byFd;
    // Bumped under mu by every change of byFd: a thread's last lookup holds
    // while it is unchanged. Never 0.
    std::atomic<uint64_t> gen{1};
    std::atomic<int> lastFd{-1};
};

// What a test arms and queues: faults, the counts SEND and RECV report, the
// channel class GET_CID answers.
struct Script {
    std::mutex mu;
    std::vector<Fault> faults;
    // Sizes of faults and of the two count queues, kept under mu; a request
    // takes mu only when they are not 0.
    std::atomic<size_t> armedFaults{0};
    std::atomic<size_t> queuedCounts{0};
    std::deque<int> sendCounts;
    std::deque<int> recvCounts;
    std::optional<int> channelClass;
};

// What the device counts and records of the requests.
struct Records {
    std::mutex mu;
    RequestCounts counts;
    std::atomic<bool> recordSends{true};
    std::vector<SendRecord> sends;
    std::vector<RecvRecord> recvs;
    int lastCidRequest = -1;
    int lastOpenFlags = -1;
    MapRecord lastMap = {};
};

// The process's identity as a test sets it.
struct Identity {
    std::mutex mu;
    std::optional<uid_t> uid;
    std::optional<std::string> cmdline;
    bool cmdlineHidden = false;
};

// Where the host runs, and what stands in for it in this process.
struct HostHooks {
    std::mutex mu;
    std::atomic<HostMode> mode{envHostMode()};
    // The threaded slot host serves every enabled connection unless a test
    // turns it off, so a preloaded program needs no call of its own.
    HostHook slotHost = slotHostRun;
    HostHook slotHostPrepare = hostsim::slotHostPrepare;
    HostHook manualKick;
    HostHook manualWait;
    HostHook manualWoken;
    std::atomic<bool> manual{false};
};

// Each never destroyed: the interposed calls may still run during exit.
Connections& connections();
Script& script();
Records& records();
Identity& identity();
HostHooks& hostHooks();

// Runs f on one part of the state under its lock.
template <typename Part, typename F>
auto locked(Part& part, F f) {
    std::lock_guard<std::mutex> g(part.mu);
    return f(part);
}

// Counts one request of kind op; true (errno set) when an armed fault fires.
bool countAndFail(Op op);

}  // namespace hostsim::detail
#pragma GCC visibility pop

#endif
