// SPDX-License-Identifier: Apache-2.0
// Records made by hand on the user-space device, their regions mapped
// plainly or between inaccessible pages; buffers that end at one.
#include "tests/kit/record.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/slotpipe/hpp_internal.h"

namespace {

constexpr size_t kPage = 4096;

size_t pagesFor(size_t n) {
    return (n + kPage - 1) / kPage * kPage;
}

// len inaccessible bytes, or the end of the process.
unsigned char* reserve(size_t len) {
    void* at = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) abort();
    return static_cast<unsigned char*>(at);
}

// Turns a mapped record into one on the slot pipe, as set-up leaves it but
// without the device request: the ring placed as the library places it, the
// header as the host lays it out (lock free, host busy).
HppHeader* attachRing(Hst* hst) {
    hppPlaceRing(hst);
    HppHeader* hdr = hppHeaderAt(hst->mapBase);
    hppStore(hdr->lock, HPP_LOCK_FREE);
    hppStore(hdr->hostStatus, HPP_HOST_BUSY);
    return hdr;
}

}  // namespace

namespace kit {

bool HandRecord::openClassic(int mapSize) {
    hst = new Hst();
    hst->mapSize = mapSize;
    fd = open(kHstDevicePath, O_RDWR);
    hst->fd = fd;
    if (fd <= 0) return false;
    hst->mapBase = map(mapSize);
    return hst->mapBase != nullptr;
}

HppHeader* HandRecord::openSlot(uint32_t slotCount) {
    if (!openClassic(static_cast<int>(HPP_HEADER_SIZE + slotCount * HPP_SLOT_SIZE))) return nullptr;
    return attachRing(hst);
}

unsigned char* HandRecord::map(int mapSize) {
    const size_t len = static_cast<size_t>(mapSize);
    if (!guarded_) {
        void* region = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        return region == MAP_FAILED ? nullptr : static_cast<unsigned char*>(region);
    }
    reserveLen_ = len + 2 * kPage;
    reserve_ = reserve(reserveLen_);
    void* region =
        mmap(reserve_ + kPage, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (region != reserve_ + kPage) abort();
    return static_cast<unsigned char*>(region);
}

void HandRecord::close() {
    if (!hst) return;
    hst->fd = fd;
    hstDestroy(hst);  // unmaps the region, as on the device
    delete hst;
    hst = nullptr;
    if (!reserve_) return;
    // Only the guard pages are still ours: the region's pages went with
    // hstDestroy, and the allocator may already have mapped something there.
    munmap(reserve_, kPage);
    munmap(reserve_ + reserveLen_ - kPage, kPage);
    reserve_ = nullptr;
}

GuardedBuffer::GuardedBuffer(size_t capacity) : capacity_(capacity) {
    const size_t usable = pagesFor(capacity);
    reserveLen_ = usable + 2 * kPage;
    reserve_ = reserve(reserveLen_);
    if (mprotect(reserve_ + kPage, usable, PROT_READ | PROT_WRITE) != 0) abort();
    end_ = reserve_ + kPage + usable;
}

GuardedBuffer::~GuardedBuffer() {
    munmap(reserve_, reserveLen_);
}

}  // namespace kit
