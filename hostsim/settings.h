// SPDX-License-Identifier: Apache-2.0
// The device's settings: what each request costs, the channel class it
// answers when no test has set one, how long an idle slot host polls, where
// the library's trace file goes, and whether the host reads what it takes. A program whose
// environment gives one of them in a form it does not take ends as the device is loaded.
#ifndef HOSTSIM_SETTINGS_H
#define HOSTSIM_SETTINGS_H

#include <optional>

// The device's own: none of it is exported.
#pragma GCC visibility push(hidden)
namespace hostsim::detail {

// Spends what one device request costs beyond its own work.
void payRequestCost();

// DRU_HOSTSIM_CLASS: the class GET_CID answers when no test has set one.
std::optional<int> envChannelClass();
// DRU_HOSTSIM_IDLE_SPIN_US: how long an idle slot host polls.
std::optional<unsigned> envIdleSpinUs();

// DRU_HOSTSIM_HOST: inprocess keeps the host in this process; driver hands
// every request to the kernel's device (in a guest); a path names
// the socket of a druhost already running (null: none named), and
// ivshmem:PATH the socket of a druhost --ivshmem=PATH, which this process
// then reaches as a virtual machine's guest driver would.
constexpr char kIvshmemHostPrefix[] = "ivshmem:";
bool envHostInProcess();
bool envHostDriver();
const char* envHostSocket();

// DRU_HOSTSIM_TRACE_FILE: where opens of the library's trace file go on the
// host, which has no /data/local/tmp; any other path is returned as it is.
bool isTraceFile(const char* path);
const char* traceFileFor(const char* path);

// Whether the host reads the bytes it is sent (setHostReads).
bool hostReads();

}  // namespace hostsim::detail
#pragma GCC visibility pop

#endif
