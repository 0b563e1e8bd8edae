// SPDX-License-Identifier: Apache-2.0
// druipc replay: plays recorded applications' stream files, each in turn,
// over the slot pipe and the classic pipe in interleaved pairs (slot, classic, slot,
// classic, ...) against the user-space device and its host peer, the guest
// on one CPU and the host on another when asked, and prints a row per run,
// a row per pipe and the slot/classic frame-rate ratio over the pairs, with
// the guest's own limit per frame measured between the pairs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "DruLogger.h"
#include "common/cpu_time.h"
#include "common/median.h"
#include "hostsim/hostsim.h"
#include "hostsim/slot_host.h"
#include "streamclient/device_peer.h"
#include "streamclient/host_cpu.h"
#include "tools/cpupair/ping_pong.h"
#include "tools/druipc/cpu_pair.h"
#include "tools/druipc/druipc.h"
#include "tools/druipc/json_writer.h"
#include "tools/druipc/options.h"
#include "tools/druipc/png_file.h"
#include "tools/druipc/render_host.h"
#include "tools/druipc/run_env.h"
#include "tools/glstream/glstream.h"
#include "tools/glstream/guest_limit.h"
#include "tools/glstream/player.h"

namespace druipc {
namespace {

// A file, read and checked before anything is played.
struct StreamFile {
    std::string path;
    glstream::Stream s;
};

struct ReplayRow {
    const StreamFile* file = nullptr;
    Pipe pipe = Pipe::Classic;
    int pair = 0;  // from 1
    double seconds = 0;
    int passes = 0;
    uint64_t bytes = 0;         // command and reply bytes
    uint64_t commandBytes = 0;  // what the guest wrote, framing included
    uint64_t guestCpuNs = 0;
    uint64_t hostCpuNs = 0;
    streamclient::DeviceRequests requests;
    glstream::PlayStats stats;
    std::vector<glstream::PlayStats> sections;
    bool rendered = false;
    glstream::RenderCheck render;  // with a host that renders
    std::string problem;
    // Every byte arrived; with a renderer, every frame and answer agreed.
    bool verified() const {
        return problem.empty() &&
               (!rendered || (render.differences.empty() && render.identical == render.frames));
    }
};

// Connects the shared stream client, plays the stream through it, then
// ends the stream and compares the host peer's view with the client's.
class Replay {
public:
    Replay(const StreamFile& f, Pipe pipe, int pair, const ReplayOptions& o) : s_(f.s), o_(o) {
        row_.file = &f;
        row_.pipe = pipe;
        row_.pair = pair;
        row_.rendered = o.render;
    }

    ReplayRow go() {
        const bool slot = row_.pipe == Pipe::Slot;
        streamclient::prepareDevice(slot);
        streamclient::Client client;
        // The host starts inside connect and keeps the CPU it started on.
        common::pinThisThread(o_.cpus.host);
        const bool connected = client.connect(slot);
        common::pinThisThread(o_.cpus.guest);
        if (!connected) return failed(client.problem());
        glstream::ClientTransport t(client);
        glstream::Player player(s_, t, o_.render ? &row_.render : nullptr, frameSink());
        player.paceFrames(o_.fps ? uint64_t(1e9 / o_.fps) : 0);
        const streamclient::HostCpu host;
        const uint64_t guest0 = common::threadCpuNs();
        const streamclient::DeviceRequests requests0 = streamclient::DeviceRequests::now();
        // Whole passes, one after another, until the time is up.
        const auto t0 = std::chrono::steady_clock::now();
        bool played = true;
        do {
            played = player.play();
            row_.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            ++row_.passes;
        } while (played && !o_.render && row_.seconds < o_.seconds);
        row_.guestCpuNs = common::threadCpuNs() - guest0;
        row_.hostCpuNs = host.hostNs(row_.guestCpuNs);
        row_.requests = streamclient::DeviceRequests::now().since(requests0);
        row_.stats = player.stats();
        row_.sections = player.sectionStats();
        row_.commandBytes = client.bytes();
        row_.bytes = client.bytes() + row_.stats.replyBytes;
        if (!played) return failed(player.problem());
        // A renderer answers GL, not the host peer's count of the stream.
        if (!o_.render && !streamclient::finish(client)) return failed(client.problem());
        return row_;
    }

private:
    // With a folder for the frames: each as <file>-<pipe>-<frame>-<call>.png
    // there, the frame's number in the file from 1 (a file's sections may
    // share call numbers).
    glstream::FrameSink frameSink() {
        if (o_.frameDir.empty()) return {};
        std::string stem = row_.file->path.substr(row_.file->path.find_last_of('/') + 1);
        stem = stem.substr(0, stem.rfind(".dgls"));
        const std::string prefix = o_.frameDir + "/" + stem + "-" + pipeName(row_.pipe) + "-";
        return [this, prefix, frame = 0](const glstream::FrameRef& f,
                                         const unsigned char* rgb) mutable {
            char number[16];
            std::snprintf(number, sizeof number, "%03d-", ++frame);
            const std::string path = prefix + number + std::to_string(f.call) + ".png";
            if (!writePng(path, f.width, f.height, rgb))
                row_.render.differences.push_back(path + ": cannot write the frame");
        };
    }

