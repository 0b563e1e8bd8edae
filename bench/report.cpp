/*
 * Turns the measured results of one benchmark run, and of further runs loaded beside it, into
 * Markdown text, and stores a run as tab-separated text that can be read back. Figures::add
 * collects each case's Result under its key and keeps the order of first arrival; the tables then
 * look cases up by key through Figures::find and read named counters, where an absent name counts
 * as zero. summaryTables chains the ratio, replay, guest and crew tables into one stream. The
 * tables hold pointers into the caller's Figures, so those must stay alive and unchanged while a
 * table is built. saveFigures and loadFigures must agree on the field order of the header line and
 * of the case lines.
 */
#include "bench/report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bench/interleave.h"
#include "bench/protocol_ring.h"

namespace bench {
namespace {

// Picks which rate of a Result a crew case is judged by: bytes per second for streams, items per
// second for round trips.
enum class Metric { Bytes, Items };

// Each ratio comes from its two cases interleaved in slices (pairs.cpp);
// the BM_pair case's counters carry it.
struct Ratio {
    const char* what;
    // Must equal the key the case was added under; a key that no result carries shows as "not
    // measured".
    const char* key;
    double goal;   // 0: no goal, the figure alone
    bool atLeast;  // goal is a floor (else a ceiling)
};

// The table prints its rows in this order. A goal of 0 leaves the Goal cell empty and adds no met
// or missed mark.
const Ratio kRatios[] = {
    {"pack tight / memcpy, bytes/s", "BM_pair/pack_tight__memcpy", 0.9, true},
    {"slot 4 KiB stream / protocol ring, bytes/s", "BM_pair/slot_4k__protocol_ring", 0.9, true},
    {"slot 32 B stream / protocol ring, commands/s", "BM_pair/slot_32__protocol_ring", 0.5, true},
    {"slot 4 KiB stream / socketpair, bytes/s", "BM_pair/slot_4k__socketpair", 5.0, true},
    {"slot round trip / protocol floor, time", "BM_pair_floor/rt_slot", 1.25, false},
    {"protocol ring round trip / protocol floor, time", "BM_pair_floor/rt_protocol_ring", 0, false},
    {"slot round trip / protocol ring round trip, time", "BM_pair/rt_slot__protocol_ring", 0,
     false},
    {"socketpair round trip / slot round trip, time", "BM_pair/rt_socketpair__slot", 10.0, true},
    {"classic round trip / two bare device requests, time", "BM_pair/rt_classic__device", 1.25,
     false},
    {"host peer checksum / its byte loop, bytes/s", "BM_pair/checksum__byteloop", 0, true},
    {"slot replay / socketpair replay, frames/s", "BM_pair/replay_slot__socketpair", 0, true},
    {"classic replay / socketpair replay, frames/s", "BM_pair/replay_classic__socketpair", 0, true},
    {"slot replay / classic replay, frames/s", "BM_pair_replay/glmark2", 0, true},
};

// A case of the host that reads nothing, its physical limit and the goal
// of their ratio (0: none).
struct GuestRow {
    const char* pipe;
    // The text after the slash is also printed as the command size, so "BM_guest_slot/4096" gives
    // "4096 B".
    const char* key;
    // The case whose bytes per second divide the measured ones. Each row pairs it with a limit of
    // the same command size.
    const char* limit;
    double goal;
};

// At 4096 bytes the slot goal is 0.8: 900 MiB/s against a limit of 1000 gives 0.90 and is met, 700
// gives 0.70 and is missed.
const GuestRow kGuestRows[] = {
    {"slot", "BM_guest_slot/32", "BM_stream_memcpy/32", 0},
    {"slot", "BM_guest_slot/4096", "BM_stream_memcpy/4096", 0.8},
    {"slot", "BM_guest_slot/65536", "BM_stream_memcpy/65536", 0},
    {"slot", "BM_guest_slot/1048576", "BM_stream_memcpy/1048576", 0},
    {"classic", "BM_guest_classic/32", "BM_guest_limit_classic/32", 0},
    {"classic", "BM_guest_classic/4096", "BM_guest_limit_classic/4096", 0},
    {"classic", "BM_guest_classic/65536", "BM_guest_limit_classic/65536", 0.7},
    {"classic", "BM_guest_classic/1048576", "BM_guest_limit_classic/1048576", 0},
};

struct CrewCase {
    const char* what;
    // The connection count is appended at lookup, and "/1" is the base that the scaling of the
    // other sizes is divided by.
    const char* key;  // without "/N"
    Metric metric;
};

const CrewCase kCrewCases[] = {
    {"slot 4 KiB stream", "BM_conns_stream_slot", Metric::Bytes},
    {"classic 4 KiB stream", "BM_conns_stream_classic", Metric::Bytes},
    {"slot round trips", "BM_conns_rt_slot", Metric::Items},
    {"classic round trips", "BM_conns_rt_classic", Metric::Items},
};
// The size 1 has to be among the measured cases, since a run without a nonzero "/1" result gets
// blank cells in every row of that case.
const int kCrewSizes[] = {1, 2, 4, 8};

double value(const Result& r, Metric m) {
    return m == Metric::Bytes ? r.bytesPerSec : r.itemsPerSec;
}

// Formats one double. The format must hold exactly one floating-point conversion, and a literal
// percent sign is written twice. Text beyond 63 bytes is cut off, so longer cells are joined from
// several calls.
std::string fmt(const char* format, double v) {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// A figure in the unit a reader expects of its metric.
std::string show(const Result& r, Metric m) {
    // Bytes are shown in decimal gigabytes here, 2.5e9 as "2.50 GB/s", while the guest and cases
    // tables divide by 1 << 20 for MiB.
    return m == Metric::Bytes ? fmt("%.2f GB/s", r.bytesPerSec / 1e9)
                              : fmt("%.3g/s", r.itemsPerSec);
}

// The runs at the run's own request cost, in column order: the wider word
// size first, then by compiler.
std::vector<const Figures*> columns(const Figures& own, const std::vector<Figures>& sides) {
    std::vector<const Figures*> runs{&own};
    // Runs at another request cost are left out, as their figures would not be comparable column
    // by column; only the replay tables show them.
    for (const Figures& f : sides)
        if (f.requestCost == own.requestCost) runs.push_back(&f);
    // Both keys sort downwards: 64 before 32, and within one word size "gcc" before "clang". The
    // sort is stable, so own, put in first, stays ahead of a side run with the same word size and
    // compiler.
    std::stable_sort(runs.begin(), runs.end(), [](const Figures* a, const Figures* b) {
        return a->bits != b->bits ? a->bits > b->bits : a->compiler > b->compiler;
    });
    return runs;
}

std::string bitsName(const Figures& f) {
    return std::to_string(f.bits) + "-bit " + f.compiler;
}

// Gives an empty cell for a goal of 0; otherwise 0.9 as a floor becomes "≥ 0.90" and 1.25 as a
// ceiling "≤ 1.25".
std::string goalCell(double goal, bool atLeast) {
    return goal == 0 ? "" : fmt(atLeast ? "≥ %.2f" : "≤ %.2f", goal);
}

// Indexed by LatencyClass, so the order here has to follow the values of kSlow and kFast. The
// suffix completes counter names such as "pairs_slow".
const char* const kClassSuffix[kClasses] = {"_slow", "_fast"};

// The latency class the run's pair spent most of its interleaved pairs in:
// every ratio of the run is shown at it, so that runs compare like with like.
LatencyClass runClass(const Figures& f) {
    double pairs[kClasses] = {};
    for (const auto& [key, r] : f.results)
        for (int k = 0; k < kClasses; ++k)
            pairs[k] += r.counter(std::string("pairs") + kClassSuffix[k]);
    return pairs[kFast] > pairs[kSlow] ? kFast : kSlow;
}

// Joins the name and the class suffix: "ratio" with the slow class reads the counter "ratio_slow".
double classCounter(const Result& r, const char* name, int k) {
    return r.counter(name + std::string(kClassSuffix[k]));
}

// "median (lowest-highest) [pairs at ping-pong]" of one class.
std::string classFigure(const Result& r, int k) {
    return fmt("%.2f", classCounter(r, "ratio", k)) +
           fmt(" (%.2f", classCounter(r, "ratio_low", k)) +
           fmt("-%.2f)", classCounter(r, "ratio_high", k)) +
           fmt(" [%.0f", classCounter(r, "pairs", k)) +
           fmt(" at %.0f ns]", classCounter(r, "pp", k));
}

// The ratio at the run's class (at the other when it saw none there), met
// or missed, then the other class's figure when seen, the pairs dropped,
// and the latency change within a kept pair when over a quarter.
std::string ratioCell(const Figures& f, const Ratio& q) {
    const Result* r = f.find(q.key);
    // Covers both a case that is absent from the run and one that kept no pair in either class.
    // After this test at least one class has pairs to show.
    if (!r || r->counter("pairs_slow") + r->counter("pairs_fast") == 0) return "not measured";
    int shown = runClass(f);
    // The run's class may hold no pair of this particular case; the other one then must, given the
    // test above. The two classes are numbered 0 and 1, so 1 - shown swaps them.
    if (classCounter(*r, "pairs", shown) == 0) shown = 1 - shown;
    const int other = 1 - shown;
    const double v = classCounter(*r, "ratio", shown);
    std::string cell = classFigure(*r, shown);
    // The unrounded median is compared, so 0.896 prints as 0.90 and still misses a floor of 0.9.
    // Only the shown class is judged; the other class's figure carries no mark.
    if (q.goal != 0) cell += (q.atLeast ? v >= q.goal : v <= q.goal) ? " met" : " **missed**";
    if (classCounter(*r, "pairs", other) > 0) cell += "; " + classFigure(*r, other);
    if (r->counter("dropped") > 0) cell += fmt("; %.0f dropped", r->counter("dropped"));
    const double change = classCounter(*r, "latency_change", shown);
    // The counter is a fraction: 0.3 is written as "latency moved 30 %", while 0.25 and less stay
    // silent.
    if (change > 0.25) cell += fmt(", latency moved %.0f %%", change * 100);
    return cell;
}

// Writes one row per entry of kRatios and one column per run. The class boundary, pair counts and
// transfer counts in the text come from the constants themselves, so the explanation follows when
// they change.
void ratioTable(std::ostringstream& out, const std::vector<const Figures*>& runs) {
    out << "## Ratios\n\nEach ratio's two cases ran interleaved in slices, with the pair's "
           "ping-pong measured before, between and after them while no peer thread was alive. "
           "A pair of slices is in the slow latency class when those ping-pongs are at least "
        << kClassBoundaryNs
        << " ns, in the fast one when below; a pair that saw the class change is dropped, and "
           "pairs ran until one class had "
        << kSlicePairs << " (at most " << kMaxSlicePairs
        << " pairs). Each cell: the median ratio at the class the run's pair spent most of its "
           "pairs in, (lowest-highest) [pairs at their median ping-pong], then the other class's "
           "figure when seen and the pairs dropped. A protocol floor is "
        << kRoundTripTransfers
        << " one-way cache-line transfers per round trip at half the ping-pong measured "
           "around each slice: seven moves of a line one after the other, a quarter of the "
           "ping-pong each (the guest takes the header to commit the request, the host fetches "
           "it and then the request's line, takes both back for the reply, the guest fetches "
           "the header and the reply's line, then takes the header to reset it); the rest of a "
           "round trip is the two sides' code, which does not shrink with the latency, so a "
           "ratio against the floor is higher in the fast class. The protocol ring makes "
        << kStreamSlotTransfers
        << " per streamed slot (bench/protocol_ring.h counts them).\n\n| Ratio |";
    for (const Figures* f : runs)
        out << " " << bitsName(*f) << " |";
    out << " Goal |\n|---|";
    // One separator for each run and one for the Goal column; the Ratio column's own is already
    // written above.
    for (size_t i = 0; i <= runs.size(); ++i)
        out << "---|";
    out << "\n";
    for (const Ratio& q : kRatios) {
        out << "| " << q.what << " |";
        for (const Figures* f : runs)
            out << " " << ratioCell(*f, q) << " |";
        out << " " << goalCell(q.goal, q.atLeast) << " |\n";
    }
}

// The replay's goals: slot frames/s against classic at the host process's
// own hop and at 10 µs per request, no pair below classic, the slot pipe's
// frame-time spread and its guest CPU against the guest's limit.
constexpr double kReplayOwnHop = 2, kReplayAt10us = 4, kReplayLowest = 1;
constexpr double kReplaySpread = 4, kReplayGuestLimit = 1.5;

// The added cost per device request in ns; 0 for the host process's own hop.
long requestCostNs(const Figures& f) {
    return std::strtol(f.requestCost.c_str(), nullptr, 10);
}

// Goals exist for two costs only: 2 at 0 ns and 4 at 10000 ns. Any other cost returns 0, which
// leaves the ratio unmarked and its Goal cell empty.
double replayRatioGoal(const Figures& f) {
    const long ns = requestCostNs(f);
    return ns == 0 ? kReplayOwnHop : ns == 10000 ? kReplayAt10us : 0;
}

std::string mark(bool met) {
    return met ? " met" : " **missed**";
}

// Every run's replay cases, by word size, compiler, request cost, then
// recording.
struct ReplayCase {
    // Points into the caller's Figures, as does r; only the recording name is a copy.
    const Figures* run;
    std::string recording;
    const Result* r;
};

// Unlike columns, this takes the runs at every request cost, since the cost is a column of the
// replay tables.
std::vector<ReplayCase> replayCases(const Figures& own, const std::vector<Figures>& sides) {
    std::vector<const Figures*> runs{&own};
    for (const Figures& f : sides)
        runs.push_back(&f);
    std::stable_sort(runs.begin(), runs.end(), [](const Figures* a, const Figures* b) {
        if (a->bits != b->bits) return a->bits > b->bits;
        if (a->compiler != b->compiler) return a->compiler > b->compiler;
        // Compares the cost as a number, so that 2000 comes before 10000; as text the order would
        // be reversed. Cases of one run keep the order in which they were added.
        return requestCostNs(*a) < requestCostNs(*b);
    });
    const std::string prefix = "BM_pair_replay/";
    std::vector<ReplayCase> cases;
    for (const Figures* f : runs)
        for (const std::string& key : f->order)
            if (key.compare(0, prefix.size(), prefix) == 0)
                cases.push_back({f, key.substr(prefix.size()), f->find(key)});
    return cases;
}

std::string replayRow(const ReplayCase& c) {
    return "| " + bitsName(*c.run) + " | " + c.run->requestCost + " | " + c.recording + " |";
}

// "median (lowest-highest) [pairs in its class of all run]" of the pairs'
// slot / classic ratios.
std::string replayRatio(const Result& r) {
    const double kept = std::max(r.counter("pairs_slow"), r.counter("pairs_fast"));
    return fmt("%.2f", r.counter("ratio")) + fmt(" (%.2f", r.counter("ratio_low")) +
           fmt("-%.2f)", r.counter("ratio_high")) + fmt(" [%.0f", kept) +
           fmt(" of %.0f]", r.counter("pairs_run"));
}

// Slot against classic: frames/s, the ratio against its goal, the lowest pair.
void replayRateTable(std::ostringstream& out, const std::vector<ReplayCase>& cases) {
    out << "\n## Replay of the recorded applications, slot against classic\n\nEvery stored "
           "recording played through both pipes against the host process (each device request "
           "a hop to it, and the request cost on top), interleaved in slices of whole passes "
           "until "
        << kSlicePairs
        << " pairs lie in one latency class, as for the ratios above, at each device request "
           "cost. Frames/s: the medians of each pipe's slices; slot / classic: the median of "
           "the pairs' ratios at the class with more pairs (lowest-highest) [its pairs of all "
           "run], goal "
        << fmt("≥ %.0f", kReplayOwnHop) << " at the host process's own hop and "
        << fmt("≥ %.0f", kReplayAt10us)
        << " at 10000 ns; lowest pair: the lowest ratio of every pair run, the dropped ones "
           "too, goal ≥ 1: no pair's slot frames/s below classic's.\n\n| Run | Request cost | "
           "Recording | slot frames/s | classic frames/s | slot / classic | Goal | lowest pair "
           "|\n|---|---|---|---|---|---|---|---|\n";
    for (const ReplayCase& c : cases) {
        const Result& r = *c.r;
        const double goal = replayRatioGoal(*c.run);
        out << replayRow(c) << fmt(" %.0f |", r.counter("a_rate"))
            << fmt(" %.0f |", r.counter("b_rate"));
        // A ratio of zero marks a case without a usable figure. The text fills the ratio cell and
        // leaves Goal and lowest pair blank, so the row still has its eight cells.
        if (r.counter("ratio") == 0) {
            out << " not measured | | |\n";
            continue;
        }
        // The median is marked only where the request cost has a goal, whereas the lowest pair is
        // held to 1 at every cost.
        out << " " << replayRatio(r) << (goal == 0 ? "" : mark(r.counter("ratio") >= goal)) << " | "
            << goalCell(goal, true) << " |" << fmt(" %.2f", r.counter("lowest_pair"))
            << mark(r.counter("lowest_pair") >= kReplayLowest) << " |\n";
    }
}

// Each pipe's frame times and CPU against the guest's own limit.
void replayLimitTable(std::ostringstream& out, const std::vector<ReplayCase>& cases) {
    out << "\nEach pipe's frame times over every frame of its slices, and the guest's own "
           "limit per frame measured in the same run: the memcpy of the frame's bytes into a "
           "ring of slots on the guest's CPU (after each slice) plus its round trips at the "
           "pair's ping-pong (between the slices). p99 / p50: of the frame times, goal "
        << fmt("≤ %.0f", kReplaySpread)
        << " on the slot pipe; limit p99 / p50: of the frames' own limits, the spread the "
           "recording sets; frame / limit p99 / p50: of each frame's time over its own limit, "
           "the spread the transport adds. Guest and host µs/frame: the guest thread's and the "
           "whole host process's CPU time; guest / limit: goal "
        << fmt("≤ %.1f", kReplayGuestLimit)
        << " on the slot pipe.\n\n| Run | Request cost | Recording | Pipe | p50 µs | p99 µs | "
           "p99 / p50 | limit p99 / p50 | frame / limit p99 / p50 | guest µs/frame | limit "
           "µs/frame | guest / limit | host µs/frame |\n|---|---|---|---|---|---|---|---|---|---|"
           "---|---|---|\n";
    for (const ReplayCase& c : cases) {
        const Result& r = *c.r;
        const double limit = r.counter("limit_us_frame");
        // The slot pipe's counters start with "a_" and the classic pipe's with "b_", the same
        // sides that replayRateTable reads as a_rate and b_rate.
        for (const auto& [pipe, side] : {std::pair{"slot", "a_"}, std::pair{"classic", "b_"}}) {
            // Reads a counter of the current pipe: of("p50_us") looks up "a_p50_us" for slot.
            // Counters both pipes share, such as limit_us_frame, are read from r directly.
            const auto of = [&r, side = std::string(side)](const char* name) {
                return r.counter(side + name);
            };
            const bool slot = std::string(pipe) == "slot";
            // With p50 at 200 µs and p99 at 700 µs the spread is 3.50, within the goal of 4. The
            // test for zero avoids a division by an absent counter.
            const double spread = of("p50_us") > 0 ? of("p99_us") / of("p50_us") : 0;
            const double overLimit = limit > 0 ? of("guest_us_frame") / limit : 0;
            out << replayRow(c) << " " << pipe << " |" << fmt(" %.1f |", of("p50_us"))
                << fmt(" %.1f |", of("p99_us")) << fmt(" %.2f", spread)
                << (slot ? mark(spread <= kReplaySpread) : "") << " |"
                << fmt(" %.1f |", r.counter("limit_spread"))
                << fmt(" %.2f |", of("over_limit_spread")) << fmt(" %.2f |", of("guest_us_frame"))
                << fmt(" %.2f |", limit) << fmt(" %.2f", overLimit)
                << (slot ? mark(overLimit <= kReplayGuestLimit) : "") << " |"
                << fmt(" %.2f |", of("host_us_frame")) << "\n";
        }
    }
}

void replayTable(std::ostringstream& out, const Figures& own, const std::vector<Figures>& sides) {
    const std::vector<ReplayCase> cases = replayCases(own, sides);
    replayRateTable(out, cases);
    replayLimitTable(out, cases);
}

void guestTable(std::ostringstream& out, const std::vector<const Figures*>& runs) {
    out << "\n## The guest's own cost (the host reads nothing)\n\nThroughput, the guest "
           "thread's CPU time per MiB, and the ratio against the guest's limit: for the slot "
           "pipe memcpy of the same commands into a buffer the size of the ring on the guest's "
           "CPU, for the classic pipe the same memcpy into the staging window plus one bare "
           "SEND per full window.\n\n| Pipe | Command |";
    for (const Figures* f : runs)
        out << " " << bitsName(*f) << " MiB/s | CPU ns/MiB | limit MiB/s | / limit |";
    out << " Goal |\n|---|---|";
    // Four columns for each run plus the Goal column; the two leading columns have their
    // separators above. A change to the cells of a run has to change this count and the blank
    // cells below as well.
    for (size_t i = 0; i < runs.size() * 4 + 1; ++i)
        out << "---|";
    out << "\n";
    for (const GuestRow& g : kGuestRows) {
        out << "| " << g.pipe << " | "
            << std::string(g.key).substr(std::string(g.key).find('/') + 1) << " B |";
        for (const Figures* f : runs) {
            const Result* r = f->find(g.key);
            const Result* l = f->find(g.limit);
            // Needs both the case and its limit with a nonzero rate, since each rate ends up in a
            // divisor further down. The four blank cells keep later columns in place.
            if (!r || !l || l->bytesPerSec == 0 || r->bytesPerSec == 0) {
                out << " | | | |";
                continue;
            }
            // MiB moved in one iteration, from the rate and the time. At 1024 MiB/s and 1,000,000
            // ns per iteration it is 1.024 MiB; 512,000 ns of CPU time per iteration then make
            // 500,000 ns/MiB.
            const double mibPerIter = r->bytesPerSec * r->nsPerIter * 1e-9 / (1 << 20);
            const double ratio = r->bytesPerSec / l->bytesPerSec;
            out << fmt(" %.0f |", r->bytesPerSec / (1 << 20))
                << fmt(" %.0f |", r->cpuNsPerIter / mibPerIter)
                << fmt(" %.0f |", l->bytesPerSec / (1 << 20)) << fmt(" %.2f", ratio)
                << (g.goal == 0       ? ""
                    : ratio >= g.goal ? " met"
                                      : " **missed**")
                << " |";
        }
        out << " " << goalCell(g.goal, true) << " |\n";
    }
}

void crewTable(std::ostringstream& out, const std::vector<const Figures*>& runs) {
    out << "\n## Many connections\n\nAggregate throughput (4 KiB commands) and round trips "
           "(64 B each way) of N connections at once, each with its own guest thread and host "
           "thread on a CPU pair of its own while there are enough. Scaling: the aggregate "
           "against one connection, goal 0.8 x N up to the pairs available. Efficiency: each "
           "member's rate in a round of the crew against its own connection working alone in "
           "the round just after it, while the others wait (each member in turn, so both lie "
           "in one moment): each member's median, then the lowest member and the median, goal "
           "0.9 up to the pairs available.\n\n| Case | "
           "N |";
    for (const Figures* f : runs)
        out << " " << bitsName(*f) << " aggregate | scaling | efficiency lowest / median | pairs |";
    out << " Goal |\n|---|---|";
    for (size_t i = 0; i < runs.size() * 4 + 1; ++i)
        out << "---|";
    out << "\n";
    for (const CrewCase& c : kCrewCases) {
        for (int n : kCrewSizes) {
            const std::string key = std::string(c.key) + "/" + std::to_string(n);
            // The Goal cell is shared by all runs of the row, so this shrinks to the smallest
            // number of CPU pairs seen among them. Runs without a result leave it alone.
            double goalN = n;
            out << "| " << c.what << " | " << n << " |";
            for (const Figures* f : runs) {
                const Result* r = f->find(key);
                // In the row for one connection this is the same result as r, so its scaling is
                // 1.00.
                const Result* one = f->find(std::string(c.key) + "/1");
                if (!r || !one || value(*one, c.metric) == 0) {
                    out << " | | | |";
                    continue;
                }
                goalN = std::min<double>(goalN, r->pairs);
                const double scale = value(*r, c.metric) / value(*one, c.metric);
                // Each run is judged by its own pair count, not by goalN: 8 connections on 4 pairs
                // need a scaling of 0.8 x 4 = 3.2, on 8 pairs 6.4.
                const bool met = scale >= 0.8 * std::min<double>(n, r->pairs);
                const double low = r->counter("efficiency_min");
                // With more connections than CPU pairs the members have to share CPUs, so the
                // efficiency is printed but not judged.
                const bool efficient = n > r->pairs || low >= 0.9;
                out << " " << show(*r, c.metric) << " |" << fmt(" %.2f", scale)
                    << (met ? "" : " **short**") << " |" << fmt(" %.2f", low)
                    << fmt(" / %.2f", r->counter("efficiency_median"))
                    << (efficient ? "" : " **short**") << " |" << fmt(" %.0f |", r->pairs);
            }
            // For 8 connections and a smallest pair count of 4 this gives "≥ 3.2" without the
            // efficiency goal, which is added only while N fits the pairs.
            out << fmt(" ≥ %.1f", 0.8 * goalN) << (n <= goalN ? ", ≥ 0.90" : "") << " |\n";
        }
    }
}

}  // namespace

// An absent counter reads as zero, and the tables rely on this to leave out or blank what a case
// did not measure. A caller can't tell it from a stored zero.
double Result::counter(const std::string& name) const {
    auto it = counters.find(name);
    return it == counters.end() ? 0.0 : it->second;
}

// Returns null for an unknown key; otherwise a pointer into results, not a copy.
const Result* Figures::find(const std::string& key) const {
    auto it = results.find(key);
    return it == results.end() ? nullptr : &it->second;
}

// Adding a key again replaces its result but keeps its first place in order, so order holds each
// key once. Both containers must be changed together, since saving looks up every key of order in
// results.
void Figures::add(const std::string& key, const Result& r) {
    if (results.find(key) == results.end()) order.push_back(key);
    results[key] = r;
}

namespace {

// "name=value,name=value", or "-" for none.
std::string countersText(const std::map<std::string, double>& counters) {
    std::ostringstream out;
    for (const auto& [name, v] : counters)
        out << (out.tellp() > 0 ? "," : "") << name << "=" << v;
    return counters.empty() ? "-" : out.str();
}

// The whole of text as a number.
bool number(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0';
}

// Skips items without an equals sign or with a value that isn't a number. The "-" written for an
// empty map is such an item, so it reads back as no counters.
std::map<std::string, double> parseCounters(const std::string& text) {
    std::map<std::string, double> counters;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const size_t eq = item.find('=');
        double v = 0;
        if (eq != std::string::npos && number(item.substr(eq + 1), v))
            counters[item.substr(0, eq)] = v;
    }
    return counters;
}

// Empty fields between tabs are kept, but one after the last tab is dropped: "a\t\tb" gives three
// fields, "a\t" only one.
std::vector<std::string> tabFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

}  // namespace

// The first line describes the run and each further line one case, in the order of adding, which
// loading restores. The label comes last because it may be empty.
bool saveFigures(const Figures& f, const std::string& path) {
    std::ofstream out(path);
    out << "bits\t" << f.bits << "\t" << f.cpus.guest << "\t" << f.cpus.host << "\t"
        << f.pingPong.low << "\t" << f.pingPong.high << "\t" << f.compiler << "\t" << f.requestCost
        << "\t" << f.loadStart << "\t" << f.loadEnd << "\n";
    for (const std::string& key : f.order) {
        const Result& r = f.results.at(key);
        out << key << "\t" << r.bytesPerSec << "\t" << r.itemsPerSec << "\t" << r.nsPerIter << "\t"
            << r.cpuNsPerIter << "\t" << r.pairs << "\t" << countersText(r.counters) << "\t"
            << r.label << "\n";
    }
    return bool(out);
}

// Returns false for a file that can't be read or a line that doesn't parse. By then f may already
// hold the header values and the earlier cases, so a caller should use it only after true. Cases
// are added to what f already contains.
bool loadFigures(const std::string& path, Figures& f) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return false;
    const std::vector<std::string> head = tabFields(line);
    double bits = 0, guest = 0, host = 0;
    // Expects the ten header fields that saveFigures writes, starting with the word "bits". The
    // compiler and the request cost, fields 6 and 7, are taken as text without a check.
    if (head.size() != 10 || head[0] != "bits" || !number(head[1], bits) ||
        !number(head[2], guest) || !number(head[3], host) || !number(head[4], f.pingPong.low) ||
        !number(head[5], f.pingPong.high) || !number(head[8], f.loadStart) ||
        !number(head[9], f.loadEnd))
        return false;
    f.bits = int(bits);
    f.cpus = {int(guest), int(host)};
    f.compiler = head[6];
    f.requestCost = head[7];
    while (std::getline(in, line)) {
        const std::vector<std::string> v = tabFields(line);
        Result r;
        // Seven fields are enough, because an empty label leaves nothing after the last tab and
        // tabFields then returns no eighth field.
        if (v.size() < 7 || !number(v[1], r.bytesPerSec) || !number(v[2], r.itemsPerSec) ||
            !number(v[3], r.nsPerIter) || !number(v[4], r.cpuNsPerIter) || !number(v[5], r.pairs))
            return false;
        r.counters = parseCounters(v[6]);
        if (v.size() > 7) r.label = v[7];
        f.add(v[0], r);
    }
    return true;
}

