// Many connections at once: one guest thread per connection, each
// connection with its own host thread (the slot host; the classic pipe's
// host peer works inside the guest's SEND), each pair of threads on a CPU
// pair of its own while the process has enough of them, else pairs are
// shared round robin. Beside the aggregate, each member's rate against one
// connection alone on its own pair.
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

    // One round of work on every connection at once: the time from the
    // start to the last member's finish, in seconds.
    double round() {
        std::unique_lock<std::mutex> lk(mu_);
        done_ = 0;
        start_ = std::chrono::steady_clock::now();
        round_.fetch_add(1, std::memory_order_release);
        cv_.wait(lk, [&] { return done_ == int(members_.size()); });
        return std::chrono::duration<double>(last_ - start_).count();
    }
    // Each member's own time in the rounds so far, from each round's start
    // to its finish, in seconds.
    const std::vector<double>& memberSeconds() const { return seconds_; }

private:
    void member(Pipe pipe, int i) {
        Conn conn(pipe, pairOf(size_t(i)));
        report(conn.ok(), -1);
        unsigned seen = 0;
        while (!stop_.load(std::memory_order_acquire)) {
            if (round_.load(std::memory_order_acquire) == seen) continue;
            ++seen;
            report(conn.ok() && work_(conn), i);
        }
    }
    // `worker` is the member that finished its round's work, -1 for one
    // that is ready.
    void report(bool ok, int worker) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> g(mu_);
        if (!ok) failed_.store(true);
        if (worker >= 0) {
            last_ = done_ == 0 ? now : std::max(last_, now);
            seconds_[size_t(worker)] += std::chrono::duration<double>(now - start_).count();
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

// One connection alone on `pair`: its time per round, the median of a few.
double soloSeconds(Pipe pipe, bool stream, const CpuPair& pair) {
    Crew solo(pipe, 1, stream ? streamRound : roundTrips, {pair});
    std::vector<double> rounds;
    for (int i = 0; i < 5 && solo.ok(); ++i)
        rounds.push_back(solo.round());
    std::sort(rounds.begin(), rounds.end());
    return solo.ok() ? rounds[rounds.size() / 2] : 0;
}

// One connection alone on each of the pairs: its seconds per round.
std::vector<double> soloOnEach(Pipe pipe, bool stream, const std::vector<CpuPair>& pairs) {
    std::vector<double> solo(pairs.size());
    for (size_t p = 0; p < pairs.size(); ++p)
        solo[p] = soloSeconds(pipe, stream, pairs[p]);
    return solo;
}

// Each member's rate against a single connection's on the member's own
// pair, measured alone just before and just after the crew in the same run
// (their mean cancels a drift steady over the case): the lowest and the
// median. `own`: each member's seconds over `rounds` rounds, member i on
// pair i modulo the pairs.
void countEfficiency(benchmark::State& state, const std::vector<double>& own,
                     const std::vector<double>& before, const std::vector<double>& after,
                     double rounds) {
    std::vector<double> eff;
    eff.reserve(own.size());
    for (size_t i = 0; i < own.size(); ++i) {
        const size_t p = i % before.size();
        eff.push_back(own[i] > 0 ? (before[p] + after[p]) / 2 * rounds / own[i] : 0);
    }
    std::sort(eff.begin(), eff.end());
    state.counters["efficiency_min"] = eff.front();
    state.counters["efficiency_median"] = eff[eff.size() / 2];
}

void crewOn(benchmark::State& state, Pipe pipe, bool stream) {
    const int n = int(state.range(0));
    std::vector<CpuPair> pairs = cpuPairs(size_t(n));
    const std::vector<double> before = soloOnEach(pipe, stream, pairs);
    std::vector<double> own;
    {
        Crew crew(pipe, n, stream ? streamRound : roundTrips, pairs);
        for (auto _ : state) {
            const double s = crew.round();
            if (!crew.ok()) {
                state.SkipWithError("a connection failed");
                return;
            }
            state.SetIterationTime(s);
        }
        own = crew.memberSeconds();
    }
    countEfficiency(state, own, before, soloOnEach(pipe, stream, pairs),
                    double(state.iterations()));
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
