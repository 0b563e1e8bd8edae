// SPDX-License-Identifier: Apache-2.0
// The slot pipe's log sites: each line it logs starts "<function>(<site>): ".
// These are the log's fixed site numbers, which readers of the log match
// on; they are not source lines: never "fix" them. (KICK and WAIT log at
// their own sites, in the device calls' table, lib/device/device_calls.h.)
#ifndef LIB_SLOTPIPE_HPP_SITES_H
#define LIB_SLOTPIPE_HPP_SITES_H

struct HppSite {
    const char* fn;
    int line;
};

// Header lock and the full-ring wait.
constexpr HppSite kLockBroken = {"hppPipeLock", 50};
constexpr HppSite kLastSliceBad = {"_hppGetDataLength", 152};
constexpr HppSite kFullKick = {"_hppWaitForHostRead", 216};
constexpr HppSite kFullHostMore = {"_hppWaitForHostRead", 222};
constexpr HppSite kFullWait = {"_hppWaitForHostRead", 226};

// Send path.
constexpr HppSite kTailBlockSent = {"_hppFlushDataAtTail", 198};
constexpr HppSite kBufSlotSent = {"_hppFlushDataInBuf", 261};
constexpr HppSite kBufRestStaged = {"_hppFlushDataInBuf", 269};
constexpr HppSite kAllocAsked = {"hppAlloc", 284};
constexpr HppSite kAllocKick = {"hppAlloc", 309};
constexpr HppSite kAllocPlaced = {"hppAlloc", 330};
constexpr HppSite kAllocCommitFull = {"hppAlloc", 337};
constexpr HppSite kAllocCommitForBlock = {"hppAlloc", 354};
constexpr HppSite kFlushStart = {"hppFlush", 407};
constexpr HppSite kFlushCommit = {"hppFlush", 423};
constexpr HppSite kFlushHostStatus = {"hppFlush", 434};
constexpr HppSite kFlushKick = {"hppFlush", 437};

// Receive path and sync.
constexpr HppSite kRecvAsked = {"hppRecv", 452};
constexpr HppSite kRecvPollKick = {"hppRecv", 480};
constexpr HppSite kRecvSleepKick = {"hppRecv", 496};
constexpr HppSite kRecvSleep = {"hppRecv", 501};
constexpr HppSite kRecvPart = {"hppRecv", 525};
constexpr HppSite kRecvPartKick = {"hppRecv", 528};
constexpr HppSite kRecvPartWait = {"hppRecv", 532};
constexpr HppSite kRecvInPlace = {"hppRecv", 549};
constexpr HppSite kRecvOverrun = {"hppRecv", 554};
constexpr HppSite kRecvBufFailed = {"hppRecv", 568};
constexpr HppSite kRecvGathered = {"hppRecv", 579};
constexpr HppSite kRecvBadStatus = {"hppRecv", 585};
constexpr HppSite kSyncWait = {"hppSync", 638};

#endif
