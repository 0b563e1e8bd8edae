// SPDX-License-Identifier: Apache-2.0
#include "common/pin.h"

#include <pthread.h>
#include <sched.h>

namespace common {

// Replaces the calling thread's affinity with a one-CPU mask, cleared first because set starts
// uninitialised.
void pinThisThread(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

}  // namespace common
