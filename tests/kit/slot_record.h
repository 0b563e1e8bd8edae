// Connection records made by hand on the user-space device, so that a test
// can play the host from the first byte: one on the classic pipe, one on a
// 4 MiB slot ring whose header the test sets, with a host that acts in the
// device's KICK and WAIT hooks (run synchronously in the calling thread) and
// posts reply parts as the host lays them out.
#ifndef TESTS_KIT_SLOT_RECORD_H
#define TESTS_KIT_SLOT_RECORD_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>

#include "DruLogger.h"
#include "hostpeer/ring_host.h"
#include "hostsim/hostsim.h"
#include "lib/wire/ring_wire.h"
#include "tests/kit/guarded_record.h"

namespace kit {

constexpr int kSlotMapSize = 0x400000;
constexpr uint32_t kSlotRingSlots = hppRingGeometry(kSlotMapSize).slotCount;

// Byte i of every reply part the test host posts.
inline uint8_t pattern(uint32_t i) {
    return static_cast<uint8_t>(i * 7 + (i >> 12));
}

inline bool matchesPattern(const unsigned char* p, uint32_t len, uint32_t offset = 0) {
    for (uint32_t i = 0; i < len; ++i)
        if (p[i] != pattern(offset + i)) return false;
    return true;
}

// A record on an opened and mapped device, as set-up leaves it; released
// with hstDestroy and delete like a client's.
class ClassicRecord {
public:
    ClassicRecord() = default;
    ~ClassicRecord() { close(); }
    ClassicRecord(const ClassicRecord&) = delete;
    ClassicRecord& operator=(const ClassicRecord&) = delete;

    // False when the device does not open or map.
    bool open(int mapSize) {
        hst = new Hst();
        hst->mapSize = mapSize;
        hst->fd = ::open("/dev/kyrdruipc", O_RDWR);
        if (hst->fd <= 0) return false;
        void* region = mmap(nullptr, static_cast<size_t>(mapSize), PROT_READ | PROT_WRITE,
                            MAP_SHARED, hst->fd, 0);
        if (region == MAP_FAILED) return false;
        hst->mapBase = static_cast<unsigned char*>(region);
        return true;
    }
    void close() {
        if (!hst) return;
        hstDestroy(hst);
        delete hst;
        hst = nullptr;
    }
    Hst* hst = nullptr;
};

// A record on a 4 MiB slot ring, the header as the host leaves it (lock
// free, host busy).
class SlotRecord : public ClassicRecord {
public:
    static constexpr uint32_t kSlots = kSlotRingSlots;

    ~SlotRecord() { close(); }

    bool open() {
        if (!ClassicRecord::open(kSlotMapSize)) return false;
        hdr = attachRing(hst);
        return true;
    }
    void close() {
        if (hooked_) hostsim::setManualHost(nullptr, nullptr);
        hooked_ = false;
        ClassicRecord::close();
    }

    unsigned char* slot(uint32_t i) const { return hppSlotAt(hst->slotBase, i); }

    // The test is the host in the device's hooks: each KICK and WAIT is
    // counted with the status it found and runs onKick or onWait; a WAIT is
    // then woken at once.
    void hostInHooks() {
        hooked_ = true;
        hostsim::setManualHost(
            [this](hostsim::Connection&) {
                ++kicks;
                hostStatusAtKick = hppLoad(hdr->hostStatus);
                if (onKick) onKick();
            },
            [this](hostsim::Connection& c) {
                ++waits;
                guestStatusAtWait = hppLoad(hdr->guestStatus);
                if (onWait) onWait();
                c.wakeGuest();
            });
    }

    // Host: a reply part of len bytes (byte i = pattern(offset + i)) from
    // slot 0, as the host lays it out; an empty part is one empty slice.
    void postPart(uint32_t len, uint8_t hostStatus, uint32_t offset = 0) {
        for (uint32_t i = 0; i < len; ++i)
            hst->slotBase[i] = pattern(offset + i);
        const uint32_t k = ringhost::partSlots(len);
        hppCommitSlot(hdr, k - 1, len - (k - 1) * HPP_SLOT_SIZE, k);
        hppStore(hdr->hostStatus, hostStatus);
        hppStore(hdr->respReady, uint8_t(1));
    }

    HppHeader* hdr = nullptr;
    int kicks = 0;
    int waits = 0;
    int hostStatusAtKick = -1;
    int guestStatusAtWait = -1;
    std::function<void()> onKick;
    std::function<void()> onWait;

private:
    bool hooked_ = false;
};

}  // namespace kit

#endif
