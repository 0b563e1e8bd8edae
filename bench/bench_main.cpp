// The benchmark binary: Google Benchmark's runner with the CPU pair, a
// plot-data file, a results file and the figures of a run at the other word
// size as extra options, and closing tables of ratios between the library
// and its anchors, of the guest's own cost and of many connections.
#include <benchmark/benchmark.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/report.h"
#include "hostsim/hostsim.h"

namespace bench {
namespace {

const char* const kPlotSeries[] = {"BM_stream_memcpy", "BM_stream_ring", "BM_stream_socketpair",
                                   "BM_stream_slot", "BM_stream_classic"};

double counter(const benchmark::BenchmarkReporter::Run& run, const char* name) {
    auto it = run.counters.find(name);
    return it == run.counters.end() ? 0.0 : double(it->second);
}

struct Outputs {
    std::string plot;     // throughput per command size, for the chart
    std::string results;  // Markdown: notes, tables, cases
    std::string figures;  // this run's figures, for a run at the other word size
    std::string side;     // figures of other runs (comma-separated), shown beside
};

Result resultOf(const benchmark::BenchmarkReporter::Run& run) {
    Result r;
    r.label = run.report_label;
    r.bytesPerSec = counter(run, "bytes_per_second");
    r.itemsPerSec = counter(run, "items_per_second");
    r.nsPerIter = run.real_accumulated_time * 1e9 / double(run.iterations);
    r.cpuNsPerIter = run.cpu_accumulated_time * 1e9 / double(run.iterations);
    r.pairs = counter(run, "pairs");
    for (const auto& [name, c] : run.counters)
        r.counters[name] = double(c);
    return r;
}

double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Each figure the median of the repetitions'; the label that of the
// repetition of median time.
Result medianResult(std::vector<Result> reps) {
    std::sort(reps.begin(), reps.end(),
              [](const Result& a, const Result& b) { return a.nsPerIter < b.nsPerIter; });
    Result m = reps[reps.size() / 2];
    auto med = [&reps](double Result::*field) {
        std::vector<double> v;
        v.reserve(reps.size());
        for (const Result& r : reps)
            v.push_back(r.*field);
        return medianOf(v);
    };
    m.bytesPerSec = med(&Result::bytesPerSec);
    m.itemsPerSec = med(&Result::itemsPerSec);
    m.nsPerIter = med(&Result::nsPerIter);
    m.cpuNsPerIter = med(&Result::cpuNsPerIter);
    for (auto& [name, v] : m.counters) {
        std::vector<double> all;
        all.reserve(reps.size());
        for (const Result& r : reps)
            all.push_back(r.counter(name));
        v = medianOf(all);
    }
    return m;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    size_t from = 0;
    while (from <= text.size()) {
        const size_t comma = std::min(text.find(',', from), text.size());
        if (comma > from) items.push_back(text.substr(from, comma - from));
        from = comma + 1;
    }
    return items;
}

std::string compilerName() {
#ifdef __clang__
    return "clang " __clang_version__;
#else
    return "gcc " __VERSION__;
#endif
}

// Colour only on a terminal: the runner's --benchmark_color does not reach
// a reporter of our own.
benchmark::ConsoleReporter::OutputOptions consoleOptions() {
    return isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                 : benchmark::ConsoleReporter::OO_Tabular;
}

// The one-minute load average: how busy the shared machine was.
double loadAverage() {
    double avg[1] = {0};
    return getloadavg(avg, 1) == 1 ? avg[0] : 0;
}

class TableReporter : public benchmark::ConsoleReporter {
public:
    explicit TableReporter(Outputs out) : ConsoleReporter(consoleOptions()), out_(std::move(out)) {
        own_.loadStart = loadAverage();
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
            if (reps_.find(key) == reps_.end()) order_.push_back(key);
            reps_[key].push_back(resultOf(run));
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const std::string& key : order_)
            own_.add(key, medianResult(reps_[key]));
        own_.compiler = compilerName();
        own_.cpus = cpuPair();
        own_.pingPong = pingPongRange();
        own_.requestCost = hostsim::requestCostName();
        own_.loadEnd = loadAverage();
        std::vector<Figures> sides;
        for (const std::string& path : splitList(out_.side)) {
            sides.emplace_back();
            if (!loadFigures(path, sides.back())) {
                std::fprintf(stderr, "cannot read the figures in %s\n", path.c_str());
                sides.pop_back();
            }
        }
        std::printf("\n%s\n%s", runNotes(own_, sides).c_str(), summaryTables(own_, sides).c_str());
        if (!out_.figures.empty() && !saveFigures(own_, out_.figures))
            std::fprintf(stderr, "cannot write %s\n", out_.figures.c_str());
        writePlotData();
        writeResults(sides);
    }

private:
    // The run's figures as Markdown: when and where it ran, the tables,
    // then every case in the order it ran.
    void writeResults(const std::vector<Figures>& sides) const {
        if (out_.results.empty()) return;
        FILE* f = std::fopen(out_.results.c_str(), "w");
        if (!f) {
            std::fprintf(stderr, "cannot write %s\n", out_.results.c_str());
            return;
        }
        char date[32];
        const std::time_t now = std::time(nullptr);
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
        std::fprintf(f, "# Benchmark results\n\nWritten by `scripts/bench.sh` on %s. %s\n%s\n%s",
                     date, runNotes(own_, sides).c_str(), summaryTables(own_, sides).c_str(),
                     casesTable(own_, sides).c_str());
        std::fclose(f);
    }

