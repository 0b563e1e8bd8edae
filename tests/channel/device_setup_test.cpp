// SPDX-License-Identifier: Apache-2.0
// Connection set-up against the user-space device: the handshake block byte
// for byte, channel classes and sizes, the transport choice, every log line,
// the fall-backs after each failing step, and teardown.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kyr/KyrFilterAppsStub.h>

#include "DruLogger.h"
#include "hostsim/hostsim.h"
#include "lib/wire/device_wire.h"
#include "streamclient/device_peer.h"
#include "tests/kit/log_capture.h"
#include "tests/kit/record.h"
#include "tests/kit/tracing.h"

namespace {

using hostsim::Op;
using kit::newRecord;
using kit::Record;

// Holds the caller's thread id, so it matches the library's text when called on the thread that
// ran hstInitClient.
std::string pidTid() {
    return " (pid " + std::to_string(getpid()) + ", tid " + std::to_string(gettid()) + ")";
}

class Setup : public ::testing::Test {
protected:
    // Both stubs keep state for the whole process, so each test starts by clearing what an earlier
    // one set, such as the uid, policy answers and call counts.
    void SetUp() override {
        hostsim::reset();
        kyrstub::reset();
        // The slot host is not under test here: the manual host keeps
        // ENABLE from starting one.
        hostsim::setManualHost([](hostsim::Connection&) {}, nullptr);
    }
    void TearDown() override { hostsim::reset(); }
};

// One set-up: what the process and device look like, then what the library must make of it. slot
// is checked twice, as hppEnabled and as the last digit of the block's text.
struct BlockCase {
    const char* title;
    std::optional<std::string> cmdline;  // nullopt: the file does not open
    uid_t uid;
    const char* policy;
    int channelClass;
    int preset;
    // expected
    std::string name;  // process name as it heads the block
    int group2;
    int mapSize;
    const char* ia;  // " I A"
    int slot;
};

// Fills the 255 characters that the block has for text, so that all of the suffix is cut. It must
// stay above kBlockCases, which reads it during its own initialisation.
const std::string kLong(255, 'x');

class HandshakeBlock : public Setup, public ::testing::WithParamInterface<BlockCase> {};

// Sets up one connection per case and compares the request, the mapping, the record and the block
// that the host received. The two pipes differ in when the block leaves, so the counts are checked
// by branch and the bytes afterwards in common.
TEST_P(HandshakeBlock, IsSentOrStagedByteForByte) {
    const BlockCase& c = GetParam();
    if (c.cmdline)
        hostsim::setCmdline(*c.cmdline);
    else
        hostsim::hideCmdline();
    hostsim::setUid(c.uid);
    // 0 in a case leaves the simulated device's own class in place.
    if (c.channelClass) hostsim::setChannelClass(c.channelClass);
    // Has to exist before hstInitClient, which asks the policy during set-up.
    kyrstub::PolicyFile policy(c.policy);
    ASSERT_TRUE(policy.ok());
    Record hst = newRecord(c.preset);
    ASSERT_EQ(hstInit(hst.get()), 0);
    // The counters are global to the process, so the test looks at the difference over
    // hstInitClient alone.
    uint64_t writtenBefore = 0, writtenAfter = 0;
    hstGetGlobalStats(nullptr, &writtenBefore);
    ASSERT_EQ(hstInitClient(hst.get()), 0);
    hstGetGlobalStats(nullptr, &writtenAfter);
    // Staged or sent, the block is counted once.
    EXPECT_EQ(writtenAfter - writtenBefore, 256u);

    std::string text = c.name + pidTid() + c.ia + " " + std::to_string(c.slot);
    // The block has 256 bytes and the last one stays zero, which leaves 255 for text. With kLong
    // the pid, the two answers and the slot digit all fall away.
    text = text.substr(0, 255);
    EXPECT_EQ(hostsim::lastCidRequest(), c.group2);
    EXPECT_EQ(hst->mapSize, c.mapSize);
    EXPECT_EQ(hst->hppEnabled, c.slot);
    EXPECT_EQ(hst->connected, 1);
    auto conn = hostsim::connection(hst->fd);
    ASSERT_TRUE(conn);
    if (c.slot) {
        // Sent by a classic SEND before ENABLE; nothing left staged.
        ASSERT_EQ(hostsim::count(Op::Send), 1);
        EXPECT_EQ(hostsim::count(Op::Enable), 1);
        EXPECT_EQ(hst->writeLen, 0);
        // The slots begin 0x2000 bytes into the region. Both slot cases map 0x400000 bytes, and
        // (0x400000 - 0x2000) / 4096 = 1022.
        EXPECT_EQ(hst->slotBase, hst->mapBase + 0x2000);
        EXPECT_EQ(hst->slotCount, 1022u);
    } else {
        // Only staged: the host sees it with the first flush.
        EXPECT_EQ(hostsim::count(Op::Send), 0);
        EXPECT_EQ(hostsim::count(Op::Enable), 0);
        EXPECT_EQ(hst->writeLen, 256);
        EXPECT_EQ(hstFlush(hst.get()), 0);
    }
    // Read after the branch, because on the classic pipe the host has no block before the flush.
    std::vector<unsigned char> block = conn->handshake();
    ASSERT_EQ(block.size(), 256u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data())), text);
    EXPECT_EQ(block[255], 0);
    // Holds for both pipes: one request of 256 bytes, made during set-up or by the flush above.
    ASSERT_EQ(hostsim::sends().size(), 1u);
    EXPECT_EQ(hostsim::sends()[0].asked, 256);

    // After set-up the name keeps the process name and the pid/tid part,
    // or as much of it as the cuts leave.
    std::string kept = text.substr(0, text.size() > 6 ? text.size() - 6 : 0);
    EXPECT_STREQ(hst->clientName, kept.c_str());
}

