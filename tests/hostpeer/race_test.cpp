// SPDX-License-Identifier: Apache-2.0
// The ring host's rules, one race each: the interleaving of guest and host
// steps that the rule closes, played with the host run step by step. The
// rule's host gets the guest through with the right bytes; a host that
// breaks the rule leaves the guest in a wait nothing ends (counted as a
// hang), gives a wake that would end a later wait before its part is in
// place (a stale part), or strands a request.
#include <sys/ioctl.h>

#include <cstring>

#include "lib/wire/device_wire.h"
#include "tests/hostpeer/scripted_host.h"

namespace {

// Guest steps that fall between two device requests, played on the guest's
// own mapping with the guest's header verbs.
class GuestSteps {
public:
    explicit GuestSteps(Hst* hst) : hdr_(hppHeaderAt(hst->mapBase)), fd_(hst->fd) {}
    void lock() {
        while (hppExchange(hdr_->lock, HPP_LOCK_HELD) != HPP_LOCK_FREE) {
        }
    }
    void unlock() { hppExchange(hdr_->lock, HPP_LOCK_FREE); }
    void setGuestStatus(uint8_t v) {
        lock();
        hppStore(hdr_->guestStatus, v);
        unlock();
    }
    // The sleeping pass of a receive up to its wait: the status it read.
    uint8_t announceSleep() {
        lock();
        const uint8_t s = hppLoad(hdr_->hostStatus);
        if (s != HPP_HOST_MORE) hppStore(hdr_->guestStatus, HPP_GUEST_WAIT_DATA);
        unlock();
        return s;
    }
    uint8_t respReady() const { return hppLoad(hdr_->respReady); }
    uint8_t hostStatus() const { return hppLoad(hdr_->hostStatus); }
    void clearHostStatus() { hppStore(hdr_->hostStatus, HPP_HOST_BUSY); }
    int wait() { return ioctl(fd_, HPP_IOCTL_WAIT); }
    int kick() { return ioctl(fd_, HPP_IOCTL_KICK); }

private:
    HppHeader* hdr_;
    int fd_;
};

class Race : public ScriptedHost {
protected:
    void SetUp() override {
        ScriptedHost::SetUp();
        guest = std::make_unique<GuestSteps>(hst);
    }
    std::unique_ptr<GuestSteps> guest;
};

// Whether the host keeps the rule under test or breaks it.
class RuleRace : public Race, public ::testing::WithParamInterface<bool> {
protected:
    bool keepsRule() const { return GetParam(); }
};

std::string ruleName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "KeepsRule" : "BreaksRule";
}

// R1. A host that stores hostStatus HPP_HOST_MORE and respReady but looks at
// guestStatus only later can find the HPP_GUEST_WAIT_DATA of the guest that
// has already taken the part and waits for the next: its wake is then pending before the next
// part is in place.
using PostUnderLock = RuleRace;

