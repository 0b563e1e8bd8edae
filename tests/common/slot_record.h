// A connection record on the slot pipe over a 4 MiB region of the user-space
// device, made by hand so that a test can play the host from the first byte.
#ifndef TESTS_COMMON_SLOT_RECORD_H
#define TESTS_COMMON_SLOT_RECORD_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "DruLogger.h"
#include "wire/ring_wire.h"

constexpr int kSlotMapSize = 0x400000;
constexpr HppRingGeometry kSlotRing = hppRingGeometry(kSlotMapSize);
constexpr uint32_t kSlotRingSlots = kSlotRing.slotCount;

// Opens the device and maps the region; null when either fails.
inline Hst* openSlotRecord() {
    int fd = open("/dev/kyrdruipc", O_RDWR);
    if (fd <= 0) return nullptr;
    void* region = mmap(nullptr, kSlotMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (region == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    Hst* hst = new Hst();
    hst->fd = fd;
    hst->mapBase = static_cast<unsigned char*>(region);
    hst->mapSize = kSlotMapSize;
    hst->slotBase = hst->mapBase + kSlotRing.slotOffset;
    hst->slotCount = kSlotRing.slotCount;
    hst->hppEnabled = 1;
    return hst;
}

// Unmaps, closes and releases what the slot pipe may have allocated.
inline void closeSlotRecord(Hst* hst) {
    if (!hst) return;
    munmap(hst->mapBase, kSlotMapSize);
    close(hst->fd);
    free(hst->recvBuf);
    delete[] hst->sendBuf;
    delete hst;
}

#endif