    // Keeps whatever row_ holds so far: all zeros when connect failed, the measured figures later
    // on.
    ReplayRow failed(const std::string& why) {
        row_.problem = why;
        return row_;
    }

    const glstream::Stream& s_;
    const ReplayOptions& o_;
    ReplayRow row_;
};

// The guest's own limit, measured between the pairs, so in the same moment
// as they.
glstream::GuestLimit measureLimit(const CpuPair& cpus, uint64_t bytesPerPass) {
    // bytesPerPass is what one pass writes, not the whole run, so that the limit doesn't grow with
    // the number of passes.
    return {glstream::memcpyNs(bytesPerPass), pingPongNs(cpus)};
}

// A pipe's runs together: frames/s as the median over its runs, frame
// times over all its frames, CPU time over all its frames.
struct PipeSummary {
    Pipe pipe = Pipe::Classic;
    std::vector<double> framesPerS;
    common::LatencyHistogram frameTimes;
    uint64_t frames = 0;
    uint64_t guestCpuNs = 0;
    uint64_t hostCpuNs = 0;
    uint64_t drawn = 0, identical = 0;  // frames, with a host that renders
    streamclient::DeviceRequests requests;
    double medianFramesPerS() const;
    double perFrame(uint64_t n) const { return frames ? double(n) / double(frames) : 0; }
    double guestUsPerFrame() const {
        return frames ? double(guestCpuNs) / 1e3 / double(frames) : 0;
    }
    double hostUsPerFrame() const { return frames ? double(hostCpuNs) / 1e3 / double(frames) : 0; }
};

double PipeSummary::medianFramesPerS() const {
    return common::median(framesPerS);
}

// The tiny divisor covers a run that never got to play: its 0 frames over 1e-9 s give 0, not NaN.
double framesPerS(const ReplayRow& r) {
    return double(r.stats.frameTimes.count()) / (r.seconds > 0 ? r.seconds : 1e-9);
}

double perFrameUs(uint64_t ns, const ReplayRow& r) {
    const uint64_t frames = r.stats.frameTimes.count();
    return frames ? double(ns) / 1e3 / double(frames) : 0;
}

// The slot/classic frames/s ratio of each pair: median, lowest, highest.
struct Ratio {
    std::vector<double> pairs;
    double med() const { return common::median(pairs); }
    double low() const { return pairs.empty() ? 0 : *std::min_element(pairs.begin(), pairs.end()); }
    double high() const {
        return pairs.empty() ? 0 : *std::max_element(pairs.begin(), pairs.end());
    }
};

// Everything a file's pairs gave.
struct FileResult {
    std::vector<ReplayRow> rows;
    std::vector<PipeSummary> pipes;
    Ratio ratio;
    // Set by playPairs before anything else is filled in; the per-frame methods below dereference
    // it without a test.
    const glstream::Stream* s = nullptr;
    glstream::GuestLimit limit;  // median of the pairs' measures
    // The limit of each frame of a pass, from its own bytes and round trips,
    // sorted: how far a pass's frames lie apart before any pipe carries them.
    std::vector<double> frameLimitsUs;
    double roundTripsPerFrame = 0;
    bool verified = true;

