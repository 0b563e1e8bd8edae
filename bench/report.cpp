#include "bench/report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace bench {
namespace {

enum class Metric { Bytes, Items, Time };

struct Ratio {
    const char* what;
    const char* num;
    const char* den;
    Metric metric;
    double goal;   // 0: no goal, the figure alone
    bool atLeast;  // goal is a floor (else a ceiling)
};

// Throughputs divide library by anchor; times divide as written.
const Ratio kRatios[] = {
    {"pack tight / memcpy, bytes/s", "BM_glUtilsPackPointerData_tight", "BM_memcpy_pack",
     Metric::Bytes, 0.9, true},
    {"slot 4 KiB stream / minimal ring, bytes/s", "BM_stream_slot/4096", "BM_stream_ring/4096",
     Metric::Bytes, 0.8, true},
    {"slot 4 KiB stream / socketpair, bytes/s", "BM_stream_slot/4096", "BM_stream_socketpair/4096",
     Metric::Bytes, 5.0, true},
    {"slot 32 B / minimal ring, commands/s", "BM_stream_slot/32", "BM_stream_ring/32",
     Metric::Items, 0.5, true},
    {"slot round trip / ping-pong floor, time", "BM_rt_slot", "BM_rt_pingpong", Metric::Time, 4.0,
     false},
    {"socketpair round trip / slot round trip, time", "BM_rt_socketpair", "BM_rt_slot",
     Metric::Time, 10.0, true},
    {"classic round trip / two bare device requests, time", "BM_rt_classic", "BM_rt_device",
     Metric::Time, 1.25, false},
    {"host peer checksum / its byte loop, bytes/s", "BM_checksum", "BM_checksum_byteloop",
     Metric::Bytes, 0, true},
    {"slot replay / socketpair replay, frames/s", "BM_replay_slot", "BM_replay_socketpair",
     Metric::Items, 0, true},
    {"classic replay / socketpair replay, frames/s", "BM_replay_classic", "BM_replay_socketpair",
     Metric::Items, 0, true},
};

// Figures compared across word sizes: the cost of each at 32 bits against
// 64 bits.
struct Compared {
    const char* what;
    const char* key;
    Metric metric;
};

const Compared kCompared[] = {
    {"slot round trip (64 B each way)", "BM_rt_slot", Metric::Time},
    {"classic round trip", "BM_rt_classic", Metric::Time},
    {"two bare device requests", "BM_rt_device", Metric::Time},
    {"cache-line ping-pong", "BM_rt_pingpong", Metric::Time},
    {"slot 4 KiB stream", "BM_stream_slot/4096", Metric::Bytes},
    {"classic 64 KiB stream", "BM_stream_classic/65536", Metric::Bytes},
    {"slot 4 KiB, host reads nothing", "BM_guest_slot/4096", Metric::Bytes},
    {"classic 64 KiB, host reads nothing", "BM_guest_classic/65536", Metric::Bytes},
    {"host peer's checksum alone", "BM_checksum", Metric::Bytes},
    {"`hstAlloc` fits", "BM_hstAlloc_fits", Metric::Time},
    {"`hppAlloc` fits", "BM_hppAlloc_fits", Metric::Time},
};

// A case of the host that reads nothing, its physical limit and the goal
// of their ratio (0: none).
struct GuestRow {
    const char* pipe;
    const char* key;
    const char* limit;
    double goal;
};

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
    const char* key;  // without "/N"
    Metric metric;
};

const CrewCase kCrewCases[] = {
    {"slot 4 KiB stream", "BM_conns_stream_slot", Metric::Bytes},
    {"classic 4 KiB stream", "BM_conns_stream_classic", Metric::Bytes},
    {"slot round trips", "BM_conns_rt_slot", Metric::Items},
    {"classic round trips", "BM_conns_rt_classic", Metric::Items},
};
const int kCrewSizes[] = {1, 2, 4, 8};

double value(const Result& r, Metric m) {
    return m == Metric::Bytes ? r.bytesPerSec : m == Metric::Items ? r.itemsPerSec : r.nsPerIter;
}

