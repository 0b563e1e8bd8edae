// SPDX-License-Identifier: Apache-2.0
#include "tools/druipc/cpu_pair.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "tools/cpupair/ping_pong.h"

namespace druipc {

namespace {

bool allowed(long cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The range is checked on the long, before the cast to int: 4294967298 would otherwise narrow
    // to CPU 2.
    return cpu >= 0 && cpu < CPU_SETSIZE && sched_getaffinity(0, sizeof set, &set) == 0 &&
           CPU_ISSET(static_cast<int>(cpu), &set);
}

}  // namespace

bool parseCpuPair(const std::string& text, CpuPair& out) {
    const char* s = text.c_str();
    char* end = nullptr;
    const long a = std::strtol(s, &end, 10);
    // end == s means that no number was read. For "2,3" the first number stops at the comma and
    // the second must stop at the end of the text.
    if (end == s || *end != ',') return false;
    const char* second = end + 1;
    const long b = std::strtol(second, &end, 10);
    if (end == second || *end != '\0' || a == b || !allowed(a) || !allowed(b)) return false;
    out = {static_cast<int>(a), static_cast<int>(b)};
    return true;
}

double pingPongNs(const CpuPair& pair) {
    std::vector<double> rounds(5);
    cpupair::PingPong pp(pair.guest, pair.host);
    for (double& ns : rounds)
        ns = pp.measureNs(20000);
    std::sort(rounds.begin(), rounds.end());
    // Index 2 of the five sorted rounds, so a single round slowed by other work is not the result.
    return rounds[rounds.size() / 2];
}

}  // namespace druipc
