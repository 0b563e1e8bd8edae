// A record made by hand on the user-space device with inaccessible pages on
// both sides of its region, so that any access outside the region faults,
// and the library's fatal end caught as an outcome instead of ending the
// process. The fuzz targets and the test suite share both.
#ifndef TESTS_KIT_GUARDED_RECORD_H
#define TESTS_KIT_GUARDED_RECORD_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "DruLogger.h"
#include "lib/wire/ring_wire.h"

namespace kit {

// Turns a mapped record into one on the slot pipe, as attaching leaves it
// but without the device request: the ring placed by the region's geometry,
// the header as the host lays it out (lock free, host busy).
inline HppHeader* attachRing(Hst* hst) {
    const HppRingGeometry ring = hppRingGeometry(static_cast<uint32_t>(hst->mapSize));
    hst->slotBase = hst->mapBase + ring.slotOffset;
    hst->slotCount = ring.slotCount;
    hst->hppEnabled = 1;
    HppHeader* hdr = hppHeaderAt(hst->mapBase);
    hppStore(hdr->lock, HPP_LOCK_FREE);
    hppStore(hdr->hostStatus, HPP_HOST_BUSY);
    return hdr;
}

// Runs body. True when it returned; false when the library ended the
// process, which then must have been with status 1 (any other status
// aborts). After a fatal end the record's mutex, which the skipped frames may
// hold, is released; body must keep no owning locals, since their
// destructors are skipped too. Outside a guarded body exit() is libc's.
bool runGuarded(Hst* hst, const std::function<void()>& body);

// A record opened and mapped as set-up leaves it, the region between two
// inaccessible pages.
class GuardedRecord {
public:
    GuardedRecord() = default;
    GuardedRecord(const GuardedRecord&) = delete;
    GuardedRecord& operator=(const GuardedRecord&) = delete;
    ~GuardedRecord() { close(); }
    // Classic pipe on a region of mapSize bytes (a whole number of pages).
    void openClassic(int mapSize);
    // Slot pipe on a ring of slotCount slots, the header laid out as the
    // host leaves it (lock free, host busy), and returned.
    HppHeader* openSlot(uint32_t slotCount);
    void close();
    Hst* hst = nullptr;
    int fd = -1;  // the descriptor, kept even when a case makes hst->fd dead

private:
    unsigned char* reserve_ = nullptr;
    size_t reserveLen_ = 0;
};

// n bytes that end where an inaccessible page begins, for a caller's buffer
// whose overrun must fault in every build.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t capacity);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    // The last n bytes before the guard page; n at most the capacity.
    unsigned char* tail(size_t n) const { return end_ - n; }
    size_t capacity() const { return capacity_; }

private:
    unsigned char* reserve_ = nullptr;
    size_t reserveLen_ = 0;
    unsigned char* end_ = nullptr;
    size_t capacity_ = 0;
};

}  // namespace kit

#endif