    void writePlotData() const {
        if (out_.plot.empty()) return;
        FILE* f = std::fopen(out_.plot.c_str(), "w");
        if (!f) {
            std::fprintf(stderr, "cannot write %s\n", out_.plot.c_str());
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
                const Result* r = own_.find(std::string(s) + "/" + std::to_string(size));
                if (r)
                    std::fprintf(f, " %.1f", r->bytesPerSec / (1 << 20));
                else
                    std::fprintf(f, " NaN");
            }
            std::fprintf(f, "\n");
        }
        std::fclose(f);
    }

    Outputs out_;
    Figures own_;
    std::map<std::string, std::vector<Result>> reps_;
    std::vector<std::string> order_;  // of the cases as they ran
};

// The first "key : value" line of /proc/cpuinfo whose key is `key`.
std::string cpuInfo(const char* key) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos && line.compare(0, std::strlen(key), key) == 0)
            return line.substr(std::min(colon + 2, line.size()));
    }
    return "";
}

// What the JSON results need to be read later: where and from what they came.
void addContext(const std::string& commit) {
    utsname u{};
    uname(&u);
    benchmark::AddCustomContext("commit", commit.empty() ? "unknown" : commit);
    benchmark::AddCustomContext("compiler", compilerName());
    benchmark::AddCustomContext("flags", DRU_BENCH_FLAGS);
    benchmark::AddCustomContext(
        "kernel", std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine);
    benchmark::AddCustomContext("cpu_model", cpuInfo("model name"));
    benchmark::AddCustomContext("word_size", std::to_string(sizeof(void*) * 8));
    benchmark::AddCustomContext(
        "cpu_pair", std::to_string(cpuPair().guest) + "," + std::to_string(cpuPair().host));
    benchmark::AddCustomContext("request_cost", hostsim::requestCostName());
}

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
    // The transport cases set the host's reading and look at its view of
    // the region: their host runs in this process. The replays through the
    // library choose the host process for their own connections.
    hostsim::setHostMode(hostsim::HostMode::InProcess);
    std::string cpus;
    bench::Outputs out;
    const char* env = std::getenv("DRU_BENCH_CPUS");
    if (env) cpus = env;
    bench::takeOption(argc, argv, "--cpus", cpus);
    bench::takeOption(argc, argv, "--plot-data", out.plot);
    bench::takeOption(argc, argv, "--results", out.results);
    bench::takeOption(argc, argv, "--figures", out.figures);
    bench::takeOption(argc, argv, "--beside", out.side);
    if (!cpus.empty() && !bench::setCpuPair(cpus)) {
        std::fprintf(stderr, "dru_bench: --cpus wants two distinct CPU numbers, as in 2,3\n");
        return 2;
    }
    std::string commit;
    bench::takeOption(argc, argv, "--commit", commit);
    benchmark::Initialize(&argc, argv);
    bench::addContext(commit);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    std::printf(
        "%d-bit; two-thread cases on cpus %d (guest) and %d (host), each labelled with "
        "the pair's ping-pong measured beside it\n"
        "device request cost: %s (DRU_HOSTSIM_REQUEST_COST)\n",
        int(sizeof(void*) * 8), bench::cpuPair().guest, bench::cpuPair().host,
        hostsim::requestCostName().c_str());
    bench::TableReporter reporter(std::move(out));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