// The strings are built with explicit lengths to keep their embedded zeros: "com.example.game", a
// zero, "--x" and a zero make 21. The two rows with class 9 differ in the preset alone: 0x400000
// gets the slot pipe and 0x10000 does not, although both run as uid 0 with the same policy. So the
// region's size decides whether the policy counts, not the uid.
const BlockCase kBlockCases[] = {
    {"AppGetsLargeClassicChannel", std::string("com.example.game\0--x\0", 21), 10123, "", 0, 0,
     "com.example.game", 1, 0x400000, " 0 0", 0},
    {"NameEndsAtFirstBlank", std::string("my app\0", 7), 10123, "", 0, 0, "my", 1, 0x400000, " 0 0",
     0},
    {"PolicyAnswersIandA", std::string("com.example.cam\0", 16), 10123,
     "isImageDetectionEnabled com.example.cam\nisAngleDisabled com.example.cam\n", 0, 0,
     "com.example.cam", 1, 0x400000, " 1 1", 0},
    {"OnlyAngle", std::string("com.example.cam\0", 16), 10123, "isAngleDisabled com.example.cam\n",
     0, 0, "com.example.cam", 1, 0x400000, " 0 1", 0},
    {"SlotPipeOnLargeRegion", std::string("com.example.fast\0", 17), 10123,
     "isHppEnabled com.example.fast\nisImageDetectionEnabled com.example.fast\n", 0, 0,
     "com.example.fast", 1, 0x400000, " 1 0", 1},
    {"SystemUserKeepsSmallRegion", std::string("com.example.fast\0", 17), 0,
     "isHppEnabled com.example.fast\n", 0, 0, "com.example.fast", 0, 0x40000, " 0 0", 0},
    {"PrefixKeepsSmallRegion", std::string("com.android.systemui\0", 21), 10123,
     "isHppEnabled com.android.systemui\n", 0, 0, "com.android.systemui", 0, 0x40000, " 0 0", 0},
    {"UnreadableNameStillAsksGroup2", std::nullopt, 10000, "isHppEnabled \n", 0, 0, "", 1, 0x400000,
     " 0 0", 0},
    {"OtherClassMapsPresetAndMayChooseSlot", std::string("com.example.fast\0", 17), 0,
     "isHppEnabled com.example.fast\n", 9, 0x400000, "com.example.fast", 0, 0x400000, " 0 0", 1},
    {"OtherClassSmallPreset", std::string("com.example.fast\0", 17), 0,
     "isHppEnabled com.example.fast\n", 9, 0x10000, "com.example.fast", 0, 0x10000, " 0 0", 0},
    {"NameFillsTheField", kLong + std::string("\0", 1), 10123, "", 0, 0, kLong, 1, 0x400000, " 0 0",
     0},
};

// The titles become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, HandshakeBlock, ::testing::ValuesIn(kBlockCases),
                         [](const auto& info) { return std::string(info.param.title); });

