// SPDX-License-Identifier: Apache-2.0
// What each druipc command was asked to do, as its command line gave it;
// the command line itself is defined in main.cpp.
#ifndef TOOLS_DRUIPC_OPTIONS_H
#define TOOLS_DRUIPC_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/druipc/cpu_pair.h"
#include "tools/druipc/workloads.h"

namespace druipc {

enum class Pipe { Classic, Slot };

const char* pipeName(Pipe p);

struct StreamOptions {
    std::vector<Pipe> pipes{Pipe::Classic, Pipe::Slot};
    std::vector<Workload> workloads{Workload::Frame, Workload::Bulk, Workload::RoundTrip};
    double seconds = 1.0;
    uint64_t bytes = 0;  // 0: run by time
    int connections = 1;
    bool json = false;
};

struct ReplayOptions {
    std::vector<std::string> files;  // none: the stored glmark2-es2 recording
    std::vector<Pipe> pipes{Pipe::Classic, Pipe::Slot};
    double seconds = 1.0;  // each run's; 0: one pass
    int pairs = 5;         // runs of each pipe, interleaved
    int fps = 0;           // frames started per second; 0: back to back
    CpuPair cpus;
    bool json = false;
    // A host that renders draws each file, one pass a run, each frame
    // checked against the recording's reference; frameDir, when given,
    // takes each frame as a PNG.
    bool render = false;
    std::string frameDir;
};

struct InfoOptions {
    std::string file;  // empty: the stored glmark2-es2 recording
};

struct EnumOptions {
    std::string valueOrName;
};

// Each command returns the process's exit status.
int runStream(const StreamOptions& o);
int runReplay(const ReplayOptions& o);
int runInfo(const InfoOptions& o);
int runEnum(const EnumOptions& o);

}  // namespace druipc

#endif
