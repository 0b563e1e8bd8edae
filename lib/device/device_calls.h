// SPDX-License-Identifier: Apache-2.0
// Every call the library makes to the device: opening it, the channel
// class, mapping and unmapping the region, closing it, and the requests of
// both pipes (SEND and RECV of the classic pipe, KICK, WAIT and ENABLE of
// the slot pipe). Each logs at its site in the table below. A failed
// transfer ends the process.
#ifndef LIB_DEVICE_DEVICE_CALLS_H
#define LIB_DEVICE_DEVICE_CALLS_H

#include "DruLogger.h"
#include "lib/diag/hidden.h"

DRU_HIDDEN_BEGIN

// Where each device call is traced and where its failure is reported: the
// function the line names and, for the requests, the log's fixed site
// numbers, which readers of the log match on; they are not source lines:
// never "fix" them. 0: the line carries no number.
struct Site {
    const char* fn;
    int traceLine;
    int failLine;
};
constexpr Site kOpenSite = {"hstInit", 0, 0};
constexpr Site kCidSite = {"hstInitClientDruIpc", 0, 0};
constexpr Site kUnmapSite = {"hstDestroy", 0, 0};
constexpr Site kOverflowSend = {"hstFlush", 555, 560};
constexpr Site kStagedSend = {"hstFlush", 600, 605};
constexpr Site kDirectRecv = {"hstRecv", 409, 414};
constexpr Site kGatherRecv = {"hstRecv", 352, 357};
constexpr Site kHppIoctl = {"_hppIoctl", 123, 127};

// Opens the device; returns its fd, or -1.
int hstDeviceOpen();
// GET_CID: asks for a GROUP2 channel when group2 is set; the device writes
// the class back into *channelClass, which holds the request until then.
// False when the request failed.
bool hstDeviceChannelClass(Hst* hst, bool group2, int* channelClass);
// Maps mapSize bytes of the region at mapBase; false (mapBase null) when it
// cannot.
bool hstDeviceMap(Hst* hst);
// Unmaps the region, if mapped, and closes the fd.
void hstDeviceClose(Hst* hst);

// One SEND or RECV of n bytes. Returns the count that the device wrote
// back, which must lie in [least, most]; a failed request or a count out of
// bounds (reported as the result, with EPROTO) ends the process.
int hstTransfer(Hst* hst, unsigned long req, int n, int least, int most, const Site& site);

enum HppIoctlKind { HPP_KICK, HPP_WAIT };

// A KICK or WAIT of the slot pipe; a failed one ends the process.
void _hppIoctl(Hst* hst, HppIoctlKind kind);
// Tells the device that the connection goes over to the slot pipe; its
// result is not looked at.
void hppRequestEnable(Hst* hst);

DRU_HIDDEN_END

#endif
