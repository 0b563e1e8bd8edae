// SPDX-License-Identifier: Apache-2.0
// The tests' connection records, each made one way. By the library, as a
// client makes them: owned, and connected on either pipe. By hand on the
// user-space device, so that a test or a fuzz target plays the host from the
// first byte: on the classic pipe or on a slot ring, the region mapped
// plainly or between inaccessible pages so that any access outside it
// faults. And the library's fatal end caught as an outcome instead of
// ending the process. The fuzz targets and the test suite share all of it.
#ifndef TESTS_KIT_RECORD_H
#define TESTS_KIT_RECORD_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "DruLogger.h"
#include "hostsim/hostsim.h"
#include "lib/wire/device_wire.h"
#include "lib/wire/ring_verbs.h"
#include "streamclient/stream_client.h"

namespace kit {

using streamclient::newRecord;
using streamclient::Record;

// A channel class that names no region size: set-up keeps the preset one.
constexpr int kClassOfPresetSize = 9;

// A classic connection on a region of mapSize bytes, for a test that watches
// the device's requests: its handshake block already out and the device's
// records cleared. Null when set-up failed.
inline Record connectClassic(int mapSize) {
    hostsim::reset();
    hostsim::setUid(0);
    hostsim::setChannelClass(kClassOfPresetSize);
    Record hst = newRecord(mapSize);
    if (streamclient::setUpProblem(hst.get(), false)) return nullptr;
    hstFlush(hst.get());  // the handshake block
    hostsim::reset();
    return hst;
}

// A slot-pipe connection as a client makes it, in a process that the policy
// lets use the slot pipe. Null when set-up failed or chose the classic pipe.
inline Record connectSlot() {
    Record hst = newRecord(kHstSmallMapSize);
    if (streamclient::setUpProblem(hst.get(), true)) return nullptr;
    return hst;
}

// A record opened and mapped by hand as set-up leaves it, released with
// hstDestroy and delete like a client's.
class HandRecord {
public:
    HandRecord() = default;
    HandRecord(const HandRecord&) = delete;
    HandRecord& operator=(const HandRecord&) = delete;
    ~HandRecord() { close(); }

    // Classic pipe on a region of mapSize bytes (a whole number of pages);
    // false when the device does not open or map.
    bool openClassic(int mapSize);
    // Slot pipe on a ring of slotCount slots, the header laid out as the
    // host leaves it (lock free, host busy) and returned; null when the
    // device does not open or map.
    HppHeader* openSlot(uint32_t slotCount);
    void close();

    Hst* hst = nullptr;
    int fd = -1;  // the descriptor, kept even when a case makes hst->fd dead

protected:
    // Guarded: the region between two inaccessible pages.
    explicit HandRecord(bool guarded) : guarded_(guarded) {}

private:
    unsigned char* map(int mapSize);

    const bool guarded_ = false;
    unsigned char* reserve_ = nullptr;
    size_t reserveLen_ = 0;
};

// A hand-made record whose region lies between two inaccessible pages.
class GuardedRecord : public HandRecord {
public:
    GuardedRecord() : HandRecord(true) {}
};

// Runs body. True when it returned; false when the library ended the
// process, which then must have been with status 1 (any other status
// aborts). After a fatal end the record's mutex, which the skipped frames may
// hold, is released; body must keep no owning locals, since their
// destructors are skipped too. Outside a guarded body exit() is libc's.
bool runGuarded(Hst* hst, const std::function<void()>& body);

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
