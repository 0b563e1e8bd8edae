// druipc replay: plays a recorded application's stream file once over each
// pipe against the user-space device and its host peer, and prints one row
// per pipe: frame rate and frame times, bytes, commands and round trips.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "DruLogger.h"
#include "hostsim/hostsim.h"
#include "hostsim/slot_host.h"
#include "tools/druipc/druipc.h"
#include "tools/druipc/json_writer.h"
#include "tools/druipc/options.h"
#include "tools/druipc/run_env.h"
#include "tools/glstream/glstream.h"
#include "tools/glstream/player.h"
#include "tools/streamclient/device_peer.h"

namespace druipc {
namespace {

struct ReplayRow {
    Pipe pipe = Pipe::Classic;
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
    Replay(const glstream::Stream& s, Pipe pipe, double seconds) : s_(s), seconds_(seconds) {
        row_.pipe = pipe;
    }

    ReplayRow go() {
        streamclient::prepareDevice(row_.pipe == Pipe::Slot);
        streamclient::Client client;
        if (!client.connect(row_.pipe == Pipe::Slot)) return failed(client.problem());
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

// The figures of a row, the same for the table and the JSON document.
struct Figures {
    double framesPerS;
    double frameP50Ms;
    double frameP99Ms;
    double mibPerS;
    double commandsPerS;
    double roundTripsPerS;
};

Figures figuresOf(const ReplayRow& r) {
    const double s = r.seconds > 0 ? r.seconds : 1e-9;
    return {double(r.stats.frameTimes.count()) / s,
            r.stats.frameTimes.percentile(0.50) / 1e6,
            r.stats.frameTimes.percentile(0.99) / 1e6,
            double(r.bytes) / (1 << 20) / s,
            double(r.stats.commands) / s,
            double(r.stats.roundTrips) / s};
}

void printHeader(const std::string& path, const glstream::Stream& s) {
    std::printf(
        "druipc replay: %s: %u frames, %u commands (%u round trips), %.1f MiB; "
        "device request cost: %s\n",
        path.c_str(), s.frames, s.commands, s.roundTrips, double(s.commandBytes) / (1 << 20),
        hostsim::requestCostName().c_str());
    std::printf("%-8s %6s %9s %10s %10s %9s %11s %9s  %s\n", "pipe", "passes", "frames/s",
                "frame p50ms", "p99ms", "MiB/s", "commands/s", "rtrips/s", "check");
}

void printRow(const ReplayRow& r) {
    const Figures f = figuresOf(r);
    const std::string check = r.problem.empty() ? "verified" : "FAILED: " + r.problem;
    std::printf("%-8s %6d %9.1f %10.3f %10.3f %9.1f %11.0f %9.0f  %s\n", pipeName(r.pipe), r.passes,
                f.framesPerS, f.frameP50Ms, f.frameP99Ms, f.mibPerS, f.commandsPerS,
                f.roundTripsPerS, check.c_str());
    std::fflush(stdout);
}

// The document that README's "druipc --json" describes.
void printJson(const std::string& path, const glstream::Stream& s,
               const std::vector<ReplayRow>& rows, bool allVerified) {
    JsonWriter j(stdout);
    j.beginObject();
    j.member("command", "replay");
    j.member("file", path);
    j.member("stream_frames", uint64_t(s.frames));
    j.member("stream_commands", uint64_t(s.commands));
    j.member("stream_round_trips", uint64_t(s.roundTrips));
    j.member("stream_command_bytes", uint64_t(s.commandBytes));
    j.member("request_cost", hostsim::requestCostName());
    j.beginArray("runs");
    for (const ReplayRow& r : rows) {
        const Figures f = figuresOf(r);
        j.beginObject();
        j.member("pipe", pipeName(r.pipe));
        j.member("passes", uint64_t(r.passes));
        j.member("seconds", r.seconds);
        j.member("frames", r.stats.frameTimes.count());
        j.member("bytes", r.bytes);
        j.member("commands", r.stats.commands);
        j.member("round_trips", r.stats.roundTrips);
        j.member("frames_per_s", f.framesPerS);
        j.member("frame_p50_ms", f.frameP50Ms);
        j.member("frame_p99_ms", f.frameP99Ms);
        j.member("mib_per_s", f.mibPerS);
        j.member("commands_per_s", f.commandsPerS);
        j.member("round_trips_per_s", f.roundTripsPerS);
        j.member("verified", r.problem.empty());
        j.member("problem", r.problem);
        j.endObject();
    }
    j.endArray();
    j.member("verified", allVerified);
    j.endObject();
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
    if (!o.json) printHeader(path, s);
    bool allVerified = true;
    std::vector<ReplayRow> rows;
    for (Pipe p : o.pipes) {
        rows.push_back(Replay(s, p, o.seconds).go());
        if (!o.json) printRow(rows.back());
        allVerified = allVerified && rows.back().problem.empty();
    }
    if (o.json) printJson(path, s, rows, allVerified);
    if (!allVerified) log.keep();
    return allVerified ? 0 : 1;
}

}  // namespace druipc
