// SPDX-License-Identifier: Apache-2.0
// druipc stream: plays the workloads on the classic pipe and the slot pipe,
// each connection on its own thread, and prints one table of what the
// library carried and how fast.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DruLogger.h"
#include "common/cpu_time.h"
#include "hostsim/hostsim.h"
#include "hostsim/slot_host.h"
#include "streamclient/device_peer.h"
#include "streamclient/host_cpu.h"
#include "tools/druipc/druipc.h"
#include "tools/druipc/json_writer.h"
#include "tools/druipc/options.h"
#include "tools/druipc/run_env.h"
#include "tools/druipc/workloads.h"

namespace druipc {
namespace {

using Clock = std::chrono::steady_clock;

// What one run gives. The constructor of Run sets pipe and workload, go() the times and request
// count, and collect() adds up the rest over the connections.
struct Row {
    Pipe pipe = Pipe::Classic;
    Workload workload = Workload::Frame;
    double seconds = 0;
    uint64_t bytes = 0;  // command and reply bytes
    uint64_t commands = 0;
    common::LatencyHistogram roundTrips;
    long requests = 0;        // device transfer requests
    uint64_t guestCpuNs = 0;  // the connections' threads
    uint64_t hostCpuNs = 0;
    bool verified = true;
    // The first problem in connection order. Those of later connections are dropped, though each
    // clears verified.
    std::string problem;
};

// go() takes this sum as the run's own figure without subtracting an earlier reading, so the
// counters have to start from zero for each run.
long transferRequests() {
    using hostsim::Op;
    return hostsim::count(Op::Send) + hostsim::count(Op::Recv) + hostsim::count(Op::Kick) +
           hostsim::count(Op::Wait);
}

// One workload on one pipe. An object is good for a single go(): running_ is set in the
// constructor and counted down to zero by the threads.
class Run {
public:
    Run(const StreamOptions& o, const Pools& pools, Pipe pipe, Workload w) : o_(o) {
        row_.pipe = pipe;
        row_.workload = w;
        // The second argument sets the connections apart (1, 7920, 15839, ...) and is the same for
        // connection i in every run, so the rows stay comparable.
        for (int i = 0; i < o.connections; ++i)
            clients_.push_back(std::make_unique<Client>(pools, uint64_t(i) * 7919 + 1));
        // Set before a thread exists: counted up by the threads themselves, it could still be zero
        // when showProgress() first looks, which would end it at once.
        running_.store(o.connections);
    }

    Row go() {
        streamclient::prepareDevice(row_.pipe == Pipe::Slot);
        const streamclient::HostCpu host;
        // Written before the threads start and not changed after, so they read it without a lock.
        start_ = Clock::now();
        std::vector<std::thread> threads;
        for (auto& c : clients_)
            threads.emplace_back([this, c = c.get()] { work(*c); });
        showProgress();
        // collect() reads the clients without a lock, so every thread must have ended first.
        for (auto& t : threads)
            t.join();
        row_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        row_.requests = transferRequests();
        row_.guestCpuNs = guestCpuNs_.load();
        row_.hostCpuNs = host.hostNs(row_.guestCpuNs);
        for (auto& c : clients_)
            collect(*c);
        return row_;
    }

private:
    void work(Client& c) {
        const uint64_t cpu0 = common::threadCpuNs();
        // The remainder of the division is dropped: 100 bytes over 3 connections give 33 each.
        const uint64_t share = o_.bytes / uint64_t(o_.connections);
        // Counted from the run's common start, so a connection whose thread starts late still
        // stops with the others.
        const auto deadline = start_ + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(o_.seconds));
        // A byte budget, when set, overrides the time, and replies do not count towards it. play()
        // asks only between units, so a run passes its budget by up to one unit: a deadline in the
        // middle of a frame still lets that frame finish.
        Done done = [&](const Client& cl) {
            return o_.bytes ? cl.commandBytes() >= share : Clock::now() >= deadline;
        };
        // The first failure skips the steps after it but must not return from here: without the
        // countdown below, showProgress() would wait forever.
        bool ok = c.connect(row_.pipe == Pipe::Slot) && play(row_.workload, c, done) && c.finish();
        (void)ok;  // a failure is kept in the client's problem()
        guestCpuNs_ += common::threadCpuNs() - cpu0;
        running_.fetch_sub(1, std::memory_order_release);
    }

