// The figures of one run of dru_bench, kept in a file so that a run at the
// other word size can be shown beside them, and the tables made of them:
// ratios against their goals, the guest's own cost against its limit, and
// many connections against one. (The word sizes are set against each other
// by scripts/bench_wordsize.py, their binaries interleaved.)
#ifndef BENCH_REPORT_H
#define BENCH_REPORT_H

#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace bench {

struct Result {
    std::string label;
    double bytesPerSec = 0;
    double itemsPerSec = 0;
    double nsPerIter = 0;                    // wall time
    double cpuNsPerIter = 0;                 // the benchmark thread's CPU time
    double pairs = 0;                        // CPU pairs of a many-connections case
    std::map<std::string, double> counters;  // the case's own, as named there

    double counter(const std::string& name) const;  // 0 when absent
};

struct Figures {
    int bits = int(sizeof(void*) * 8);
    std::string compiler;
    CpuPair cpus{0, 0};
    PingPongRange pingPong;
    std::string requestCost;
    // The machine's one-minute load average as the run began and ended.
    double loadStart = 0;
    double loadEnd = 0;
    std::map<std::string, Result> results;
    std::vector<std::string> order;  // of the cases as they ran

    const Result* find(const std::string& key) const;
    void add(const std::string& key, const Result& r);
};

// One line per case, tab-separated; false when the file cannot be written
// or read.
bool saveFigures(const Figures& f, const std::string& path);
bool loadFigures(const std::string& path, Figures& f);

// The ratio, replay, guest-limit and connection tables in
// Markdown, one column group per run at the own run's request cost (the
// runs beside it at other costs give the replay table its other rows), the
// wider word size first.
std::string summaryTables(const Figures& own, const std::vector<Figures>& sides);
// Every case with its figures in each run.
std::string casesTable(const Figures& own, const std::vector<Figures>& sides);
// When and where each run ran and how its pair's ping-pong moved.
std::string runNotes(const Figures& own, const std::vector<Figures>& sides);

}  // namespace bench

#endif
