// SPDX-License-Identifier: Apache-2.0
// The host peer's running checksum: the 16-byte lanes give the byte loop's
// result for any start value, length and split, a run's own sum appended
// gives the same, and a lost, changed or reordered byte changes it. And the
// check of reply bytes finds the first wrong one wherever it lies.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "hostpeer/framing.h"

namespace {

uint64_t byteLoop(uint64_t sum, const unsigned char* p, size_t n) {
    uint32_t a = static_cast<uint32_t>(sum);
    uint32_t b = static_cast<uint32_t>(sum >> 32);
    for (size_t i = 0; i < n; ++i) {
        a += p[i];
        b += a;
    }
    return uint64_t(b) << 32 | a;
}

std::vector<unsigned char> randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto& c : v)
        c = static_cast<unsigned char>(gen());
    return v;
}

TEST(Checksum, EqualsTheByteLoopAtEveryLengthAndAlignment) {
    // All 0xff drives every lane and both halves through their wrap.
    const std::vector<unsigned char> ones(70000, 0xff);
    const std::vector<unsigned char> noise = randomBytes(70000, 1);
    for (const auto* bytes : {&ones, &noise})
        for (uint64_t start : {hostpeer::kChecksumInit, uint64_t(~0ull), uint64_t(0)})
            for (size_t at : {0, 1, 7})
                for (size_t n : {0, 1, 15, 16, 17, 31, 32, 255, 4096, 69993})
                    EXPECT_EQ(hostpeer::checksumUpdate(start, bytes->data() + at, n),
                              byteLoop(start, bytes->data() + at, n))
                        << "at " << at << ", n " << n;
}

#if defined(__SSE2__)
// checksumUpdate takes one of the two block folds by the CPU: each on its
// own, over whole blocks from a start whose halves are near their wrap.
TEST(Checksum, EachBlockFoldEqualsTheByteLoop) {
    const std::vector<unsigned char> ones(size_t(64) << 10, 0xff);
    const std::vector<unsigned char> noise = randomBytes(size_t(64) << 10, 5);
    struct Fold {
        size_t block;
        void (*fold)(uint32_t&, uint32_t&, const unsigned char*, size_t);
    };
    std::vector<Fold> folds{{16, hostpeer::checksumBlocks16}};
    if (hostpeer::checksumHasAvx2()) folds.push_back({32, hostpeer::checksumBlocks32});
    for (const Fold& f : folds)
        for (const auto* bytes : {&ones, &noise})
            for (size_t blocks : {size_t(1), size_t(3), bytes->size() / f.block}) {
                uint32_t a = 0xfffffff0u, b = 0xffffff00u;
                f.fold(a, b, bytes->data(), blocks);
                EXPECT_EQ(uint64_t(b) << 32 | a,
                          byteLoop(0xffffff00fffffff0ull, bytes->data(), blocks * f.block))
                    << "blocks of " << f.block << ": " << blocks;
            }
}
#endif

TEST(Checksum, AnySplitGivesTheSameResult) {
    const std::vector<unsigned char> s = randomBytes(100000, 2);
    const uint64_t whole = hostpeer::checksumUpdate(hostpeer::kChecksumInit, s.data(), s.size());
    std::mt19937 gen(3);
    for (int round = 0; round < 20; ++round) {
        uint64_t sum = hostpeer::kChecksumInit;
        for (size_t at = 0; at < s.size();) {
            size_t n = std::min<size_t>(gen() % 5000, s.size() - at);
            sum = hostpeer::checksumUpdate(sum, s.data() + at, n);
            at += n;
        }
        EXPECT_EQ(sum, whole);
    }
}

TEST(Checksum, AppendingARunsOwnSumEqualsSummingItsBytes) {
    const std::vector<unsigned char> ones(70000, 0xff);
    const std::vector<unsigned char> noise = randomBytes(70000, 6);
    for (const auto* bytes : {&ones, &noise})
        for (uint64_t start : {hostpeer::kChecksumInit, uint64_t(~0ull), uint64_t(0)})
            for (size_t n : {0, 1, 17, 4096, 70000}) {
                const uint64_t run = hostpeer::checksumUpdate(0, bytes->data(), n);
                EXPECT_EQ(hostpeer::checksumAppend(start, run, n),
                          byteLoop(start, bytes->data(), n))
                    << "n " << n;
            }
}

TEST(ReplyCheck, FilledBytesAreThePatternsAtAnyStart) {
    // Starts whose offsets wrap the 32-bit counter inside a block, and
    // lengths around the blocks that a fill or a check takes at once.
    for (uint32_t first : {0u, 5u, 0xffffffe0u, 0xfffffff9u})
        for (size_t n : {1, 31, 32, 33, 100, 4099}) {
            std::vector<unsigned char> reply(n);
            hostpeer::fillReply(41, first, reply.data(), n);
            size_t wrong = 0;
            for (size_t i = 0; i < n; ++i)
                wrong += reply[i] != hostpeer::replyByte(41, first + uint32_t(i));
            EXPECT_EQ(wrong, 0u) << "first " << first << ", n " << n;
            EXPECT_EQ(hostpeer::replyMismatch(41, first, reply.data(), n), n);
        }
}

TEST(ReplyCheck, FindsTheFirstWrongByteOrNone) {
    constexpr uint32_t kSeed = 77, kFirst = 5;
    std::vector<unsigned char> reply(100);
    hostpeer::fillReply(kSeed, kFirst, reply.data(), reply.size());
    EXPECT_EQ(hostpeer::replyMismatch(kSeed, kFirst, reply.data(), reply.size()), reply.size());
    EXPECT_EQ(hostpeer::replyMismatch(kSeed + 1, kFirst, reply.data(), reply.size()), 0u);
    // In the first block, at a block's edges, in the tail after the last block.
    for (size_t at : {0, 1, 15, 16, 47, 95, 96, 99}) {
        std::vector<unsigned char> bad = reply;
        bad[at] ^= 0x80;
        bad[99 - (99 - at) / 2] ^= 1;  // a second wrong byte at or after it
        EXPECT_EQ(hostpeer::replyMismatch(kSeed, kFirst, bad.data(), bad.size()), at);
    }
}

TEST(Checksum, LostChangedOrReorderedByteShows) {
    const std::vector<unsigned char> s = randomBytes(5000, 4);
    const uint64_t whole = hostpeer::checksumUpdate(hostpeer::kChecksumInit, s.data(), s.size());
    for (size_t at : {0, 15, 16, 2500, 4999}) {
        std::vector<unsigned char> lost = s;
        lost.erase(lost.begin() + long(at));
        std::vector<unsigned char> changed = s;
        changed[at] ^= 0x40;
        const size_t other = at == 0 ? 1 : at - 1;
        ASSERT_NE(s[at], s[other]) << "a swap of equal bytes moves nothing";
        std::vector<unsigned char> swapped = s;
        std::swap(swapped[at], swapped[other]);
        for (const auto* v : {&lost, &changed, &swapped})
            EXPECT_NE(hostpeer::checksumUpdate(hostpeer::kChecksumInit, v->data(), v->size()),
                      whole)
                << "at " << at;
    }
}

}  // namespace