TEST_P(PostUnderLock, FirstPartOfSeveral) {
    const std::vector<unsigned char> reply = replyOf(kPartMax + 100);
    if (keepsRule()) {
        EXPECT_EQ(post(reply, 0), HPP_GUEST_IDLE);
    } else {
        memcpy(hst->slotBase, reply.data(), kPartMax);
        hppCommitSlot(hdr, kSlots - 1, HPP_SLOT_SIZE, kSlots);
        hppStore(hdr->hostStatus, HPP_HOST_MORE);
        hppStore(hdr->respReady, 1);
        // Its look at guestStatus lands at the part-taken kick.
        onKick = [this] {
            if (hppLoad(hdr->guestStatus) == HPP_GUEST_WAIT_DATA) conn->wakeGuest();
            onKick = nullptr;
        };
    }
    postNextPartAtWait(reply);
    EXPECT_EQ(receive(uint32_t(reply.size())), reply);
    EXPECT_EQ(hangs, 0);
    EXPECT_EQ(staleParts, keepsRule() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Hosts, PostUnderLock, ::testing::Bool(), ruleName);

// R2. The guest reads hostStatus and stores guestStatus HPP_GUEST_WAIT_READ
// in one locked section before a sync wait. A host that reads guestStatus
// before that section and stores HPP_HOST_IDLE after it wakes nobody.
using IdleUnderLock = RuleRace;

TEST_P(IdleUnderLock, SyncWaitingForABusyHost) {
    uint8_t seen = 0;
    if (keepsRule()) {
        onWait = [this] { host->goIdle(); };
    } else {
        seen = hppLoad(hdr->guestStatus);
        onWait = [this, &seen] {
            hppStore(hdr->hostStatus, HPP_HOST_IDLE);
            if (seen == HPP_GUEST_WAIT_READ) conn->wakeGuest();
        };
    }
    EXPECT_EQ(hppSync(hst), 0);
    EXPECT_EQ(hangs, keepsRule() ? 0 : 1);
    EXPECT_FALSE(conn->wakePending());
    EXPECT_EQ(hppLoad(hdr->hostStatus), HPP_HOST_IDLE);
}

INSTANTIATE_TEST_SUITE_P(Hosts, IdleUnderLock, ::testing::Bool(), ruleName);

// R2, second half: a guest asleep for a reply (HPP_GUEST_WAIT_DATA) with none
// posted sleeps for a request the host has not seen; going idle wakes it, and
// a reply posted meanwhile is left to the posting's own wake.
TEST_F(Race, GoingIdleWakesAGuestAsleepForAnUnseenRequest) {
    struct Case {
        uint8_t guestStatus, respReady;
        bool wakes;
    };
    for (const Case& c : {Case{HPP_GUEST_IDLE, 0, false}, Case{HPP_GUEST_POLL, 0, false},
                          Case{HPP_GUEST_WAIT_READ, 0, true}, Case{HPP_GUEST_WAIT_DATA, 0, true},
                          Case{HPP_GUEST_WAIT_DATA, 1, false}}) {
        hppStore(hdr->guestStatus, c.guestStatus);
        hppStore(hdr->respReady, c.respReady);
        EXPECT_EQ(host->goIdle(), c.wakes) << int(c.guestStatus) << " " << int(c.respReady);
        EXPECT_EQ(port->pollKick(), false);
        EXPECT_EQ(conn->wakePending(), c.wakes);
        if (c.wakes) {
            EXPECT_EQ(guest->wait(), 0);
        }
    }
}

// R3. A host that wakes a sync's guest after consuming its slots, and again
// when it goes idle while the guest has not yet stored HPP_GUEST_IDLE, leaves
// a wake pending; it ends the next reply's "wait data in next slot" early.
using WakeSyncOnlyWhenIdle = RuleRace;

TEST_P(WakeSyncOnlyWhenIdle, ThenATwoPartReply) {
    const std::vector<unsigned char> request = stage(100, 1);
    onWait = [this] {
        while (host->consumeSlots(renderer) > 0) {
        }
        if (keepsRule()) {
            host->goIdle();
        } else {
            if (hppLoad(hdr->guestStatus) == HPP_GUEST_WAIT_READ) conn->wakeGuest();
            onWoken = [this] {
                host->goIdle();
                onWoken = nullptr;
            };
        }
        onWait = nullptr;
    };
    EXPECT_EQ(hppSync(hst), 0);
    EXPECT_EQ(renderer.bytes, request);
    EXPECT_EQ(conn->wakePending(), !keepsRule());

    // The next request's kick brings the idle host back with a reply of two
    // parts.
    const std::vector<unsigned char> reply = replyOf(kPartMax + 5000);
    stage(16, 2);
    onKick = [this, &reply] {
        onKick = nullptr;
        while (host->consumeSlots(renderer) > 0) {
        }
        host->resume();
        post(reply, 0);
    };
    postNextPartAtWait(reply);
    EXPECT_EQ(receive(uint32_t(reply.size())), reply);
    EXPECT_EQ(hangs, 0);
    EXPECT_EQ(staleParts, keepsRule() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Hosts, WakeSyncOnlyWhenIdle, ::testing::Bool(), ruleName);

// R4. The guest tests respReady before its sleeping pass and not again
// before it sleeps; a single-part reply posted between the two found it
// polling (HPP_GUEST_POLL), so the post gave no wake.
struct Watch {
    const char* name;
    bool watches;
    bool guestReadsFirst;  // the guest saw the reply and read it before the watch looked
};

class WatchSinglePart : public Race, public ::testing::WithParamInterface<Watch> {};

TEST_P(WatchSinglePart, PostBetweenTheGuestsLastLookAndItsSleep) {
    const Watch& w = GetParam();
    const std::vector<unsigned char> reply = replyOf(300);
    guest->setGuestStatus(HPP_GUEST_POLL);
    ASSERT_EQ(guest->respReady(), 0);
    EXPECT_EQ(host->postPart(reply.data(), 300, false, true), HPP_GUEST_POLL);
    if (w.watches) {
        EXPECT_TRUE(host->watchStep());
    }
    if (w.guestReadsFirst) {
        unsigned char* out = nullptr;
        ASSERT_EQ(hppRecv(hst, 300, &out), 0);
        EXPECT_EQ(std::vector<unsigned char>(out, out + 300), reply);
        // The reply is read: the watch ends without a wake that the guest's
        // next wait would take.
        EXPECT_FALSE(host->watchStep());
        EXPECT_FALSE(conn->wakePending());
        return;
    }
    EXPECT_EQ(guest->announceSleep(), HPP_HOST_BUSY);
    if (w.watches) {
        EXPECT_FALSE(host->watchStep());
    }
    EXPECT_EQ(guest->wait(), 0);
    EXPECT_EQ(hangs, w.watches ? 0 : 1);
    unsigned char* out = nullptr;
    ASSERT_EQ(hppRecv(hst, 300, &out), 0);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 300), reply);
    EXPECT_FALSE(conn->wakePending());
}