// The ratio, guest and crew tables share the columns at own's request cost. The replay tables get
// all the runs instead and select and sort their own rows.
std::string summaryTables(const Figures& own, const std::vector<Figures>& sides) {
    const std::vector<const Figures*> runs = columns(own, sides);
    std::ostringstream out;
    ratioTable(out, runs);
    replayTable(out, own, sides);
    guestTable(out, runs);
    crewTable(out, runs);
    return out.str();
}

std::string casesTable(const Figures& own, const std::vector<Figures>& sides) {
    const std::vector<const Figures*> runs = columns(own, sides);
    std::ostringstream out;
    out << "## Cases\n\n| Case |";
    for (const Figures* f : runs)
        out << " " << bitsName(*f) << " ns per iteration | MiB/s | items/s | label |";
    out << "\n|---|";
    for (size_t i = 0; i < runs.size() * 4; ++i)
        out << "---|";
    out << "\n";
    // The rows are the cases of the run in the first column, which after sorting may be a side run
    // instead of own. A run that lacks one of these cases gets four blank cells.
    for (const std::string& key : runs[0]->order) {
        out << "| " << key << " |";
        for (const Figures* f : runs) {
            const Result* r = f->find(key);
            if (!r) {
                out << " | | | |";
                continue;
            }
            out << fmt(" %.1f |", r->nsPerIter) << fmt(" %.1f |", r->bytesPerSec / (1 << 20))
                << fmt(" %.3g |", r->itemsPerSec) << " " << r->label << " |";
        }
        out << "\n";
    }
    return out.str();
}