    double memcpyUsPerFrame() const { return glstream::memcpyUsPerFrame(*s, limit); }
    // The frames' limits at rank floor(q n), as the frame times' percentiles.
    double frameLimitUs(double q) const {
        // Relies on frameLimitsUs being sorted. With 150 frames, p99 is rank 148.5, cut to index
        // 148; the min keeps a q of 1 on the last frame.
        const size_t n = frameLimitsUs.size();
        if (n == 0) return 0;
        return frameLimitsUs[std::min(n - 1, size_t(q * double(n)))];
    }
    double limitUsPerFrame() const { return glstream::limitUsPerFrame(*s, limit); }
    // Null when that pipe wasn't played. The pointer leads into pipes, so it doesn't survive
    // adding another pipe.
    const PipeSummary* pipe(Pipe p) const {
        for (const PipeSummary& s : pipes)
            if (s.pipe == p) return &s;
        return nullptr;
    }
};

std::string cpusName(const CpuPair& c) {
    if (!c.pinned()) return "not pinned";
    return "guest on " + std::to_string(c.guest) + ", host on " + std::to_string(c.host);
}

std::string paceName(const ReplayOptions& o) {
    if (o.fps == 0) return "frames back to back";
    return "a frame started " + std::to_string(o.fps) + " times a second";
}

void printHeader(const std::string& path, const glstream::Stream& s, const ReplayOptions& o) {
    std::printf(
        "druipc replay: %s: %u frames, %u commands (%u round trips), %.1f MiB; "
        "device request cost: %s; cpus: %s; %d pair%s; %s\n",
        path.c_str(), s.frames, s.commands, s.roundTrips, double(s.commandBytes) / (1 << 20),
        hostsim::requestCostName().c_str(), cpusName(o.cpus).c_str(), o.pairs,
        o.pairs == 1 ? "" : "s", paceName(o).c_str());
    std::printf("%-4s %-8s %6s %9s %9s %9s %8s %13s %12s  %s\n", "pair", "pipe", "passes",
                "frames/s", "p50 us", "p99 us", "MiB/s", "guest us/frm", "host us/frm", "check");
}

// A section's time is its share of the passes' playing time.
double sectionSeconds(const glstream::PlayStats& st) {
    // The floor keeps the rates finite for a section that has no playing time.
    return st.ns > 0 ? double(st.ns) / 1e9 : 1e-9;
}

// CPU time is measured for a whole run and not by section, so those two columns stay blank, and
// the section's label takes the place of the check.
void printSections(const ReplayRow& r) {
    for (size_t i = 0; i < r.sections.size(); ++i) {
        const glstream::PlayStats& st = r.sections[i];
        const double s = sectionSeconds(st);
        std::printf("%-4s %-8s %6s %9.1f %9.1f %9.1f %8.1f %13s %12s  %s\n", "", "section", "",
                    double(st.frameTimes.count()) / s, st.frameTimes.percentile(0.50) / 1e3,
                    st.frameTimes.percentile(0.99) / 1e3, double(st.bytes) / (1 << 20) / s, "", "",
                    r.file->s.labels[i].c_str());
    }
}

// The row's check: every byte arrived, or with a renderer, how many frames
// it drew and how many were apitrace's.
std::string checkOf(const ReplayRow& r) {
    if (!r.problem.empty()) return "FAILED: " + r.problem;
    if (!r.rendered) return "verified";
    return std::string(r.verified() ? "rendered" : "FAILED") + ": " +
           std::to_string(r.render.identical) + " of " + std::to_string(r.render.frames) +
           " frames identical to apitrace's";
}

void printRow(const ReplayRow& r) {
    const std::string check = checkOf(r);
    const double s = r.seconds > 0 ? r.seconds : 1e-9;
    std::printf("%-4d %-8s %6d %9.1f %9.1f %9.1f %8.1f %13.2f %12.2f  %s\n", r.pair,
                pipeName(r.pipe), r.passes, framesPerS(r),
                r.stats.frameTimes.percentile(0.50) / 1e3,
                r.stats.frameTimes.percentile(0.99) / 1e3, double(r.bytes) / (1 << 20) / s,
                perFrameUs(r.guestCpuNs, r), perFrameUs(r.hostCpuNs, r), check.c_str());
    for (const std::string& d : r.render.differences)
        std::printf("     difference: %s\n", d.c_str());
    printSections(r);
    std::fflush(stdout);
}

void printSummary(const FileResult& f, bool paced) {
    std::printf("%-13s %6s %9s %9s %9s %8s %13s %12s\n", "all pairs", "", "frames/s", "p50 us",
                "p99 us", "", "guest us/frm", "host us/frm");
    for (const PipeSummary& p : f.pipes)
        std::printf("%-13s %6s %9.1f %9.1f %9.1f %8s %13.2f %12.2f\n", pipeName(p.pipe), "",
                    p.medianFramesPerS(), p.frameTimes.percentile(0.50) / 1e3,
                    p.frameTimes.percentile(0.99) / 1e3, "", p.guestUsPerFrame(),
                    p.hostUsPerFrame());
    for (const PipeSummary& p : f.pipes) {
        if (f.rows.front().rendered)
            std::printf("%s: frames drawn %llu, identical to apitrace's %llu\n", pipeName(p.pipe),
                        static_cast<unsigned long long>(p.drawn),
                        static_cast<unsigned long long>(p.identical));
        std::printf("%s: %.2f device requests per frame, %.2f of them KICKs\n", pipeName(p.pipe),
                    p.perFrame(p.requests.all), p.perFrame(p.requests.kicks));
    }
    if (!f.ratio.pairs.empty())
        std::printf("%s: %.2f (pairs %.2f to %.2f)\n",
                    paced ? "classic/slot frame time p50" : "slot/classic frames/s", f.ratio.med(),
                    f.ratio.low(), f.ratio.high());
    std::printf(
        "guest's limit per frame: %.2f us (memcpy of its bytes %.2f us, %.2f round trips at "
        "a ping-pong of %.0f ns)",
        f.limitUsPerFrame(), f.memcpyUsPerFrame(), f.roundTripsPerFrame, f.limit.pingPongNs);
    const PipeSummary* slot = f.pipe(Pipe::Slot);
    if (slot && f.limitUsPerFrame() > 0)
        std::printf("; slot guest CPU per frame %.2f x the limit",
                    slot->guestUsPerFrame() / f.limitUsPerFrame());
    std::printf("\nthe frames' own limits: p50 %.2f us, p99 %.2f us (%.1f x)\n",
                f.frameLimitUs(0.50), f.frameLimitUs(0.99),
                f.frameLimitUs(0.50) > 0 ? f.frameLimitUs(0.99) / f.frameLimitUs(0.50) : 0.0);
    std::fflush(stdout);
}

void jsonSections(JsonWriter& j, const ReplayRow& r) {
    j.beginArray("sections");
    for (size_t i = 0; i < r.sections.size(); ++i) {
        const glstream::PlayStats& st = r.sections[i];
        const double s = sectionSeconds(st);
        j.beginObject();
        j.member("label", r.file->s.labels[i]);
        // The time as measured, possibly 0, while the rates below divide by s with its floor.
        j.member("seconds", double(st.ns) / 1e9);
        j.member("frames", st.frameTimes.count());
        j.member("bytes", st.bytes);
        j.member("commands", st.commands);
        j.member("round_trips", st.roundTrips);
        j.member("frames_per_s", double(st.frameTimes.count()) / s);
        j.member("frame_p50_us", st.frameTimes.percentile(0.50) / 1e3);
        j.member("frame_p99_us", st.frameTimes.percentile(0.99) / 1e3);
        j.member("mib_per_s", double(st.bytes) / (1 << 20) / s);
        j.endObject();
    }
    j.endArray();
}

void jsonRow(JsonWriter& j, const ReplayRow& r) {
    const double s = r.seconds > 0 ? r.seconds : 1e-9;
    j.beginObject();
    j.member("pair", uint64_t(r.pair));
    j.member("pipe", pipeName(r.pipe));
    j.member("passes", uint64_t(r.passes));
    j.member("seconds", r.seconds);
    j.member("frames", r.stats.frameTimes.count());
    j.member("bytes", r.bytes);
    j.member("commands", r.stats.commands);
    j.member("round_trips", r.stats.roundTrips);
    j.member("guest_cpu_ns", r.guestCpuNs);
    j.member("host_cpu_ns", r.hostCpuNs);
    j.member("frames_per_s", framesPerS(r));
    j.member("frame_p50_us", r.stats.frameTimes.percentile(0.50) / 1e3);
    j.member("frame_p99_us", r.stats.frameTimes.percentile(0.99) / 1e3);
    j.member("mib_per_s", double(r.bytes) / (1 << 20) / s);
    j.member("commands_per_s", double(r.stats.commands) / s);
    j.member("round_trips_per_s", double(r.stats.roundTrips) / s);
    j.member("guest_cpu_us_per_frame", perFrameUs(r.guestCpuNs, r));
    j.member("host_cpu_us_per_frame", perFrameUs(r.hostCpuNs, r));
    j.member("verified", r.verified());
    if (r.rendered) {
        j.member("frames_drawn", r.render.frames);
        j.member("frames_identical", r.render.identical);
        j.member("answers", r.render.answers);
        j.member("frame_drawn_p50_us", r.render.drawnTimes.percentile(0.50) / 1e3);
        j.member("frame_drawn_p99_us", r.render.drawnTimes.percentile(0.99) / 1e3);
        j.beginArray("differences");
        for (const std::string& d : r.render.differences)
            j.member(nullptr, d);
        j.endArray();
    }
    j.member("problem", r.problem);
    jsonSections(j, r);
    j.endObject();
}

// A file's members of the document that docs/druipc.md's "druipc --json" describes.
void jsonFile(JsonWriter& j, const std::string& path, const glstream::Stream& s,
              const ReplayOptions& o, const FileResult& f) {
    j.member("file", path);
    j.member("stream_frames", uint64_t(s.frames));
    j.member("stream_commands", uint64_t(s.commands));
    j.member("stream_round_trips", uint64_t(s.roundTrips));
    j.member("stream_command_bytes", uint64_t(s.commandBytes));
    j.member("request_cost", hostsim::requestCostName());
    j.member("cpus", o.cpus.pinned()
                         ? std::to_string(o.cpus.guest) + "," + std::to_string(o.cpus.host)
                         : std::string());
    j.member("pairs", uint64_t(o.pairs));
    j.member("fps", uint64_t(o.fps));
    j.beginArray("runs");
    for (const ReplayRow& r : f.rows)
        jsonRow(j, r);
    j.endArray();
    j.beginArray("pipes");
    for (const PipeSummary& p : f.pipes) {
        j.beginObject();
        j.member("pipe", pipeName(p.pipe));
        j.member("frames_per_s", p.medianFramesPerS());
        j.member("frame_p50_us", p.frameTimes.percentile(0.50) / 1e3);
        j.member("frame_p99_us", p.frameTimes.percentile(0.99) / 1e3);
        j.member("guest_cpu_us_per_frame", p.guestUsPerFrame());
        j.member("host_cpu_us_per_frame", p.hostUsPerFrame());
        j.member("requests_per_frame", p.perFrame(p.requests.all));
        j.member("kicks_per_frame", p.perFrame(p.requests.kicks));
        j.endObject();
    }
    j.endArray();
    if (!f.ratio.pairs.empty()) {
        j.beginObject("slot_classic_ratio");
        j.member("median", f.ratio.med());
        j.member("low", f.ratio.low());
        j.member("high", f.ratio.high());
        j.endObject();
    }
    j.member("ping_pong_ns", f.limit.pingPongNs);
    j.member("memcpy_us_per_frame", f.memcpyUsPerFrame());
    j.member("guest_limit_us_per_frame", f.limitUsPerFrame());
    j.member("frame_limit_p50_us", f.frameLimitUs(0.50));
    j.member("frame_limit_p99_us", f.frameLimitUs(0.99));
    j.member("verified", f.verified);
}

// One file's members at the top, as they always were; several files' each
// in an object of "files".
void printJson(const std::vector<StreamFile>& files, const ReplayOptions& o,
               const std::vector<FileResult>& results) {
    // Its destructor ends the line and flushes, on the early return for a single file as well.
    JsonWriter j(stdout);
    j.beginObject();
    j.member("command", "replay");
    if (files.size() == 1) {
        jsonFile(j, files[0].path, files[0].s, o, results[0]);
        j.endObject();
        return;
    }
    // Over all files, next to the flag that jsonFile writes for each.
    bool verified = true;
    j.beginArray("files");
    for (size_t i = 0; i < files.size(); ++i) {
        j.beginObject();
        jsonFile(j, files[i].path, files[i].s, o, results[i]);
        j.endObject();
        verified = verified && results[i].verified;
    }
    j.endArray();
    j.member("verified", verified);
    j.endObject();
}

void addRun(FileResult& f, const ReplayRow& r) {
    f.rows.push_back(r);
    f.verified = f.verified && r.verified();
    PipeSummary* p = nullptr;
    for (PipeSummary& s : f.pipes)
        if (s.pipe == r.pipe) p = &s;
    if (!p) {
        f.pipes.emplace_back();
        p = &f.pipes.back();
        p->pipe = r.pipe;
    }
    p->framesPerS.push_back(framesPerS(r));
    p->frameTimes.merge(r.stats.frameTimes);
    p->frames += r.stats.frameTimes.count();
    p->guestCpuNs += r.guestCpuNs;
    p->hostCpuNs += r.hostCpuNs;
    p->drawn += r.render.frames;
    p->identical += r.render.identical;
    p->requests.add(r.requests);
}

// How fast a run played: its frames/s back to back; paced, where both
// pipes keep the pace, the inverse of its frame time p50.
double speed(const ReplayRow& r, const ReplayOptions& o) {
    if (o.fps == 0) return framesPerS(r);
    const double p50 = r.stats.frameTimes.percentile(0.50);
    return p50 > 0 ? 1 / p50 : 0;
}

// Slot first in each pair, as the pipes were asked for otherwise; the
// guest's limit measured after each pair, its median kept.
FileResult playPairs(const StreamFile& file, const ReplayOptions& o) {
    const glstream::Stream& s = file.s;
    std::vector<Pipe> order = o.pipes;
    std::sort(order.begin(), order.end(), [](Pipe a, Pipe b) { return a == Pipe::Slot && b != a; });
    FileResult f;
    f.s = &s;
    std::vector<double> pingPongs, memcpys;
    for (int pair = 1; pair <= o.pairs; ++pair) {
        double fps[2] = {0, 0};
        for (Pipe p : order) {
            const ReplayRow r = Replay(file, p, pair, o).go();
            if (!o.json) printRow(r);
            addRun(f, r);
            fps[p == Pipe::Slot] = speed(r, o);
        }
        if (order.size() == 2 && fps[0] > 0) f.ratio.pairs.push_back(fps[1] / fps[0]);
        const ReplayRow& last = f.rows.back();
        const glstream::GuestLimit l =
            measureLimit(o.cpus, last.commandBytes / uint64_t(std::max(last.passes, 1)));
        pingPongs.push_back(l.pingPongNs);
        memcpys.push_back(l.memcpyNsPerPass);
    }
    f.limit = glstream::medianLimit(memcpys, pingPongs);
    f.frameLimitsUs = glstream::frameLimitsUs(s, f.limit);
    std::sort(f.frameLimitsUs.begin(), f.frameLimitsUs.end());
    f.roundTripsPerFrame = s.frames ? double(s.roundTrips) / s.frames : 0;
    return f;
}

// Every file is read and checked before anything is played.
bool loadAll(const std::vector<std::string>& paths, std::vector<StreamFile>& files) {
    // Sized once and filled in place; later results hold pointers to these elements.
    files.resize(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string error;
        files[i].path = paths[i];
        if (!glstream::loadStream(paths[i], files[i].s, error)) {
            // Prints the message only. The status that fail returns is dropped, and runReplay
            // returns 1 itself.
            fail("%s", error.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

// A host renders only what a file of version 3 carries for it; one line
// names the first file that lacks it.
bool renderable(const std::vector<StreamFile>& files) {
    for (const StreamFile& f : files)
        if (f.s.version < glstream::kRenderVersion) {
            fail(
                "%s: stream file version %u, without what a host renders by (contexts, "
                "surfaces, the frames' reference): record it again with scripts/record-trace.sh",
                f.path.c_str(), f.s.version);
            return false;
        }
    return true;
}

int runReplay(const ReplayOptions& o) {
    std::vector<StreamFile> files;
    if (!loadAll(o.files.empty() ? std::vector<std::string>{defaultRecording()} : o.files, files))
        return 1;
    if (o.render && !renderable(files)) return 1;
    RenderHost renderer;
    if (o.render && !renderer.start()) return fail("%s", renderer.problem().c_str());
    const streamclient::SlotPipePolicy policy;
    if (!policy.ok()) return fail("cannot write the temporary policy file for the slot pipe");
    hostsim::useSlotHost();
    LibraryLog log;
    if (!log.open()) return fail("cannot open a temporary file for the library's log");
    std::vector<FileResult> results;
    bool verified = true;
    for (const StreamFile& f : files) {
        if (!o.json) printHeader(f.path, f.s, o);
        results.push_back(playPairs(f, o));
        if (!o.json) printSummary(results.back(), o.fps != 0);
        verified = verified && results.back().verified;
    }
    if (o.json) printJson(files, o, results);
    if (!verified) log.keep();
    return verified ? 0 : 1;
}

}  // namespace druipc
