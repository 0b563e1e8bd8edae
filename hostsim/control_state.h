// The device's process-wide state: its connections, and everything a test
// sets, arms or reads back through the control interface.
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

// Every request passes through here, from as many threads as there are
// connections: what a request must look at (its connection, its count,
// whether anything is armed for it) is read without the state mutex, so
// connections do not queue on each other.
struct State {
    std::mutex mu;
    // The descriptor table: looked up on every request, changed by open and
    // close only.
    std::shared_mutex connsMu;
    std::map<int, std::shared_ptr<Connection>> conns;
    // Bumped under connsMu by every change of conns: a thread's last lookup
    // holds while it is unchanged. Never 0.
    std::atomic<uint64_t> connsGen{1};
    int lastFd = -1;
    RequestCounts counts;
    std::vector<Fault> faults;
    // Sizes of faults and of the two override queues, kept under mu; a
    // request takes mu only when they are not 0.
    std::atomic<size_t> armedFaults{0};
    std::atomic<size_t> queuedCounts{0};
    std::optional<int> channelClass;
    int lastCidRequest = -1;
    std::deque<int> sendCounts;
    std::deque<int> recvCounts;
    std::vector<SendRecord> sends;
    std::vector<RecvRecord> recvs;
    int lastOpenFlags = -1;
    MapRecord lastMap = {};
    std::optional<uid_t> uid;
    std::optional<std::string> cmdline;
    bool cmdlineHidden = false;
    // The threaded slot host serves every enabled connection unless a test
    // turns it off, so a preloaded program needs no call of its own.
    HostHook slotHost = slotHostRun;
    HostHook slotHostPrepare = hostsim::slotHostPrepare;
    HostHook manualKick;
    HostHook manualWait;
    HostHook manualWoken;
    std::atomic<bool> manual{false};
    std::atomic<bool> recordSends{true};
    std::atomic<HostMode> hostMode{envHostMode()};
};

// Never destroyed: the interposed calls may still run during exit.
State& state();

// Runs f on the state under its mutex.
template <typename F>
auto locked(F f) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    return f(s);
}

// Counts one request of kind op; true (errno set) when an armed fault fires.
bool countAndFail(Op op);

}  // namespace hostsim::detail
#pragma GCC visibility pop

#endif