// Describes the conditions behind the figures, with one list item for each run that the tables
// show as a column, in the same order.
std::string runNotes(const Figures& own, const std::vector<Figures>& sides) {
    std::ostringstream out;
    out << "Two-thread cases on CPUs " << own.cpus.guest << " (guest) and " << own.cpus.host
        << " (host); device request cost: " << own.requestCost
        << ". Each two-thread case's label gives the pair's ping-pong measured just after it, "
           "once its peer threads have ended; figures are the medians of the repetitions.\n";
    for (const Figures* f : columns(own, sides)) {
        out << "\n- " << bitsName(*f) << " run, CPUs " << f->cpus.guest << "," << f->cpus.host
            << ": ping-pong " << fmt("%.0f", f->pingPong.low) << " to "
            << fmt("%.0f ns", f->pingPong.high) << "; load average " << fmt("%.1f", f->loadStart)
            << " as it began, " << fmt("%.1f", f->loadEnd) << " as it ended";
        // Decides between a warning and the word "steady", so a reader knows whether two-thread
        // figures taken at different times in the run can be compared directly.
        if (f->pingPong.moved())
            out << "; the pair's latency moved during the run, so compare a two-thread result "
                   "with the ping-pong in its own label, and take ratios from the interleaved "
                   "table";
        else
            out << ", steady";
        out << ".";
    }
    out << "\n";
    return out.str();
}

}  // namespace bench