TEST_F(Setup, SlotPipeCutsFourCharactersAndSkipsPolicyOffLargeRegion) {
    const streamclient::SlotPipePolicy policy("com.example.fast");
    ASSERT_TRUE(policy.ok());
    Record hst = newRecord(0);
    ASSERT_EQ(hstInit(hst.get()), 0);
    ASSERT_EQ(hstInitClient(hst.get()), 0);
    // The name ends right after the pid and tid part, so the answers and the slot digit are gone
    // on this pipe as well.
    EXPECT_EQ(std::string(hst->clientName), "com.example.fast" + pidTid());
    // One query for the whole set-up; a second lookup of the policy would show here.
    EXPECT_EQ(kyrstub::queryCount(kyrstub::kIsHppEnabled), 1);

    // The same application on a small region: the policy is not asked.
    kyrstub::reset();
    // Below the first application uid of 10000, so the region stays small. The reset before it
    // cleared the query count, which makes the 0 below speak for this record alone.
    hostsim::setUid(5);
    Record small = newRecord(0);
    ASSERT_EQ(hstInit(small.get()), 0);
    ASSERT_EQ(hstInitClient(small.get()), 0);
    EXPECT_EQ(small->hppEnabled, 0);
    EXPECT_EQ(kyrstub::queryCount(kyrstub::kIsHppEnabled), 0);
}

// A uid and process name, and whether hstNeedHighMem must ask for group 2.
struct HighMemCase {
    uid_t uid;
    const char* name;
    int want;
};

class HighMem : public Setup, public ::testing::WithParamInterface<HighMemCase> {};

TEST_P(HighMem, AsksGroup2ForApplicationsOutsideThePrefixes) {
    hostsim::setUid(GetParam().uid);
    EXPECT_EQ(hstNeedHighMem(GetParam().name), GetParam().want) << GetParam().name;
}

// The rows pin the edges of the rule. Uid 10000 is the first that counts, while 9999 does not. A
// prefix matches without a dot after it (com.androidx.app), must stand at the start
// (xcom.android), be complete (com.goo) and agree in case (com.Android). An empty name matches no
// prefix and so gets 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, HighMem,
    ::testing::Values(
        HighMemCase{10000, "com.example", 1}, HighMemCase{9999, "com.example", 0},
        HighMemCase{0, "com.example", 0}, HighMemCase{10000, "", 1},
        HighMemCase{10000, "com.quorvantel", 0}, HighMemCase{10000, "com.tevora.x", 0},
        HighMemCase{10000, "com.lum.depot", 0}, HighMemCase{10000, "com.androidx.app", 0},
        HighMemCase{10000, "com.google.maps", 0}, HighMemCase{10000, "com.location.provider", 0},
        HighMemCase{10000, "com.antutu.ABenchMark.lite", 0},
        HighMemCase{10000, "com.antutu.abenchmark", 1}, HighMemCase{10000, "com.Android", 1},
        HighMemCase{10000, "com.goo", 1}, HighMemCase{10000, "xcom.android", 1}));

TEST_F(Setup, DeviceIsOpenedAndMappedAsTheDeviceExpects) {
    // Uid 0 keeps the small region, which is where the length 0x40000 below comes from.
    hostsim::setUid(0);
    Record hst = newRecord(0);
    ASSERT_EQ(hstInit(hst.get()), 0);
    EXPECT_GT(hst->fd, 0);
    EXPECT_EQ(hostsim::lastOpenFlags(), O_RDWR);
    ASSERT_EQ(hstInitClient(hst.get()), 0);
    hostsim::MapRecord m = hostsim::lastMap();
    EXPECT_EQ(m.addr, nullptr);
    EXPECT_EQ(m.len, 0x40000u);
    EXPECT_EQ(m.prot, PROT_READ | PROT_WRITE);
    // The mapping must be shared: writes to a private one would stay in this process.
    EXPECT_EQ(m.flags, MAP_SHARED);
    EXPECT_EQ(m.offset, 0);
    EXPECT_EQ(hst->pendingMark, 0);
}

// Builds the expected log line from the record, so it must be called after a successful set-up and
// before teardown clears mapBase.
std::string mapped(const Hst& hst) {
    char buf[128];
    snprintf(buf, sizeof buf, "I hstInitClientDruIpc: data mapped to %p with size %d",
             static_cast<void*>(hst.mapBase), hst.mapSize);
    return buf;
}

