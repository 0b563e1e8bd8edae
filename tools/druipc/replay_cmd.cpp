// druipc replay: plays a recorded application's stream file once over each
// pipe against the user-space device and its host peer, and prints one row
// per pipe: frame rate and frame times, bytes, commands and round trips.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "DruLogger.h"
#include "hostsim/hostsim.h"
#include "hostsim/slot_host.h"
#include "tools/druipc/druipc.h"
#include "tools/druipc/options.h"
#include "tools/druipc/run_env.h"
#include "tools/glstream/glstream.h"
#include "tools/glstream/player.h"
#include "tools/streamclient/device_peer.h"

namespace druipc {
namespace {

struct ReplayRow {
    bool slot = false;
    double seconds = 0;
    int passes = 0;
    uint64_t bytes = 0;  // command and reply bytes
    glstream::PlayStats stats;
    std::string problem;
};

// Connects the shared stream client, plays the stream through it, then
// ends the stream and compares the host peer's view with the client's.
class Replay {
public:
    Replay(const glstream::Stream& s, bool slot, double seconds) : s_(s), seconds_(seconds) {
        row_.slot = slot;
    }

    ReplayRow go() {
        streamclient::prepareDevice(row_.slot);
        streamclient::Client client;
        if (!client.connect(row_.slot)) return failed(client.problem());
        glstream::ClientTransport t(client);
        glstream::Player player(s_, t);
        // Whole passes, one after another, until the time is up.
        const auto t0 = std::chrono::steady_clock::now();
        bool played = true;
        do {
            played = player.play();
            row_.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            ++row_.passes;
        } while (played && row_.seconds < seconds_);
        row_.stats = player.stats();
        row_.bytes = client.bytes() + row_.stats.replyBytes;
        if (!played) return failed(player.problem());
        if (!streamclient::finish(client)) return failed(client.problem());
        return row_;
    }

private:
    ReplayRow failed(const std::string& why) {
        row_.problem = why;
        return row_;
    }

    const glstream::Stream& s_;
    const double seconds_;
    ReplayRow row_;
};

double percentileMs(std::vector<uint32_t> ns, double q) {
    if (ns.empty()) return 0;
    size_t k = std::min(ns.size() - 1, size_t(q * double(ns.size())));
    std::nth_element(ns.begin(), ns.begin() + std::ptrdiff_t(k), ns.end());
    return ns[k] / 1e6;
}

void printRow(const ReplayRow& r) {
    const double s = r.seconds > 0 ? r.seconds : 1e-9;
    const std::string check = r.problem.empty() ? "verified" : "FAILED: " + r.problem;
    std::printf("%-8s %6d %9.1f %10.3f %10.3f %9.1f %11.0f %9.0f  %s\n",
                r.slot ? "slot" : "classic", r.passes, double(r.stats.frameNs.size()) / s,
                percentileMs(r.stats.frameNs, 0.50), percentileMs(r.stats.frameNs, 0.99),
                double(r.bytes) / (1 << 20) / s, double(r.stats.commands) / s,
                double(r.stats.roundTrips) / s, check.c_str());
    std::fflush(stdout);
}

}  // namespace

int runReplay(const ReplayOptions& o) {
    const std::string& path = o.file;
    glstream::Stream s;
    std::string error;
    if (!glstream::loadStream(path, s, error)) return fail("%s", error.c_str());
    const streamclient::SlotPipePolicy policy;
    if (!policy.ok()) return fail("cannot write the temporary policy file for the slot pipe");
    hostsim::useSlotHost();
    LibraryLog log;
    if (!log.open()) return fail("cannot open a temporary file for the library's log");
    std::printf(
        "druipc replay: %s: %u frames, %u commands (%u round trips), %.1f MiB; "
        "device request cost: %s\n",
        path.c_str(), s.frames, s.commands, s.roundTrips, double(s.commandBytes) / (1 << 20),
        hostsim::requestCostName().c_str());
    std::printf("%-8s %6s %9s %10s %10s %9s %11s %9s  %s\n", "pipe", "passes", "frames/s",
                "frame p50ms", "p99ms", "MiB/s", "commands/s", "rtrips/s", "check");
    bool allVerified = true;
    for (Pipe p : o.pipes) {
        ReplayRow r = Replay(s, p == Pipe::Slot, o.seconds).go();
        printRow(r);
        allVerified = allVerified && r.problem.empty();
    }
    if (!allVerified) log.keep();
    return allVerified ? 0 : 1;
}

}  // namespace druipc