    // While the run takes more than a second, one line on a terminal's
    // standard error tells how far it has come.
    void showProgress() {
        // While LibraryLog is open, descriptor 2 is the log file, so the progress line goes to
        // this stream instead.
        FILE* err = errStream();
        const bool tty = isatty(fileno(err));
        bool shown = false;
        while (running_.load(std::memory_order_acquire) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            double t = std::chrono::duration<double>(Clock::now() - start_).count();
            // Without a terminal the loop prints nothing and only waits for the connections to
            // end.
            if (!tty || t < 1.0) continue;
            uint64_t moved = 0;
            // Read while the connections' threads are still at work, unlike the figures collect()
            // takes after the join.
            for (auto& c : clients_)
                moved += c->progress();
            std::fprintf(err, "\r%s %s: %.1f s, %.0f MiB ", pipeName(row_.pipe),
                         workloadName(row_.workload), t, double(moved) / (1 << 20));
            shown = true;
        }
        // Back to the first column and erase to the line's end, so that the table row does not
        // land on leftover progress text.
        if (shown) std::fputs("\r\033[K", err);
    }

    void collect(const Client& c) {
        row_.bytes += c.commandBytes() + c.replyBytes();
        row_.commands += c.commands();
        // Merging the histograms gives percentiles over the round trips of all connections
        // together, not an average of each connection's percentiles.
        row_.roundTrips.merge(c.roundTripTimes());
        if (!c.problem().empty()) {
            row_.verified = false;
            if (row_.problem.empty()) row_.problem = c.problem();
        }
    }

