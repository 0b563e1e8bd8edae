// A connection record on a 4 MiB slot ring of the user-space device, with
// the test as the host: it sets the header and acts in the KICK and WAIT
// hooks, which run synchronously in the calling thread.
#ifndef TESTS_SLOTPIPE_RING_FIXTURE_H
#define TESTS_SLOTPIPE_RING_FIXTURE_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "DruLogger.h"
#include "hostsim/hostsim.h"
#include "wire/ring_wire.h"
#include "tests/common/slot_record.h"

class RingTest : public ::testing::Test {
protected:
    static constexpr int kMapSize = kSlotMapSize;
    static constexpr uint32_t kSlots = kSlotRingSlots;

    void SetUp() override {
        hostsim::reset();
        hst = openSlotRecord();
        ASSERT_NE(hst, nullptr);
        hdr = hppHeaderAt(hst->mapBase);
        hdr->lock = HPP_LOCK_FREE;
        hostsim::setManualHost(
            [this](hostsim::Connection&) {
                ++kicks;
                hostStatusAtKick = hdr->hostStatus;
                if (onKick) onKick();
            },
            [this](hostsim::Connection& c) {
                ++waits;
                guestStatusAtWait = hdr->guestStatus;
                if (onWait) onWait();
                c.wakeGuest();
            });
    }

    void TearDown() override {
        hostsim::setManualHost(nullptr, nullptr);
        closeSlotRecord(hst);
        _DruTracingConfig = 0;
    }

    unsigned char* slot(uint32_t i) const { return hst->slotBase + size_t(i) * HPP_SLOT_SIZE; }

    // Posts a reply part of len bytes (byte i = pattern(offset + i)) from
    // slot 0, as the host lays it out.
    void postPart(uint32_t len, uint8_t hostStatus, uint32_t offset = 0) {
        for (uint32_t i = 0; i < len; ++i)
            hst->slotBase[i] = pattern(offset + i);
        const uint32_t k = (len + HPP_SLOT_SIZE - 1) / HPP_SLOT_SIZE;
        hdr->sliceLen[k - 1] = len - (k - 1) * HPP_SLOT_SIZE;
        hdr->idxTail = k;
        hdr->hostStatus = hostStatus;
        hdr->respReady = 1;
    }

    static uint8_t pattern(uint32_t i) { return static_cast<uint8_t>(i * 7 + (i >> 12)); }

    static bool matchesPattern(const unsigned char* p, uint32_t len, uint32_t offset = 0) {
        for (uint32_t i = 0; i < len; ++i)
            if (p[i] != pattern(offset + i)) return false;
        return true;
    }

    // Runs f with tracing on and returns what it logged.
    template <typename F>
    std::string traced(F f) {
        _DruTracingConfig = 1;
        ::testing::internal::CaptureStderr();
        f();
        std::string out = ::testing::internal::GetCapturedStderr();
        _DruTracingConfig = 0;
        return out;
    }

    Hst* hst = nullptr;
    HppHeader* hdr = nullptr;
    int kicks = 0;
    int waits = 0;
    int hostStatusAtKick = -1;
    int guestStatusAtWait = -1;
    std::function<void()> onKick;
    std::function<void()> onWait;

private:
};

#endif