INSTANTIATE_TEST_SUITE_P(Hosts, WatchSinglePart,
                         ::testing::Values(Watch{"Watches", true, false},
                                           Watch{"DoesNotWatch", false, false},
                                           Watch{"GuestReadsFirst", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// R5. A guest that read hostStatus HPP_HOST_IDLE stores HPP_HOST_BUSY and kicks
// later. A host that leaves idle on its own and posts the first of two parts
// meanwhile has its HPP_HOST_MORE overwritten: the guest would take one part as the whole reply.
using ChangeStatusOnlyAfterAKick = RuleRace;

TEST_P(ChangeStatusOnlyAfterAKick, GuestKicksAnIdleHost) {
    const std::vector<unsigned char> reply = replyOf(kPartMax + 64);
    host->goIdle();
    guest->setGuestStatus(HPP_GUEST_POLL);
    ASSERT_EQ(guest->hostStatus(), HPP_HOST_IDLE);  // the guest's busy poll reads it
    if (!keepsRule()) {
        host->resume();
        post(reply, 0);
    }
    guest->clearHostStatus();
    ASSERT_EQ(guest->kick(), 0);
    if (!keepsRule()) {
        EXPECT_EQ(guest->hostStatus(), HPP_HOST_BUSY) << "part 1 of 2 reads as the whole reply";
        return;
    }
    // The kick was kept until the host took it.
    ASSERT_TRUE(port->pollKick());
    host->resume();
    post(reply, 0);
    EXPECT_EQ(guest->hostStatus(), HPP_HOST_MORE);
    postNextPartAtWait(reply);
    unsigned char* out = nullptr;
    ASSERT_EQ(hppRecv(hst, int(reply.size()), &out), 0);
    EXPECT_EQ(std::vector<unsigned char>(out, out + reply.size()), reply);
    EXPECT_EQ(hangs + staleParts, 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ChangeStatusOnlyAfterAKick, ::testing::Bool(), ruleName);

// R6. The host finds the ring empty and goes idle; in between the guest
// commits a request and its flush, reading hostStatus HPP_HOST_BUSY, gives no
// kick.
using ConsumeWhileIdle = RuleRace;

TEST_P(ConsumeWhileIdle, FlushRacingTheHostGoingIdle) {
    ASSERT_TRUE(host->ringEmpty());
    const std::vector<unsigned char> request = stage(200, 3);
    ASSERT_EQ(hppFlush(hst), 0);
    host->goIdle();
    if (!keepsRule()) {
        EXPECT_FALSE(host->ringEmpty());
        EXPECT_FALSE(port->pollKick()) << "stranded: no kick will come for it";
        return;
    }
    host->consumeWhileIdle(renderer);
    EXPECT_EQ(renderer.bytes, request);
    EXPECT_EQ(hppLoad(hdr->hostStatus), HPP_HOST_IDLE);
    // Its reply waits for the kick of the guest's receive.
    const std::vector<unsigned char> reply = replyOf(1000);
    int kicks = 0;
    onKick = [&] {
        ++kicks;
        host->resume();
        post(reply, 0);
    };
    EXPECT_EQ(receive(1000), reply);
    EXPECT_EQ(kicks, 1);
    EXPECT_EQ(hangs, 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ConsumeWhileIdle, ::testing::Bool(), ruleName);

}  // namespace