std::string fmt(const char* format, double v) {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// A figure in the unit a reader expects of its metric.
std::string show(const Result& r, Metric m) {
    if (m == Metric::Bytes) return fmt("%.2f GB/s", r.bytesPerSec / 1e9);
    if (m == Metric::Items) return fmt("%.3g/s", r.itemsPerSec);
    return r.nsPerIter < 100 ? fmt("%.1f ns", r.nsPerIter) : fmt("%.0f ns", r.nsPerIter);
}

// The runs in column order: the wider word size first.
std::vector<const Figures*> columns(const Figures& own, const Figures* side) {
    std::vector<const Figures*> runs{&own};
    if (side) runs.push_back(side);
    std::stable_sort(runs.begin(), runs.end(),
                     [](const Figures* a, const Figures* b) { return a->bits > b->bits; });
    return runs;
}

std::string bitsName(const Figures& f) {
    return std::to_string(f.bits) + "-bit";
}

bool ratioOf(const Figures& f, const char* num, const char* den, Metric m, double& out) {
    const Result* n = f.find(num);
    const Result* d = f.find(den);
    if (!n || !d || value(*d, m) == 0) return false;
    out = value(*n, m) / value(*d, m);
    return true;
}

std::string goalCell(double goal, bool atLeast) {
    return goal == 0 ? "" : fmt(atLeast ? "≥ %.2f" : "≤ %.2f", goal);
}

std::string ratioCell(const Figures& f, const Ratio& q) {
    double r = 0;
    if (!ratioOf(f, q.num, q.den, q.metric, r)) return "not measured";
    std::string cell = fmt("%.2f", r);
    if (q.goal != 0) cell += (q.atLeast ? r >= q.goal : r <= q.goal) ? " met" : " **missed**";
    return cell;
}

void ratioTable(std::ostringstream& out, const std::vector<const Figures*>& runs) {
    out << "## Ratios\n\n| Ratio |";
    for (const Figures* f : runs)
        out << " " << bitsName(*f) << " |";
    out << " Goal |\n|---|";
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

// How many times dearer the narrow run's figure is than the wide one's.
void wordSizeTable(std::ostringstream& out, const Figures& wide, const Figures& narrow) {
    out << "\n## " << bitsName(narrow) << " against " << bitsName(wide)
        << "\n\nCost factor: how many times longer the " << bitsName(narrow)
        << " build takes for the same work; above 1.10 is marked.\n\n| Figure | " << bitsName(wide)
        << " | " << bitsName(narrow) << " | cost factor |\n|---|---|---|---|\n";
    for (const Compared& c : kCompared) {
        const Result* w = wide.find(c.key);
        const Result* n = narrow.find(c.key);
        if (!w || !n || value(*w, c.metric) == 0 || value(*n, c.metric) == 0) continue;
        const double factor = c.metric == Metric::Time ? value(*n, c.metric) / value(*w, c.metric)
                                                       : value(*w, c.metric) / value(*n, c.metric);
        out << "| " << c.what << " | " << show(*w, c.metric) << " | " << show(*n, c.metric) << " | "
            << fmt(factor > 1.10 ? "**%.2f**" : "%.2f", factor) << " |\n";
    }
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
    for (size_t i = 0; i < runs.size() * 4 + 1; ++i)
        out << "---|";
    out << "\n";
    for (const GuestRow& g : kGuestRows) {
        out << "| " << g.pipe << " | "
            << std::string(g.key).substr(std::string(g.key).find('/') + 1) << " B |";
        for (const Figures* f : runs) {
            const Result* r = f->find(g.key);
            const Result* l = f->find(g.limit);
            if (!r || !l || l->bytesPerSec == 0 || r->bytesPerSec == 0) {
                out << " | | | |";
                continue;
            }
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
           "thread on a CPU pair of its own while there are enough; the scaling factor is "
           "against one connection, its goal 0.8 x N up to the pairs available.\n\n"
           "| Case | N |";
    for (const Figures* f : runs)
        out << " " << bitsName(*f) << " aggregate | scaling | pairs |";
    out << " Goal |\n|---|---|";
    for (size_t i = 0; i < runs.size() * 3 + 1; ++i)
        out << "---|";
    out << "\n";
    for (const CrewCase& c : kCrewCases) {
        for (int n : kCrewSizes) {
            const std::string key = std::string(c.key) + "/" + std::to_string(n);
            double goalN = n;
            out << "| " << c.what << " | " << n << " |";
            for (const Figures* f : runs) {
                const Result* r = f->find(key);
                const Result* one = f->find(std::string(c.key) + "/1");
                if (!r || !one || value(*one, c.metric) == 0) {
                    out << " | | |";
                    continue;
                }
                goalN = std::min<double>(goalN, r->pairs);
                const double scale = value(*r, c.metric) / value(*one, c.metric);
                const bool met = scale >= 0.8 * std::min<double>(n, r->pairs);
                out << " " << show(*r, c.metric) << " |" << fmt(" %.2f", scale)
                    << (met ? "" : " **short**") << " |" << fmt(" %.0f |", r->pairs);
            }
            out << fmt(" ≥ %.1f |\n", 0.8 * goalN);
        }
    }
}

}  // namespace

const Result* Figures::find(const std::string& key) const {
    auto it = results.find(key);
    return it == results.end() ? nullptr : &it->second;
}

void Figures::add(const std::string& key, const Result& r) {
    if (results.find(key) == results.end()) order.push_back(key);
    results[key] = r;
}

bool saveFigures(const Figures& f, const std::string& path) {
    std::ofstream out(path);
    out << "bits\t" << f.bits << "\t" << f.cpus.guest << "\t" << f.cpus.host << "\t"
        << f.pingPong.low << "\t" << f.pingPong.high << "\t" << f.requestCost << "\n";
    for (const std::string& key : f.order) {
        const Result& r = f.results.at(key);
        out << key << "\t" << r.bytesPerSec << "\t" << r.itemsPerSec << "\t" << r.nsPerIter << "\t"
            << r.cpuNsPerIter << "\t" << r.pairs << "\t" << r.label << "\n";
    }
    return bool(out);
}

bool loadFigures(const std::string& path, Figures& f) {
    std::ifstream in(path);
    std::string line, word;
    if (!std::getline(in, line)) return false;
    std::istringstream head(line);
    if (!(head >> word >> f.bits >> f.cpus.guest >> f.cpus.host >> f.pingPong.low >>
          f.pingPong.high) ||
        word != "bits")
        return false;
    std::getline(head >> std::ws, f.requestCost);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        Result r;
        if (!std::getline(fields, key, '\t') ||
            !(fields >> r.bytesPerSec >> r.itemsPerSec >> r.nsPerIter >> r.cpuNsPerIter >> r.pairs))
            return false;
        std::getline(fields >> std::ws, r.label);
        f.add(key, r);
    }
    return true;
}

std::string summaryTables(const Figures& own, const Figures* side) {
    const std::vector<const Figures*> runs = columns(own, side);
    std::ostringstream out;
    ratioTable(out, runs);
    if (runs.size() == 2) wordSizeTable(out, *runs[0], *runs[1]);
    guestTable(out, runs);
    crewTable(out, runs);
    return out.str();
}

std::string casesTable(const Figures& own, const Figures* side) {
    const std::vector<const Figures*> runs = columns(own, side);
    std::ostringstream out;
    out << "## Cases\n\n| Case |";
    for (const Figures* f : runs)
        out << " " << bitsName(*f) << " ns per iteration | MiB/s | items/s | label |";
    out << "\n|---|";
    for (size_t i = 0; i < runs.size() * 4; ++i)
        out << "---|";
    out << "\n";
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

std::string runNotes(const Figures& own, const Figures* side) {
    std::ostringstream out;
    out << "Two-thread cases on CPUs " << own.cpus.guest << " (guest) and " << own.cpus.host
        << " (host); device request cost: " << own.requestCost
        << ". Each two-thread case's label gives the pair's ping-pong measured just after it.\n";
    for (const Figures* f : columns(own, side)) {
        out << "\n- " << bitsName(*f) << " run, CPUs " << f->cpus.guest << "," << f->cpus.host
            << ": ping-pong " << fmt("%.0f", f->pingPong.low) << " to "
            << fmt("%.0f ns", f->pingPong.high);
        if (f->pingPong.moved())
            out << "; the pair's latency moved during the run, so compare a two-thread result "
                   "with the ping-pong in its own label";
        else
            out << ", steady";
        out << ".";
    }
    out << "\n";
    return out.str();
}

}  // namespace bench
