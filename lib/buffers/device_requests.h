// The device requests of both pipes, each with its log sites: SEND and RECV
// of the classic pipe, KICK, WAIT and ENABLE of the slot pipe. A failed
// transfer ends the process.
#ifndef RECORD_DEVICE_REQUESTS_H
#define RECORD_DEVICE_REQUESTS_H

#include "DruLogger.h"

// The library's own: reached by direct calls, never through the PLT.
#pragma GCC visibility push(hidden)

// Where each classic transfer is traced and where its failure is reported.
// These are the log's fixed site numbers, which readers of the log match
// on; they are not source lines: never "fix" them.
struct Site {
    const char* fn;
    int traceLine;
    int failLine;
};
constexpr Site kOverflowSend = {"hstFlush", 555, 560};
constexpr Site kStagedSend = {"hstFlush", 600, 605};
constexpr Site kDirectRecv = {"hstRecv", 409, 414};
constexpr Site kGatherRecv = {"hstRecv", 352, 357};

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

#pragma GCC visibility pop

#endif