    // Held by reference: the options must outlive the Run.
    const StreamOptions& o_;
    Row row_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::atomic<int> running_{0};
    std::atomic<uint64_t> guestCpuNs_{0};
    Clock::time_point start_;
};

// The figures of a row, the same for the table and the JSON document.
struct Figures {
    double mibPerS;
    double commandsPerS;
    double roundTripsPerS;
    double rtP50Us;
    double rtP99Us;
    double requestsPerMib;
    double guestUsPerMib;  // CPU time
    double hostUsPerMib;
};

// For example, 512 MiB in 4 s with 2048 requests and 1.024 s of guest CPU time give 128 MiB/s, 4
// requests per MiB and 2000 us per MiB. If nothing was carried, the per-MiB figures are 0 instead
// of a division by zero.
Figures figuresOf(const Row& r) {
    const double mib = double(r.bytes) / (1 << 20);
    // The values are matched to the members of Figures by position alone. All are doubles, so the
    // compiler would not notice two swapped.
    return {mib / r.seconds,
            double(r.commands) / r.seconds,
            double(r.roundTrips.count()) / r.seconds,
            r.roundTrips.percentile(0.50) / 1e3,
            r.roundTrips.percentile(0.99) / 1e3,
            mib > 0 ? double(r.requests) / mib : 0.0,
            mib > 0 ? double(r.guestCpuNs) / 1e3 / mib : 0.0,
            mib > 0 ? double(r.hostCpuNs) / 1e3 / mib : 0.0};
}

void printHeader(const StreamOptions& o) {
    std::printf("druipc: %d connection%s per run, %s; device request cost: %s\n", o.connections,
                o.connections == 1 ? "" : "s", o.bytes ? "by byte count" : "by time",
                hostsim::requestCostName().c_str());
    // The column widths repeat those in printRow() and have to change together with them.
    std::printf("%-8s %-10s %10s %12s %10s %9s %9s %9s %12s %11s  %s\n", "pipe", "workload",
                "MiB/s", "commands/s", "rtrips/s", "rt p50us", "rt p99us", "req/MiB",
                "guest us/MiB", "host us/MiB", "check");
}

void printRow(const Row& r) {
    const Figures f = figuresOf(r);
    std::printf("%-8s %-10s %10.1f %12.0f %10.0f %9.1f %9.1f %9.1f %12.1f %11.1f  %s\n",
                pipeName(r.pipe), workloadName(r.workload), f.mibPerS, f.commandsPerS,
                f.roundTripsPerS, f.rtP50Us, f.rtP99Us, f.requestsPerMib, f.guestUsPerMib,
                f.hostUsPerMib, r.verified ? "verified" : ("FAILED: " + r.problem).c_str());
    // Shows each row as its run ends, even when standard output is a pipe or a file and so fully
    // buffered.
    std::fflush(stdout);
}

// The document that docs/druipc.md's "druipc --json" describes.
void printJson(const StreamOptions& o, const std::vector<Row>& rows, bool allVerified) {
    JsonWriter j(stdout);
    j.beginObject();
    j.member("command", "stream");
    j.member("connections", uint64_t(o.connections));
    // Just one of the two budget members is written, and its name tells a reader which kind of
    // budget applied.
    if (o.bytes)
        j.member("budget_bytes", o.bytes);
    else
        j.member("budget_seconds", o.seconds);
    j.member("request_cost", hostsim::requestCostName());
    j.beginArray("runs");
    for (const Row& r : rows) {
        const Figures f = figuresOf(r);
        j.beginObject();
        j.member("pipe", pipeName(r.pipe));
        j.member("workload", workloadName(r.workload));
        j.member("seconds", r.seconds);
        j.member("bytes", r.bytes);
        j.member("commands", r.commands);
        j.member("round_trips", r.roundTrips.count());
        j.member("requests", uint64_t(r.requests));
        j.member("mib_per_s", f.mibPerS);
        j.member("commands_per_s", f.commandsPerS);
        j.member("round_trips_per_s", f.roundTripsPerS);
        j.member("rt_p50_us", f.rtP50Us);
        j.member("rt_p99_us", f.rtP99Us);
        j.member("requests_per_mib", f.requestsPerMib);
        j.member("guest_cpu_ns", r.guestCpuNs);
        j.member("host_cpu_ns", r.hostCpuNs);
        j.member("guest_cpu_us_per_mib", f.guestUsPerMib);
        j.member("host_cpu_us_per_mib", f.hostUsPerMib);
        j.member("verified", r.verified);
        j.member("problem", r.problem);
        j.endObject();
    }
    j.endArray();
    j.member("verified", allVerified);
    j.endObject();
}

}  // namespace

// Returns 0 only if every run verified. A failed run does not stop the ones after it.
int runStream(const StreamOptions& o) {
    // The policy stand-in answers from the file that DRU_POLICY_FILE names.
    const streamclient::SlotPipePolicy policy;
    if (!policy.ok()) return fail("cannot write the temporary policy file for the slot pipe");
    // Comes before log.open(), which opens the device and with that starts the host.
    hostsim::useSlotHost();
    LibraryLog log;
    if (!log.open()) return fail("cannot open a temporary file for the library's log");
    Pools pools;
    if (!o.json) printHeader(o);
    bool allVerified = true;
    std::vector<Row> rows;
    for (Pipe p : o.pipes) {
        for (Workload w : o.workloads) {
            // The Run is a temporary, so its clients are gone before the next run begins.
            rows.push_back(Run(o, pools, p, w).go());
            if (!o.json) printRow(rows.back());
            allVerified = allVerified && rows.back().verified;
        }
    }
    if (o.json) printJson(o, rows, allVerified);
    // Must come before the return, where the log's destructor removes the file unless it is kept.
    if (!allVerified) log.keep();
    return allVerified ? 0 : 1;
}

}  // namespace druipc
