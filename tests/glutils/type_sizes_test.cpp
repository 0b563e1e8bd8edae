// SPDX-License-Identifier: Apache-2.0
// Type sizes and the packing of strided client arrays: every listed type, the
// unknown-type report, and byte-exact packing that never writes past total.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "DruLogger.h"
#include "hostsim/hostsim.h"
#include "tests/kit/gl_tables.h"
#include "tests/kit/log_capture.h"
#include "tests/kit/record.h"

namespace {

using kit::kTypeSizes;
using kit::NamedCount;

std::string kUnknownTypeLine(unsigned int type) {
    char line[96];
    snprintf(line, sizeof line, "E/eglCodecCommon: **** ERROR unknown type 0x%x (glSizeof,112)",
             type);
    return line;
}

class TypeSizeTest : public testing::TestWithParam<NamedCount> {};

TEST_P(TypeSizeTest, ListedTypeHasItsSizeWithoutReport) {
    int size = 0;
    EXPECT_TRUE(kit::logOf([&] { size = glSizeof(GetParam().value); }).empty());
    EXPECT_EQ(size, GetParam().count) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(AllListed, TypeSizeTest, testing::ValuesIn(kTypeSizes));

// Unlisted: an external sampler, the gaps between the matrix and sampler
// types, and values far from any type.
TEST(TypeSize, UnlistedTypeIsReportedAndCountsFour) {
    for (unsigned int type : {0x8D66u, 0x8B5Du, 0x8B61u, 0x8B64u, 0x0u, 0xFFFFFFFFu}) {
        int size = 0;
        const auto log = kit::logOf([&] { size = glSizeof(type); });
        EXPECT_EQ(size, 4) << std::hex << type;
        EXPECT_EQ(log, std::vector<std::string>{kUnknownTypeLine(type)});
    }
}

struct Piece {
    unsigned int srcOffset;
    unsigned int len;
};

struct PackCase {
    const char* label;
    unsigned int type;
    int count;
    unsigned int stride;
    unsigned int total;
    std::vector<Piece> pieces;  // in destination order, back to back; the rest stays untouched
    bool reportsType;
};

std::ostream& operator<<(std::ostream& os, const PackCase& c) {
    return os << c.label;
}

class PackTest : public testing::TestWithParam<PackCase> {};

// The destination is larger than total and pre-filled, so a write past
// total, a stray write or a missing byte shows.
TEST_P(PackTest, PacksExactlyTheElementBytes) {
    const PackCase& c = GetParam();
    std::vector<unsigned char> src(256);
    std::iota(src.begin(), src.end(), 0);
    std::vector<unsigned char> dst(c.total + 32, 0xEE);
    std::vector<unsigned char> expected;
    for (const Piece& p : c.pieces)
        expected.insert(expected.end(), src.begin() + p.srcOffset,
                        src.begin() + p.srcOffset + p.len);
    expected.resize(dst.size(), 0xEE);

    const auto log = kit::logOf([&] {
        glUtilsPackPointerData(dst.data(), src.data(), c.count, c.type, c.stride, c.total);
    });

    EXPECT_EQ(dst, expected);
    if (c.reportsType)
        EXPECT_EQ(log, std::vector<std::string>{kUnknownTypeLine(c.type)});
    else
        EXPECT_TRUE(log.empty());
}

const unsigned int kFloat = 0x1406, kUByte = 0x1401, kUInt2101010 = 0x8368, kInt2101010 = 0x8D9F,
                   kUnlisted = 0x8D66;

const PackCase kPackCases[] = {
    {"FloatTightStride0", kFloat, 3, 0, 36, {{0, 36}}, false},
    {"FloatTightStrideEqualsElement", kFloat, 3, 12, 36, {{0, 36}}, false},
    {"FloatStrided", kFloat, 3, 16, 36, {{0, 12}, {16, 12}, {32, 12}}, false},
    {"Packed2101010Strided", kUInt2101010, 4, 8, 12, {{0, 4}, {8, 4}, {16, 4}}, false},
    {"Packed2101010Stride0", kUInt2101010, 4, 0, 12, {{0, 12}}, false},
    {"Packed2101010Stride4", kUInt2101010, 4, 4, 12, {{0, 12}}, false},
    {"SignedPacked2101010Strided", kInt2101010, 4, 6, 8, {{0, 4}, {6, 4}}, false},
    {"UByteStrided", kUByte, 2, 4, 6, {{0, 2}, {4, 2}, {8, 2}}, false},
    {"UnlistedTight", kUnlisted, 2, 0, 8, {{0, 8}}, true},
    {"UnlistedStrided", kUnlisted, 2, 12, 16, {{0, 8}, {12, 8}}, true},
    {"TotalZeroStrided", kFloat, 3, 7, 0, {}, false},
    {"TotalZeroTight", kFloat, 3, 0, 0, {}, false},
    // Outside the callers' contract, still bounded: the last element is cut
    // to the bytes that remain, and a zero-size element ends the loop.
    {"TotalCutsLastElement", kFloat, 3, 16, 20, {{0, 12}, {16, 8}}, false},
    {"TotalBelowOneElement", kFloat, 3, 16, 5, {{0, 5}}, false},
    {"CountZeroStrided", kFloat, 0, 8, 16, {}, false},
};

std::vector<int> sendSizes() {
    std::vector<int> sizes;
    for (const auto& s : hostsim::sends())
        sizes.push_back(static_cast<int>(s.bytes.size()));
    return sizes;
}

// The channel packer appends the same bytes to a connection: what the host
// takes at the next flush is exactly the packed run.
TEST_P(PackTest, ChannelSendsExactlyTheElementBytes) {
    const PackCase& c = GetParam();
    std::vector<unsigned char> src(256);
    std::iota(src.begin(), src.end(), 0);
    std::vector<unsigned char> expected;
    for (const Piece& p : c.pieces)
        expected.insert(expected.end(), src.begin() + p.srcOffset,
                        src.begin() + p.srcOffset + p.len);

    kit::Record hst = kit::connectClassic(4096);
    ASSERT_TRUE(hst);

    const auto log = kit::logOf([&] {
        glUtilsWritePackPointerData(hst.get(), src.data(), c.count, c.type, c.stride, c.total);
    });
    hstFlush(hst.get());

    std::vector<unsigned char> sent;
    for (const auto& s : hostsim::sends())
        sent.insert(sent.end(), s.bytes.begin(), s.bytes.end());
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(log.size(), c.reportsType ? 1u : 0u);
    hostsim::reset();
}

// An empty array may come with null pointers: the tight case's one copy of
// 0 bytes touches neither (the sanitizer build fails on a null memcpy), and
// the channel packer's one 0-byte append sends nothing.
TEST(EmptyPack, NullBuffersOfZeroBytesAreNotTouched) {
    for (unsigned int stride : {0u, 12u}) {
        SCOPED_TRACE(stride);
        glUtilsPackPointerData(nullptr, nullptr, 3, kFloat, stride, 0);
        kit::Record hst = kit::connectClassic(4096);
        ASSERT_TRUE(hst);
        glUtilsWritePackPointerData(hst.get(), nullptr, 3, kFloat, stride, 0);
        hstFlush(hst.get());
        EXPECT_TRUE(hostsim::sends().empty());
        hostsim::reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PackTest, testing::ValuesIn(kPackCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A tight run is one append, an overflow block of its own behind the staged
// bytes; a strided run is one append per element, staged like any request.
TEST(ChannelPack, TightRunIsOneAppendStridedRunOnePerElement) {
    const unsigned int kFloat = 0x1406;
    std::vector<unsigned char> src(16384, 0x5A);
    struct Run {
        unsigned int stride;
        std::vector<int> sends;
    };
    // 10 staged bytes, then 8192 packed bytes of 16-byte elements.
    for (const Run& run : {Run{16, {10, 4096, 4096}}, Run{32, {4090, 4096, 16}}}) {
        SCOPED_TRACE(run.stride);
        kit::Record hst = kit::connectClassic(4096);
        ASSERT_TRUE(hst);
        ASSERT_NE(hstAlloc(hst.get(), 10), nullptr);
        glUtilsWritePackPointerData(hst.get(), src.data(), 4, kFloat, run.stride, 8192);
        hstFlush(hst.get());
        EXPECT_EQ(sendSizes(), run.sends);
        hostsim::reset();
    }
}

}  // namespace
