// SPDX-License-Identifier: Apache-2.0
// The two CPUs a replay's pairs run on (the guest's thread on one, the host
// on the other), and the ping-pong between them (tools/cpupair/).
#ifndef TOOLS_DRUIPC_CPU_PAIR_H
#define TOOLS_DRUIPC_CPU_PAIR_H

#include <string>

namespace druipc {

struct CpuPair {
    int guest = -1;  // -1: not pinned
    int host = -1;
    bool pinned() const { return guest >= 0; }
};

// Parses "A,B": two distinct CPUs this process may run on; false otherwise.
bool parseCpuPair(const std::string& text, CpuPair& out);

// The median of a few rounds of cache-line round trips between a thread on
// the pair's guest CPU and one on its host CPU, in nanoseconds. The calling
// thread is left on the guest CPU.
double pingPongNs(const CpuPair& pair);

}  // namespace druipc

#endif
