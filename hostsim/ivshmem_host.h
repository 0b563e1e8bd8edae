// SPDX-License-Identifier: Apache-2.0
// The host process as the server of a virtual machine's inter-VM shared
// memory device with doorbells: it speaks the server's protocol (version 0)
// to the hypervisor at a Unix socket, and serves the guest driver's requests
// on the shared memory laid out by lib/wire/doorbell_wire.h.
#ifndef HOSTSIM_IVSHMEM_HOST_H
#define HOSTSIM_IVSHMEM_HOST_H

#include <cstdint>
#include <functional>

#include "hostsim/doorbell_page.h"

namespace hostsim {

// A test's hand on the answers: given the page, the request as taken and the
// host's answer, the answer that goes on the page instead.
using AnswerHook = std::function<doorbell::Answer(uint32_t page, const doorbell::Request& r,
                                                  const doorbell::Answer& lawful)>;

// Listens at path and serves one guest at a time, for ever: each guest gets
// fresh shared memory, the host's doorbell (peer 0) and its own (peer 1);
// a client that comes while a guest is attached is refused. Each of the
// guest's connections is served on a thread of its own. Returns the
// program's exit status when the socket cannot be made. A hook, where
// given, has the last word on every answer.
int serveIvshmem(const char* path, AnswerHook hook = {});

}  // namespace hostsim

#endif
