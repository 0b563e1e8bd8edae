// SPDX-License-Identifier: Apache-2.0
// Many connections at once: one guest thread per connection, each
// connection with its own host thread (the slot host; the classic pipe's
// host peer works inside the guest's SEND), each pair of threads on a CPU
// pair of its own while the process has enough of them, else pairs are
// shared round robin. Beside the aggregate, each member's rate against its
// own connection working alone, in the round just after the crew's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "bench/conn.h"

namespace bench {
namespace {

constexpr int kCrewRoundTrips = 2000;

class Crew {
public:
    using Work = bool (*)(Conn&);

    static constexpr int kAll = -1;

    Crew(Pipe pipe, int n, Work work, std::vector<CpuPair> pairs)
        : pairs_(std::move(pairs)), work_(work), seconds_(size_t(n)) {
        prepareDevice(pipe == Pipe::Slot);
        for (int i = 0; i < n; ++i)
            members_.emplace_back([this, pipe, i] { member(pipe, i); });
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return ready_ == n; });
    }
    ~Crew() {
        stop_.store(true, std::memory_order_release);
        for (std::thread& t : members_)
            t.join();
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    bool ok() const { return !failed_.load(); }
    const CpuPair& pairOf(size_t member) const { return pairs_[member % pairs_.size()]; }

    // One round of work on every connection at once, or on member `only`
    // alone while the others wait: the time from the start to the last
    // working member's finish, in seconds.
    double round(int only = kAll) {
        std::unique_lock<std::mutex> lk(mu_);
        done_ = 0;
        only_ = only;
        start_ = std::chrono::steady_clock::now();
        // Pairs with the members' acquire load: only_ and start_ are set.
        roundNo_ = round_.fetch_add(1, std::memory_order_release) + 1;
        const int working = only == kAll ? int(members_.size()) : 1;
        cv_.wait(lk, [&] { return done_ == working; });
        return std::chrono::duration<double>(last_ - start_).count();
    }
    // A member's own time in the last round it worked, from the round's
    // start to its finish, in seconds.
    double memberSeconds(size_t member) const { return seconds_[member]; }

private:
    void member(Pipe pipe, int i) {
        Conn conn(pipe, pairOf(size_t(i)));
        report(conn.ok(), -1);
        unsigned seen = 0;
        while (!stop_.load(std::memory_order_acquire)) {
            const unsigned now = round_.load(std::memory_order_acquire);
            if (now == seen) continue;
            seen = now;
            if (works(i, now)) report(conn.ok() && work_(conn), i);
        }
    }
    // Whether member i works in round r: a round that has already ended
    // did not need it, since no round ends before its working members.
    bool works(int i, unsigned r) {
        std::lock_guard<std::mutex> g(mu_);
        return roundNo_ == r && (only_ == kAll || only_ == i);
    }
    // `worker` is the member that finished its round's work, -1 for one
    // that is ready.
    void report(bool ok, int worker) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> g(mu_);
        if (!ok) failed_.store(true);
        if (worker >= 0) {
            last_ = done_ == 0 ? now : std::max(last_, now);
            seconds_[size_t(worker)] = std::chrono::duration<double>(now - start_).count();
            ++done_;
        } else {
            ++ready_;
        }
        cv_.notify_all();
    }

    const std::vector<CpuPair> pairs_;
    const Work work_;
    std::vector<std::thread> members_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<double> seconds_;
    int ready_ = 0;
    int done_ = 0;
    int only_ = kAll;
    unsigned roundNo_ = 0;
    std::chrono::steady_clock::time_point start_, last_;
    std::atomic<unsigned> round_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
};

bool streamRound(Conn& conn) {
    static const PageBytes cmd(dataCommand(4096));
    return streamStep(conn, cmd, 4096);
}

