// SPDX-License-Identifier: Apache-2.0
// CPU time of the calling thread and of a process, in nanoseconds.
#ifndef COMMON_CPU_TIME_H
#define COMMON_CPU_TIME_H

#include <sys/types.h>

#include <cstdint>

namespace common {

// The calling thread's CPU time so far.
uint64_t threadCpuNs();
// This process's CPU time so far, all its threads together.
uint64_t processCpuNs();
// The whole CPU time of process pid so far; 0 when it cannot be read.
uint64_t processCpuNs(pid_t pid);

}  // namespace common

#endif
