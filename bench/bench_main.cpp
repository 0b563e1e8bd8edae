// SPDX-License-Identifier: Apache-2.0
// The benchmark binary: Google Benchmark's runner with the CPU pair and the
// commit as extra options. Its JSON (--benchmark_out) carries, beside the
// cases, what the tables need to read them (scripts/bench_report.py makes
// the tables from it).
#include <benchmark/benchmark.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/bench_util.h"
#include "bench/interleave.h"
#include "bench/protocol_ring.h"
#include "hostsim/hostsim.h"

namespace bench {
namespace {

std::string compilerName() {
#ifdef __clang__
    return "clang " __clang_version__;
#else
    return "gcc " __VERSION__;
#endif
}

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

// A figure as the tables print it: no trailing zeros.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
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
    // The method's figures, which the tables' texts cite.
    benchmark::AddCustomContext("class_boundary_ns", number(kClassBoundaryNs));
    benchmark::AddCustomContext("slice_pairs", number(kSlicePairs));
    benchmark::AddCustomContext("max_slice_pairs", number(kMaxSlicePairs));
    benchmark::AddCustomContext("round_trip_transfers", number(kRoundTripTransfers));
    benchmark::AddCustomContext("stream_slot_transfers", number(kStreamSlotTransfers));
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
    const char* env = std::getenv("DRU_BENCH_CPUS");
    if (env) cpus = env;
    bench::takeOption(argc, argv, "--cpus", cpus);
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
