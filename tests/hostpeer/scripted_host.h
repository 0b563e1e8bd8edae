// SPDX-License-Identifier: Apache-2.0
// A connection record on a 4 MiB slot ring with the ring host library run
// step by step by the test: host steps go before a guest call or into the
// device's KICK, WAIT and after-wake hooks, so an interleaving of guest and
// host steps plays the same way every time.
#ifndef TESTS_HOSTPEER_SCRIPTED_HOST_H
#define TESTS_HOSTPEER_SCRIPTED_HOST_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "DruLogger.h"
#include "hostpeer/ring_host.h"
#include "hostsim/hostsim.h"
#include "hostsim/slot_host.h"
#include "lib/wire/ring_verbs.h"
#include "tests/kit/slot_record.h"

// Keeps the bytes of every consumed slot.
struct RecordingRenderer : hostpeer::Renderer {
    void consume(const hostpeer::Slice* slices, uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i)
            bytes.insert(bytes.end(), slices[i].data, slices[i].data + slices[i].len);
    }
    void takeReply(std::vector<unsigned char>&) override {}
    std::vector<unsigned char> bytes;
};

class ScriptedHost : public ::testing::Test {
protected:
    static constexpr uint32_t kSlots = kit::kSlotRingSlots;
    static constexpr uint32_t kPartMax = kSlots * HPP_SLOT_SIZE;

    void SetUp() override {
        hostsim::reset();
        ASSERT_TRUE(record.open());
        hst = record.hst;
        conn = hostsim::connection(hst->fd);
        port = std::make_unique<hostsim::ConnectionPort>(*conn);
        host = std::make_unique<hostpeer::RingHost>(conn->hostRegion(), kit::kSlotMapSize, *port);
        host->layout();
        hdr = hppHeaderAt(conn->hostRegion());
        hostsim::setManualHost(
            [this](hostsim::Connection&) {
                if (onKick) onKick();
            },
            [this](hostsim::Connection& c) {
                if (onWait) onWait();
                // A wait that nothing will end: note it and end it, so the
                // test reports the hang instead of having one.
                if (!c.wakePending()) {
                    ++hangs;
                    c.wakeGuest();
                }
            },
            [this](hostsim::Connection&) {
                if (onWoken) onWoken();
            });
    }

    void TearDown() override {
        hostsim::setManualHost(nullptr, nullptr);
        host.reset();
        record.close();
    }

    // Guest: stages n bytes of a request and returns them.
    std::vector<unsigned char> stage(size_t n, uint8_t seed) {
        std::vector<unsigned char> bytes(n);
        for (size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<unsigned char>(seed + i * 31);
        unsigned char* dst = hstAlloc(hst, static_cast<int>(n));
        std::copy(bytes.begin(), bytes.end(), dst);
        return bytes;
    }

    // Guest: receives len bytes in one call and copies them out.
    std::vector<unsigned char> receive(uint32_t len) {
        unsigned char* out = nullptr;
        EXPECT_EQ(hstRecv(hst, static_cast<int>(len), &out), 0);
        return out ? std::vector<unsigned char>(out, out + len) : std::vector<unsigned char>();
    }

    static std::vector<unsigned char> replyOf(uint32_t len) {
        std::vector<unsigned char> r(len);
        for (uint32_t i = 0; i < len; ++i)
            r[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
        return r;
    }

    // Host: part k (from 0) of reply, parts of the ring's size.
    uint8_t post(const std::vector<unsigned char>& reply, uint32_t k) {
        const uint32_t at = k * kPartMax;
        const uint32_t len = std::min<uint32_t>(kPartMax, uint32_t(reply.size()) - at);
        return host->postPart(reply.data() + at, len, at + len < reply.size(), k == 0);
    }

    // Host: at the guest's "wait data in next slot", the next part goes in.
    // A wake already pending would end that wait with the old part in place.
    void postNextPartAtWait(const std::vector<unsigned char>& reply) {
        onWait = [this, &reply] {
            if (conn->wakePending()) ++staleParts;
            post(reply, ++partsPosted);
        };
    }

    kit::SlotRecord record;
    Hst* hst = nullptr;
    HppHeader* hdr = nullptr;  // the host's view
    std::shared_ptr<hostsim::Connection> conn;
    std::unique_ptr<hostsim::ConnectionPort> port;
    std::unique_ptr<hostpeer::RingHost> host;
    RecordingRenderer renderer;
    std::function<void()> onKick, onWait, onWoken;
    int hangs = 0;
    int staleParts = 0;
    uint32_t partsPosted = 0;

private:
};

#endif