bool roundTrips(Conn& conn) {
    static const std::vector<unsigned char> req = replyRequest(64, 64, 1);
    static const std::vector<unsigned char> want = expectedReply(64, 1);
    for (int i = 0; i < kCrewRoundTrips; ++i)
        if (!conn.roundTrip(req, want)) return false;
    return true;
}

// "N connections on P CPU pairs: a,b c,d ..., ping-pong x..y ns", measured
// once the crew's threads have left the CPUs.
void labelCrew(benchmark::State& state, const std::vector<CpuPair>& pairs, int n) {
    double low = 0, high = 0;
    std::string cpus;
    for (const CpuPair& p : pairs) {
        const double ns = pingPongNs(p);
        low = low == 0 ? ns : std::min(low, ns);
        high = std::max(high, ns);
        cpus += " " + std::to_string(p.guest) + "," + std::to_string(p.host);
    }
    char text[256];
    std::snprintf(text, sizeof text, "%d on %zu pairs:%s, ping-pong %.0f..%.0f ns", n, pairs.size(),
                  cpus.c_str(), low, high);
    state.SetLabel(text);
    state.counters["pairs"] = double(pairs.size());
}

// Each member's rate against its own connection working alone, from the
// round just after one of the crew's (member i alone after the i-th, then
// i + n-th, ... crew round, so both lie in one moment): each member's
// median, then the lowest member and the median member.
void countEfficiency(benchmark::State& state, const std::vector<std::vector<double>>& perMember) {
    std::vector<double> eff;
    for (const std::vector<double>& m : perMember) {
        if (m.empty()) continue;
        std::vector<double> v = m;
        std::sort(v.begin(), v.end());
        eff.push_back(v[v.size() / 2]);
    }
    if (eff.empty()) return;
    std::sort(eff.begin(), eff.end());
    state.counters["efficiency_min"] = eff.front();
    state.counters["efficiency_median"] = eff[eff.size() / 2];
}

void crewOn(benchmark::State& state, Pipe pipe, bool stream) {
    const int n = int(state.range(0));
    std::vector<CpuPair> pairs = cpuPairs(size_t(n));
    std::vector<std::vector<double>> efficiency(static_cast<size_t>(n));
    {
        Crew crew(pipe, n, stream ? streamRound : roundTrips, pairs);
        size_t next = 0;
        for (auto _ : state) {
            const double s = crew.round();
            const size_t m = next++ % size_t(n);
            const double together = crew.memberSeconds(m);
            // Manual time: the member's round alone is not in the aggregate.
            const double alone = crew.ok() ? crew.round(int(m)) : 0;
            if (!crew.ok()) {
                state.SkipWithError("a connection failed");
                return;
            }
            state.SetIterationTime(s);
            if (together > 0) efficiency[m].push_back(alone / together);
        }
    }
    countEfficiency(state, efficiency);
    if (stream)
        countBatches(state, 4096, n);
    else
        state.SetItemsProcessed(int64_t(state.iterations()) * kCrewRoundTrips * n);
    labelCrew(state, pairs, n);
}

void connections(benchmark::internal::Benchmark* b) {
    for (int64_t n : {1, 2, 4, 8})
        b->Arg(n);
    b->UseManualTime();
}

void BM_conns_stream_slot(benchmark::State& state) {
    crewOn(state, Pipe::Slot, true);
}
void BM_conns_stream_classic(benchmark::State& state) {
    crewOn(state, Pipe::Classic, true);
}
void BM_conns_rt_slot(benchmark::State& state) {
    crewOn(state, Pipe::Slot, false);
}
void BM_conns_rt_classic(benchmark::State& state) {
    crewOn(state, Pipe::Classic, false);
}
BENCHMARK(BM_conns_stream_slot)->Apply(connections);
BENCHMARK(BM_conns_stream_classic)->Apply(connections);
BENCHMARK(BM_conns_rt_slot)->Apply(connections);
BENCHMARK(BM_conns_rt_classic)->Apply(connections);

}  // namespace
}  // namespace bench
