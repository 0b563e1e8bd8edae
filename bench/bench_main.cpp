// The benchmark binary: Google Benchmark's runner with the CPU pair, a
// plot-data file and a results file as extra options, and a closing table of
// ratios between the library and its anchors, all taken from this one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "hostsim/hostsim.h"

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
    {"slot replay / socketpair replay, frames/s", "BM_replay_slot", "BM_replay_socketpair",
     Metric::Items, 0, true},
    {"classic replay / socketpair replay, frames/s", "BM_replay_classic", "BM_replay_socketpair",
     Metric::Items, 0, true},
};

const char* const kPlotSeries[] = {"BM_stream_memcpy", "BM_stream_ring", "BM_stream_socketpair",
                                   "BM_stream_slot", "BM_stream_classic"};

struct Result {
    std::string label;
    double bytesPerSec = 0;
    double itemsPerSec = 0;
    double nsPerIter = 0;
};

double counter(const benchmark::BenchmarkReporter::Run& run, const char* name) {
    auto it = run.counters.find(name);
    return it == run.counters.end() ? 0.0 : double(it->second);
}

// The ratio's figure and whether it meets its goal; false when either side
// was not measured in this run.
struct Outcome {
    double ratio;
    bool met;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(std::string plotPath, std::string resultsPath)
        : plotPath_(std::move(plotPath)), resultsPath_(std::move(resultsPath)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
            if (results_.find(key) == results_.end()) order_.push_back(key);
            Result& r = results_[key];
            r.label = run.report_label;
            r.bytesPerSec = counter(run, "bytes_per_second");
            r.itemsPerSec = counter(run, "items_per_second");
            r.nsPerIter = run.real_accumulated_time * 1e9 / double(run.iterations);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        printRatios();
        writePlotData();
        writeResults();
    }

private:
    const Result* find(const char* key) const {
        auto it = results_.find(key);
        return it == results_.end() ? nullptr : &it->second;
    }

    static double value(const Result& r, Metric m) {
        return m == Metric::Bytes   ? r.bytesPerSec
               : m == Metric::Items ? r.itemsPerSec
                                    : r.nsPerIter;
    }

    bool outcome(const Ratio& q, Outcome& out) const {
        const Result* n = find(q.num);
        const Result* d = find(q.den);
        if (!n || !d || value(*d, q.metric) == 0) return false;
        out.ratio = value(*n, q.metric) / value(*d, q.metric);
        out.met = q.atLeast ? out.ratio >= q.goal : out.ratio <= q.goal;
        return true;
    }

    void printRatios() const {
        std::printf("\nRatios (cpus %d,%d, ping-pong %.0f ns)\n", cpuPair().guest, cpuPair().host,
                    pingPongNs());
        for (const Ratio& q : kRatios) {
            Outcome o{};
            if (!outcome(q, o)) {
                std::printf("  %-52s   (not measured in this run)\n", q.what);
                continue;
            }
            if (q.goal == 0) {
                std::printf("  %-52s %8.2f\n", q.what, o.ratio);
                continue;
            }
            std::printf("  %-52s %8.2f  goal %s %.2f  %s\n", q.what, o.ratio,
                        q.atLeast ? ">=" : "<=", q.goal, o.met ? "met" : "MISSED");
        }
    }

    // The run's figures as Markdown: when and where it ran, the ratios
    // against their goals, then every case in the order it ran.
    void writeResults() const {
        if (resultsPath_.empty()) return;
        FILE* f = std::fopen(resultsPath_.c_str(), "w");
        if (!f) {
            std::fprintf(stderr, "cannot write %s\n", resultsPath_.c_str());
            return;
        }
        char date[32];
        const std::time_t now = std::time(nullptr);
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
        std::fprintf(f,
                     "# Benchmark results\n\nWritten by `scripts/bench.sh` on %s. Two-thread "
                     "cases on CPUs %d (guest) and %d (host), whose cache-line ping-pong was "
                     "%.0f ns; device request cost: %s.\n\n",
                     date, cpuPair().guest, cpuPair().host, pingPongNs(),
                     hostsim::requestCostName().c_str());
        std::fprintf(f, "## Ratios\n\n| Ratio | Figure | Goal | |\n|---|---|---|---|\n");
        for (const Ratio& q : kRatios) {
            Outcome o{};
            if (outcome(q, o))
                std::fprintf(f, "| %s | %.2f | %s %.2f | %s |\n", q.what, o.ratio,
                             q.atLeast ? "≥" : "≤", q.goal, o.met ? "met" : "missed");
            else
                std::fprintf(f, "| %s | not measured | | |\n", q.what);
        }
        std::fprintf(f,
                     "\n## Cases\n\n| Case | ns per iteration | MiB/s | items/s | Label |\n"
                     "|---|---|---|---|---|\n");
        for (const std::string& key : order_) {
            const Result& r = results_.at(key);
            std::fprintf(f, "| %s | %.1f | %.1f | %.3g | %s |\n", key.c_str(), r.nsPerIter,
                         r.bytesPerSec / (1 << 20), r.itemsPerSec, r.label.c_str());
        }
        std::fclose(f);
    }

    void writePlotData() const {
        if (plotPath_.empty()) return;
        FILE* f = std::fopen(plotPath_.c_str(), "w");
        if (!f) {
            std::fprintf(stderr, "cannot write %s\n", plotPath_.c_str());
            return;
        }
        // Column heads for the chart, then MiB/s per size (NaN: not run).
        std::fprintf(f, "size");
        for (const char* s : kPlotSeries)
            std::fprintf(f, " %s", s + 10);  // after "BM_stream_"
        std::fprintf(f, "\n");
        for (int64_t size : kStreamSizes) {
            std::fprintf(f, "%lld", static_cast<long long>(size));
            for (const char* s : kPlotSeries) {
                const Result* r = find((std::string(s) + "/" + std::to_string(size)).c_str());
                if (r)
                    std::fprintf(f, " %.1f", r->bytesPerSec / (1 << 20));
                else
                    std::fprintf(f, " NaN");
            }
            std::fprintf(f, "\n");
        }
        std::fclose(f);
    }

    std::string plotPath_;
    std::string resultsPath_;
    std::map<std::string, Result> results_;
    std::vector<std::string> order_;
};

// Takes our own options out of argv before the runner sees it.
bool takeOption(int& argc, char** argv, const char* name, std::string& value) {
    size_t len = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], name, len) == 0 && argv[i][len] == '=') {
            value = argv[i] + len + 1;
            for (int j = i; j < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            return true;
        }
    }
    return false;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    std::string cpus, plot, results;
    const char* env = std::getenv("DRU_BENCH_CPUS");
    if (env) cpus = env;
    bench::takeOption(argc, argv, "--cpus", cpus);
    bench::takeOption(argc, argv, "--plot-data", plot);
    bench::takeOption(argc, argv, "--results", results);
    if (!cpus.empty() && !bench::setCpuPair(cpus)) {
        std::fprintf(stderr, "dru_bench: --cpus wants two distinct CPU numbers, as in 2,3\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    std::printf(
        "two-thread cases on cpus %d (guest) and %d (host); ping-pong %.0f ns\n"
        "device request cost: %s (DRU_HOSTSIM_REQUEST_COST)\n",
        bench::cpuPair().guest, bench::cpuPair().host, bench::pingPongNs(),
        hostsim::requestCostName().c_str());
    bench::RatioReporter reporter(plot, results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
