// SPDX-License-Identifier: Apache-2.0
// A connection record made by hand on a 4 MiB slot ring of the user-space
// device, so that a test can play the host from the first byte: the test
// sets the header, acts in the device's KICK and WAIT hooks (run
// synchronously in the calling thread) and posts reply parts as the host
// lays them out.
#ifndef TESTS_KIT_SLOT_RECORD_H
#define TESTS_KIT_SLOT_RECORD_H

#include <functional>

#include "DruLogger.h"
#include "hostpeer/ring_host.h"
#include "hostsim/hostsim.h"
#include "lib/wire/ring_verbs.h"
#include "tests/kit/record.h"

namespace kit {

constexpr int kSlotMapSize = kHstLargeMapSize;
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

// A record on a 4 MiB slot ring, the header as the host leaves it (lock
// free, host busy).
class SlotRecord : public HandRecord {
public:
    static constexpr uint32_t kSlots = kSlotRingSlots;

    ~SlotRecord() { close(); }

    bool open() {
        hdr = openSlot(kSlots);
        return hdr != nullptr;
    }
    void close() {
        if (hooked_) hostsim::setManualHost(nullptr, nullptr);
        hooked_ = false;
        HandRecord::close();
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
        hppCommitPart(hdr, len);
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
