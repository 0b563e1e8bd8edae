// SPDX-License-Identifier: Apache-2.0
#include "common/cpu_time.h"

#include <ctime>

namespace common {

namespace {

// Turns a POSIX CPU clock reading into one nanosecond count, 0 when the read fails.
uint64_t clockNs(clockid_t clock) {
    timespec ts = {};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

}  // namespace

uint64_t threadCpuNs() {
    return clockNs(CLOCK_THREAD_CPUTIME_ID);
}

uint64_t processCpuNs() {
    return clockNs(CLOCK_PROCESS_CPUTIME_ID);
}

uint64_t processCpuNs(pid_t pid) {
    clockid_t clock;
    // The sign test comes first because clock_getcpuclockid takes pid 0 to mean the calling
    // process.
    return pid > 0 && clock_getcpuclockid(pid, &clock) == 0 ? clockNs(clock) : 0;
}

}  // namespace common
