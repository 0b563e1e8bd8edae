// The device's settings: what each request costs, the channel class it
// answers when no test has set one, and whether the host reads what it takes.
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

// Whether the host reads the bytes it is sent (setHostReads).
bool hostReads();

}  // namespace hostsim::detail
#pragma GCC visibility pop

#endif
