// SPDX-License-Identifier: Apache-2.0
// The record's layout in the host build, checked when this file compiles.
// The encoders allocate Hst themselves, so its field offsets are ABI. The
// host build's std::recursive_mutex is glibc's pthread_mutex_t (40 bytes at
// 64 bits, 24 at 32); the device's C library has its own size, so there
// every field after `lock` sits elsewhere. A change of the record or of the
// host's C library shows here first.
#include "include/DruLogger.h"

#include <stddef.h>
#include <stdint.h>

namespace {

struct Layout {
    size_t size, recvBuf, sendLen, sendBuf, fd, lock, slotPos, flushed, clientName, mapBase,
        mapSize, slotBase, slotCount, hppEnabled, pendingMark;
};

#if UINTPTR_MAX == 0xffffffffu
constexpr size_t kMutex = 24;
constexpr Layout kHost{364, 24, 28, 36, 40, 48, 72, 84, 85, 344, 348, 352, 356, 360, 361};
#else
constexpr size_t kMutex = 40;
constexpr Layout kHost{400, 24, 32, 40, 48, 56, 96, 108, 109, 368, 376, 384, 392, 396, 397};
#endif

static_assert(sizeof(std::recursive_mutex) == kMutex, "the host's mutex changed size");
static_assert(sizeof(Hst) == kHost.size, "Hst changed size");
// The ints before recvBuf are packed from offset 0.
static_assert(offsetof(Hst, writeLen) == 0 && offsetof(Hst, recvBufPos) == 20, "Hst's head moved");
static_assert(offsetof(Hst, recvBuf) == kHost.recvBuf, "recvBuf moved");
static_assert(offsetof(Hst, sendLen) == kHost.sendLen, "sendLen moved");
static_assert(offsetof(Hst, sendBuf) == kHost.sendBuf, "sendBuf moved");
static_assert(offsetof(Hst, fd) == kHost.fd, "fd moved");
static_assert(offsetof(Hst, lock) == kHost.lock, "lock moved");
static_assert(offsetof(Hst, slotPos) == kHost.slotPos, "slotPos moved");
static_assert(offsetof(Hst, flushed) == kHost.flushed, "flushed moved");
static_assert(offsetof(Hst, clientName) == kHost.clientName, "clientName moved");
static_assert(offsetof(Hst, mapBase) == kHost.mapBase, "mapBase moved");
static_assert(offsetof(Hst, mapSize) == kHost.mapSize, "mapSize moved");
static_assert(offsetof(Hst, slotBase) == kHost.slotBase, "slotBase moved");
static_assert(offsetof(Hst, slotCount) == kHost.slotCount, "slotCount moved");
static_assert(offsetof(Hst, hppEnabled) == kHost.hppEnabled, "hppEnabled moved");
static_assert(offsetof(Hst, pendingMark) == kHost.pendingMark, "pendingMark moved");

}  // namespace
