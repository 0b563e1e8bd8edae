// SPDX-License-Identifier: Apache-2.0
// The device in the guest's process reaching its host as a virtual
// machine's guest driver does: through the doorbell device of a druhost
// --ivshmem=PATH, whose hypervisor's part this process plays
// (ivshmem_guest.h). Each connection takes a free request page; its region
// is the page's place in the shared memory, which the guest maps.
#ifndef HOSTSIM_DOORBELL_LINK_H
#define HOSTSIM_DOORBELL_LINK_H

#include <memory>

#include "hostsim/host_link.h"

// The device's own: none of it is exported.
#pragma GCC visibility push(hidden)
namespace hostsim::detail {

// A link over the doorbell device at path, attached at the first one; null
// (errno set) when the host cannot be reached or every page is taken. One
// process at a time is the host's guest: a child of a fork gets none.
std::unique_ptr<HostLink> openDoorbellLink(const char* path);

}  // namespace hostsim::detail
#pragma GCC visibility pop

#endif
