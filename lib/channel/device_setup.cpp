// SPDX-License-Identifier: Apache-2.0
// Connection set-up and teardown: opening the device, the client name and
// handshake block, the channel class and mapping, the transport choice.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cctype>

#include <kyr/KyrFilterAppsManager.h>

#include "DruLogger.h"
#include "lib/buffers/hst_buffers.h"
#include "lib/classic/classic_pipe.h"
#include "lib/device/device_calls.h"
#include "lib/diag/trace.h"
#include "lib/slotpipe/hpp_internal.h"
#include "lib/wire/classic_wire.h"
#include "lib/wire/device_wire.h"

namespace {

// The record's name field is the handshake block that goes out whole.
constexpr size_t kNameField = kHstHandshakeSize;
static_assert(sizeof(Hst::clientName) == kNameField, "the name field is the handshake block");
constexpr uid_t kFirstAppUid = 10000;
// Suffix lengths cut off the name once the handshake block is out:
// " I A" on the slot pipe (S was cut before), " I A S" on the classic pipe.
constexpr size_t kSlotCut = 4;
constexpr size_t kClassicCut = 6;
constexpr size_t kSuffixSCut = 2;

// Names of system and benchmark packages, which keep the small channel.
constexpr const char* kSmallChannelPrefixes[] = {
    "com.quorvantel",        "com.tevora", "com.lum.depot",
    "com.android",           "com.google", "com.location.provider",
    "com.antutu.ABenchMark",
};

// Appends to clientName, never past the field; the text stays terminated.
__attribute__((format(printf, 2, 3))) void appendName(Hst* hst, const char* fmt, ...) {
    size_t len = strnlen(hst->clientName, kNameField - 1);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(hst->clientName + len, kNameField - len, fmt, ap);
    va_end(ap);
}

// Removes the last n characters of clientName (all of them if it is shorter).
void cutName(Hst* hst, size_t n) {
    size_t len = strnlen(hst->clientName, kNameField - 1);
    hst->clientName[len > n ? len - n : 0] = '\0';
}

// The first token of /proc/<pid>/cmdline: up to the first white space, NUL
// or end of file, at most 255 characters; empty when the file does not open.
void readProcessName(Hst* hst, pid_t pid) {
    hst->clientName[0] = '\0';
    char path[64];
    snprintf(path, sizeof path, "/%s/%u/%s", "proc", static_cast<unsigned>(pid), "cmdline");
    FILE* file = fopen(path, "r");
    if (!file) return;
    size_t len = 0;
    for (int c; len < kNameField - 1 && (c = getc(file)) != EOF && c != '\0' && !isspace(c);)
        hst->clientName[len++] = static_cast<char>(c);
    hst->clientName[len] = '\0';
    fclose(file);
}

// The handshake block goes out whole over the classic pipe before the
// device switches the connection to the slot pipe; then the ring is placed
// in the region and the entry points turn over to the slot pipe.
void switchToSlotPipe(Hst* hst) {
    hstWriteAllDirect(hst, hst->clientName, kNameField);
    hstClassicFlush(hst);
    hppRequestEnable(hst);
    hppPlaceRing(hst);
    cutName(hst, kSuffixSCut);
}

}  // namespace

int hstLibInit() {
    return 0;
}

int hstInit(Hst* hst) {
    hst->fd = hstDeviceOpen();
    return hst->fd < 0 ? -1 : 0;
}

int hstNeedHighMem(const char* name) {
    if (getuid() < kFirstAppUid) return 0;
    for (const char* prefix : kSmallChannelPrefixes) {
        if (strncmp(name, prefix, strlen(prefix)) == 0) return 0;
    }
    return 1;
}

int hstInitClientDruIpc(Hst* hst) {
    const bool group2 = hstNeedHighMem(hst->clientName) != 0;
    if (group2) DRU_INFO("%s: Attempting to get GROUP2 cid\n", kCidSite.fn);
    int channelClass = 0;
    if (!hstDeviceChannelClass(hst, group2, &channelClass)) return -1;
    if (channelClass == kHstClassSmall)
        hst->mapSize = kHstSmallMapSize;
    else if (channelClass == kHstClassLarge)
        hst->mapSize = kHstLargeMapSize;
    if (!hstDeviceMap(hst)) return -1;
    NegotiatePipeType(hst);
    DRU_INFO("%s: data mapped to %p with size %d\n", kCidSite.fn, static_cast<void*>(hst->mapBase),
             hst->mapSize);
    return 0;
}

int NegotiatePipeType(Hst* hst) {
    int slot = hst->mapSize == kHstLargeMapSize && _hppNeedEnabled(hst->clientName) ? 1 : 0;
    appendName(hst, " %d", slot);
    if (!slot) return 2;
    switchToSlotPipe(hst);
    return static_cast<int>(hst->slotCount);
}

int hstInitClient(Hst* hst) {
    android::KyrFilterAppsManager policy;
    pid_t pid = getpid();
    pid_t tid = gettid();
    DRU_INFO("Attempting to create new SOCKET connection pid = %d, tid = %d\n", pid, tid);
    readProcessName(hst, pid);
    const android::String16 name(hst->clientName);
    int imageDetection = policy.isImageDetectionEnabled(name) ? 1 : 0;
    int angleDisabled = policy.isAngleDisabled(name) ? 1 : 0;
    appendName(hst, " (pid %d, tid %d) %d %d", pid, tid, imageDetection, angleDisabled);
    hst->clientName[kNameField - 1] = '\0';
    if (hstInitClientDruIpc(hst) != 0) {
        hst->connected = 0;
        hstDestroy(hst);
        hstInit(hst);
        return -1;
    }
    // Staged only: the block leads the first flush, ahead of every request.
    if (!hst->hppEnabled) hstWriteAllDirect(hst, hst->clientName, kNameField);
    cutName(hst, hst->hppEnabled ? kSlotCut : kClassicCut);
    DRU_INFO("New SOCKET connection: %s\n", hst->clientName);
    hst->connected = 1;
    hst->pendingMark = 0;
    return 0;
}

void hstDestroy(Hst* hst) {
    hstDeviceClose(hst);
    hstReleaseSendBuf(hst);
    hstReleaseRecvBuf(hst);
}
