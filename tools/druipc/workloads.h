// SPDX-License-Identifier: Apache-2.0
// The workloads that druipc plays on one connection until its budget ends.
#ifndef TOOLS_DRUIPC_WORKLOADS_H
#define TOOLS_DRUIPC_WORKLOADS_H

#include <functional>

#include "tools/druipc/client.h"

namespace druipc {

enum class Workload { Frame, Bulk, RoundTrip };

const char* workloadName(Workload w);

// True once the run should end; asked between units of work.
using Done = std::function<bool(const Client&)>;

// Plays the workload until done() says so; false on the first failure.
bool play(Workload w, Client& client, const Done& done);

}  // namespace druipc

#endif