TEST_F(Setup, LogsEveryStepWithItsPriority) {
    // Both levels must log the same lines in the same order, except that level 1 adds the ioctl
    // result between the group 2 line and the mapping line.
    for (int level : {0, 1}) {
        kit::Tracing tracing(level);
        hostsim::setCmdline(std::string("com.example.log\0", 16));
        hostsim::setUid(10001);
        Record hst = newRecord(0);
        // Declared after the record, so the capture ends before the record is released at the end
        // of each round.
        kit::StderrCapture log;
        ASSERT_EQ(hstInit(hst.get()), 0);
        ASSERT_EQ(hstInitClient(hst.get()), 0);
        std::string fd = std::to_string(hst->fd);
        std::vector<std::string> want = {
            "I hstInit: opened /dev/kyrdruipc: fd = " + fd,
            "I Attempting to create new SOCKET connection pid = " + std::to_string(getpid()) +
                ", tid = " + std::to_string(gettid()),
            "I hstInitClientDruIpc: Attempting to get GROUP2 cid",
        };
        if (level) want.push_back("V hstInitClientDruIpc: ioctl() returned 0");
        want.push_back(mapped(*hst));
        want.push_back("I New SOCKET connection: com.example.log" + pidTid());
        EXPECT_EQ(log.entries(), want) << "tracing level " << level;
    }
}

// One failing call during hstInitClient: which one, the errno it gives, and the log entry expected
// for it.
struct FallbackCase {
    const char* title;
    Op op;
    int err;
    const char* line;  // the failure's log entry, %d for the fd when needed
};

class Fallback : public Setup, public ::testing::WithParamInterface<FallbackCase> {};

// A failed step must leave the record as hstInit does: device open, nothing mapped, nothing
// staged, not connected. This is what lets a caller simply call hstInitClient again.
TEST_P(Fallback, ReopensTheDeviceAndCanBeRepeated) {
    const FallbackCase& c = GetParam();
    kit::Tracing tracing(1);
    hostsim::setUid(0);
    Record hst = newRecord(0);
    ASSERT_EQ(hstInit(hst.get()), 0);
    // Armed after hstInit, and for a single call, so the repeated set-up at the end gets past the
    // same step.
    hostsim::failCall(c.op, 1, c.err);
    kit::StderrCapture log;
    EXPECT_EQ(hstInitClient(hst.get()), -1);
    // Taken before the second set-up, whose own lines would otherwise come last.
    std::vector<std::string> got = log.entries();
    EXPECT_GT(hst->fd, 0);
    EXPECT_EQ(hst->mapBase, nullptr);
    EXPECT_EQ(hst->connected, 0);
    EXPECT_EQ(hst->writeLen, 0);
    // One open by hstInit and one by the fall-back, which closes the first descriptor in between.
    // No unmap is due, since neither case got as far as a mapping.
    EXPECT_EQ(hostsim::count(Op::Open), 2);
    EXPECT_EQ(hostsim::count(Op::Close), 1);
    EXPECT_EQ(hostsim::count(Op::Unmap), 0);
    ASSERT_GE(got.size(), 3u);
    // The failure is logged before the device is opened again, so its line is the last but one.
    EXPECT_EQ(got[got.size() - 2], c.line);
    EXPECT_EQ(got.back(), "I hstInit: opened /dev/kyrdruipc: fd = " + std::to_string(hst->fd));

    // Opened again: the set-up may be repeated and now succeeds.
    ASSERT_EQ(hstInitClient(hst.get()), 0);
    EXPECT_EQ(hst->connected, 1);
    EXPECT_NE(hst->mapBase, nullptr);
}

// 262144 is 0x40000, the small region that uid 0 gets; 5 and 12 are the Linux numbers of EIO and
// ENOMEM.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fallback,
    ::testing::Values(FallbackCase{"ClassQuery", Op::GetCid, EIO,
                                   "E hstInitClientDruIpc: ioctl() failed: ret -1, errno 5"},
                      FallbackCase{"Mapping", Op::Map, ENOMEM,
                                   "E hstInitClientDruIpc: mmap() failed: size 262144, errno 12"}),
    [](const auto& info) { return std::string(info.param.title); });

