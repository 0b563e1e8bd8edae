// SPDX-License-Identifier: Apache-2.0
// Inputs outside the callers' contract: each gets its defined answer, and
// none of them makes the library read or write outside the region, its own
// buffers or the caller's (the GL packers write into heap buffers exactly
// as long as the total, so the address sanitizer sees any byte past it).
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <kyr/KyrFilterAppsStub.h>

#include <gtest/gtest.h>

#include "DruLogger.h"
#include "hostpeer/framing.h"
#include "tests/kit/slot_record.h"

namespace {

using hostsim::Op;
using kit::HandRecord;
using kit::SlotRecord;

// Space that a call handed out lies inside the record's region.
::testing::AssertionResult inRegion(const Hst* hst, const unsigned char* p, int len) {
    if (p >= hst->mapBase && len >= 0 && p + len <= hst->mapBase + hst->mapSize)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "space of " << len << " bytes outside the region";
}

class ClassicInput : public ::testing::Test {
protected:
    void SetUp() override {
        hostsim::reset();
        ASSERT_TRUE(rec.openClassic(4096));
    }
    void TearDown() override { hostsim::reset(); }
    HandRecord rec;
};

TEST_F(ClassicInput, NegativeSizesGetNoSpaceAndLeaveTheStagingAlone) {
    Hst* hst = rec.hst;
    ASSERT_NE(hstAlloc(hst, 10), nullptr);
    EXPECT_EQ(hstAlloc(hst, -1), nullptr);
    EXPECT_EQ(hstAlloc(hst, INT32_MIN), nullptr);
    EXPECT_EQ(hst->writeLen, 10);
    uint64_t before = 0;
    hstGetGlobalStats(nullptr, &before);
    const unsigned char src[8] = {};
    EXPECT_EQ(hstWriteAllDirect(hst, src, -3), -1);
    // A length past INT_MAX is a negative size once it reaches hstAlloc.
    EXPECT_EQ(hstAllocCopy(hst, src, 0x80000000u), -1);
    uint64_t after = 0;
    hstGetGlobalStats(nullptr, &after);
    EXPECT_EQ(after, before);
    // The next request still lands behind the staged bytes, inside the region.
    unsigned char* p = hstAlloc(hst, 4000);
    EXPECT_EQ(p, hst->mapBase + 10);
    EXPECT_TRUE(inRegion(hst, p, 4000));
    EXPECT_EQ(hostsim::count(Op::Send), 0);
}

TEST_F(ClassicInput, NegativeReadLengthsTakeNothing) {
    Hst* hst = rec.hst;
    std::vector<unsigned char> reply(3 * 4096 + 5);
    hostpeer::fillReply(9, 0, reply.data(), reply.size());
    hostsim::scriptReply(hst->fd, reply.data(), reply.size());
    unsigned char* out = nullptr;
    // Gather 4097 bytes, so that untaken bytes sit in recvBuf.
    ASSERT_EQ(hstRecv(hst, 4097, &out), 0);
    ASSERT_EQ(memcmp(out, reply.data(), 4097), 0);
    const int recvs = hostsim::count(Op::Recv);
    unsigned char* const sentinel = reinterpret_cast<unsigned char*>(&out);
    out = sentinel;
    EXPECT_EQ(hstRecv(hst, -4, &out), 0);
    EXPECT_EQ(out, sentinel);
    unsigned char dst[4] = {1, 2, 3, 4};
    EXPECT_EQ(hstRecvCopy(hst, dst, -1), 0);
    EXPECT_EQ(memcmp(dst, "\1\2\3\4", 4), 0);
    EXPECT_EQ(hostsim::count(Op::Recv), recvs);
    // The stream goes on where it was: nothing was taken or handed out twice.
    ASSERT_EQ(hstRecv(hst, 100, &out), 0);
    EXPECT_GE(out, hst->recvBuf);
    EXPECT_LE(out + 100, hst->recvBuf + hst->recvBufSize);
    EXPECT_EQ(memcmp(out, reply.data() + 4097, 100), 0);
}

// A read so long that its buffer, in whole region-loads, would outgrow an
// int is refused as an allocation that cannot be had, before any request.
TEST_F(ClassicInput, ReadTooLongToBufferIsABadAllocation) {
    Hst* hst = rec.hst;
    unsigned char* out = nullptr;
    EXPECT_THROW(hstRecv(hst, INT32_MAX, &out), std::bad_alloc);
    // The shortest such read: 524288 region-loads of 4096 bytes are 2^31.
    EXPECT_THROW(hstRecv(hst, INT32_MAX - 4094, &out), std::bad_alloc);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(hst->recvBuf, nullptr);
    EXPECT_EQ(hostsim::count(Op::Recv), 0);
}

class SlotInput : public ::testing::Test {
protected:
    void SetUp() override {
        hostsim::reset();
        ASSERT_TRUE(rec.open());
        rec.hostInHooks();
    }
    void TearDown() override {
        rec.close();
        hostsim::reset();
    }
    SlotRecord rec;
};

TEST_F(SlotInput, NonPositiveLengthsAreRefusedWithoutTouchingTheRing) {
    Hst* hst = rec.hst;
    ASSERT_NE(hppAlloc(hst, 30), nullptr);
    const std::vector<unsigned char> header(hst->mapBase, hst->mapBase + HPP_HEADER_SIZE);
    for (int len : {0, -5, INT32_MIN}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(hppAlloc(hst, len), nullptr);
        EXPECT_EQ(hstAlloc(hst, len), nullptr);
        unsigned char* out = nullptr;
        EXPECT_EQ(hppRecv(hst, len, &out), 0);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(hst->slotPos, 30);
    EXPECT_EQ(std::vector<unsigned char>(hst->mapBase, hst->mapBase + HPP_HEADER_SIZE), header);
    EXPECT_EQ(hostsim::count(Op::Kick) + hostsim::count(Op::Wait), 0);
}

// A host may post an empty part ahead of the rest (slice length 0 is a
// valid one): nothing is copied into the receive buffer that does not exist
// yet, and the reply that follows is handed out whole.
TEST_F(SlotInput, EmptyFirstPartOfSeveral) {
    Hst* hst = rec.hst;
    rec.postPart(0, HPP_HOST_MORE);
    rec.onWait = [this] {
        if (hppLoad(rec.hdr->guestStatus) == HPP_GUEST_WAIT_DATA) rec.postPart(300, HPP_HOST_IDLE);
    };
    unsigned char* out = nullptr;
    ASSERT_EQ(hppRecv(hst, 300, &out), 0);
    EXPECT_TRUE(kit::matchesPattern(out, 300));
    EXPECT_EQ(hppLoad(rec.hdr->respReady), 0);
    EXPECT_EQ(hst->readAvail, 0);
}

// ---- policy and channel names ----

TEST(NameInput, OverLongNamesAreAnsweredWithoutABufferOfTheirOwn) {
    hostsim::reset();
    kyrstub::reset();
    const std::string longName = std::string(300, 'a') + " (pid 1, tid 1)";
    kyrstub::PolicyFile policy("isHppEnabled " + std::string(255, 'a') + "\n");
    ASSERT_TRUE(policy.ok());
    // Cut to 255 characters either would be the listed application: not asked.
    EXPECT_EQ(_hppNeedEnabled(longName.c_str()), 0);
    EXPECT_EQ(_hppNeedEnabled((std::string(256, 'a') + " x").c_str()), 0);
    EXPECT_EQ(kyrstub::queryCount(kyrstub::kIsHppEnabled), 0);
    // 255 characters and the terminator still fit: asked, and listed.
    EXPECT_EQ(_hppNeedEnabled((std::string(255, 'a') + " x").c_str()), 1);
    EXPECT_EQ(kyrstub::queryCount(kyrstub::kIsHppEnabled), 1);
    hostsim::setUid(10001);
    EXPECT_EQ(hstNeedHighMem(longName.c_str()), 1);
    EXPECT_EQ(hstNeedHighMem(("com.android" + std::string(500, 'x')).c_str()), 0);
    hostsim::reset();
}

// ---- GL packers ----

struct PackCase {
    const char* title;
    int count;
    GLenum type;
    unsigned int stride;
    unsigned int total;
    size_t srcLen;
    std::vector<unsigned char> want;
};

class PackInput : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackInput, WritesExactlyTheTotalAndEnds) {
    const PackCase& c = GetParam();
    std::vector<unsigned char> src(c.srcLen);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<unsigned char>(i + 1);
    // Heap buffers of exactly total bytes: one byte more is a sanitizer report.
    std::unique_ptr<unsigned char[]> dst(new unsigned char[c.total ? c.total : 1]());
    glUtilsPackPointerData(dst.get(), src.data(), c.count, c.type, c.stride, c.total);
    EXPECT_EQ(std::vector<unsigned char>(dst.get(), dst.get() + c.want.size()), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackInput,
    ::testing::Values(
        // Count 0: no element to gather; a strided source ends at once.
        PackCase{"CountZeroStrided", 0, 0x1401, 4, 8, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        // Count 0 without a stride is a tight source: the total is copied.
        PackCase{"CountZeroTight", 0, 0x1401, 0, 3, 3, {1, 2, 3}},
        // A negative count makes an element larger than the total: one short piece.
        PackCase{"NegativeCount", -1, 0x1401, 2, 3, 3, {1, 2, 3}},
        // A total that is not a whole number of elements cuts the last one.
        PackCase{"TotalCutsLastElement", 2, 0x1401, 3, 5, 7, {1, 2, 4, 5, 7}},
        PackCase{"TotalZero", 3, 0x1406, 16, 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(ShaderInput, NullStringsAndNonPositiveCountsAreHarmless) {
    const char* strings[] = {"ab", nullptr, "cdef", nullptr};
    const int lengths[] = {-1, 7, 2, -1};
    // The 7 given for a null string counts, but packs nothing.
    const int total = glUtilsCalcShaderSourceLen(strings, lengths, 4);
    EXPECT_EQ(total, 11);
    std::unique_ptr<char[]> dst(new char[total + 1]);
    glUtilsPackStrings(dst.get(), strings, lengths, 4);
    EXPECT_STREQ(dst.get(), "abcd");
    for (int count : {0, -3}) {
        EXPECT_EQ(glUtilsCalcShaderSourceLen(nullptr, nullptr, count), 0);
        char one[1] = {'x'};
        glUtilsPackStrings(one, nullptr, nullptr, count);
        EXPECT_EQ(one[0], '\0');
    }
}

}  // namespace
