// SPDX-License-Identifier: Apache-2.0
// Pinning a thread to one CPU, for the measures that name the CPUs they run on.
#ifndef COMMON_PIN_H
#define COMMON_PIN_H

namespace common {

// Pins the calling thread to cpu (the threads it starts afterwards inherit
// it); nothing when cpu is negative.
void pinThisThread(int cpu);

}  // namespace common

#endif