TEST_F(Setup, FailedOpenIsReportedInInitAndInTheReopen) {
    Record hst = newRecord(0);
    hostsim::failCall(Op::Open, 1, ENOENT);
    {
        // The inner block ends this capture before the next hstInit logs its own success.
        kit::StderrCapture log;
        EXPECT_EQ(hstInit(hst.get()), -1);
        EXPECT_LT(hst->fd, 0);
        EXPECT_EQ(log.entries(),
                  std::vector<std::string>{"E hstInit: failed to open /dev/kyrdruipc: errno 2"});
    }
    ASSERT_EQ(hstInit(hst.get()), 0);
    // The two failures act in turn: the mapping fails, the fall-back closes and reopens, and that
    // open fails too. The record is then left without a descriptor, so fd must be negative.
    hostsim::failCall(Op::Map, 1, ENOMEM);
    hostsim::failCall(Op::Open, 1, EACCES);
    kit::StderrCapture log;
    EXPECT_EQ(hstInitClient(hst.get()), -1);
    EXPECT_LT(hst->fd, 0);
    EXPECT_EQ(log.entries().back(), "E hstInit: failed to open /dev/kyrdruipc: errno 13");
}

// The record is torn down by hand twice, and RecordRelease style owners do it once more at the end
// of the scope, so hstDestroy has to accept a record that is already empty.
TEST_F(Setup, TeardownReleasesOnceAndASecondOnlyClosesMinusOne) {
    hostsim::setUid(0);
    Record hst = newRecord(0);
    ASSERT_EQ(hstInit(hst.get()), 0);
    ASSERT_EQ(hstInitClient(hst.get()), 0);
    hstAlloc(hst.get(), hst->mapSize + 1);  // an overflow block left pending
    ASSERT_NE(hst->sendBuf, nullptr);
    hstDestroy(hst.get());
    EXPECT_EQ(hst->fd, -1);
    EXPECT_EQ(hst->mapBase, nullptr);
    EXPECT_EQ(hst->sendBuf, nullptr);
    EXPECT_EQ(hst->sendLen, 0);
    EXPECT_EQ(hst->sendBufSize, 0);
    // Teardown clears what it released but keeps mapSize and connected, so neither tells whether
    // the region is still mapped; mapBase does.
    EXPECT_EQ(hst->mapSize, 0x40000);
    EXPECT_EQ(hst->connected, 1);
    EXPECT_EQ(hostsim::count(Op::Unmap), 1);
    EXPECT_EQ(hostsim::count(Op::Close), 1);

    kit::StderrCapture log;
    hstDestroy(hst.get());
    // The second call finds fd -1 and no region: the counts stay at 1 and nothing is logged.
    EXPECT_EQ(hst->fd, -1);
    EXPECT_EQ(hostsim::count(Op::Unmap), 1);
    EXPECT_EQ(hostsim::count(Op::Close), 1);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(Setup, FailedUnmapIsLoggedAndTheRegionForgotten) {
    hostsim::setUid(0);
    Record hst = newRecord(0);
    ASSERT_EQ(hstInit(hst.get()), 0);
    ASSERT_EQ(hstInitClient(hst.get()), 0);
    // Saved now because teardown clears mapBase even when the unmap fails, and the test still has
    // to release the mapping.
    unsigned char* base = hst->mapBase;
    hostsim::failCall(Op::Unmap, 1, EINVAL);
    kit::StderrCapture log;
    hstDestroy(hst.get());
    EXPECT_EQ(log.entries(), std::vector<std::string>{"E hstDestroy: munmap() failed: errno 22"});
    EXPECT_EQ(hst->mapBase, nullptr);
    EXPECT_EQ(hst->fd, -1);
    munmap(base, 0x40000);  // the simulated failure left the mapping in place
}

TEST_F(Setup, LockIsRecursive) {
    Record hst = newRecord(0);
    ASSERT_EQ(hstInit(hst.get()), 0);  // so that teardown closes its own descriptor
    // Two locks here and a third inside hstFlush, all on one thread: a plain mutex would block at
    // the second.
    hstLock(hst.get());
    hstLock(hst.get());
    EXPECT_EQ(hstFlush(hst.get()), 0);  // takes the same mutex again
    hstUnlock(hst.get());
    hstUnlock(hst.get());
    EXPECT_TRUE(hst->lock.try_lock());
    hst->lock.unlock();
    EXPECT_EQ(hstLibInit(), 0);
}

}  // namespace
