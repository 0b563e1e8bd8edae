// SPDX-License-Identifier: Apache-2.0
// Pixel sizes with their reports, shader source measuring and packing, and
// the attachment and indirect-record helpers.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "DruLogger.h"
#include "tests/kit/gl_tables.h"
#include "tests/kit/log_capture.h"

namespace {

using kit::kPixelFormats;
using kit::kPixelTypes;
using kit::NamedCount;

const char kTypeLine[] =
    "E/eglCodecCommon: glUtilsPixelBitSize: unknown pixel type - assuming pixel data 0";
const char kFormatLine[] = "E/eglCodecCommon: glUtilsPixelBitSize: unknown pixel format...";

// Every listed type with every listed format: byte types scale with the
// format, 16- and 32-bit types are whole pixels; none reports.
TEST(PixelBitSize, ListedTypesAndFormats) {
    for (const NamedCount& type : kPixelTypes) {
        for (const NamedCount& format : kPixelFormats) {
            const int expected = type.count == 8 ? 8 * format.count : type.count;
            int bits = -1;
            EXPECT_TRUE(
                kit::logOf([&] { bits = glUtilsPixelBitSize(format.value, type.value); }).empty());
            EXPECT_EQ(bits, expected) << format.name << " " << type.name;
        }
    }
}

struct PixelCase {
    unsigned int format;
    unsigned int type;
    int bits;
    std::vector<std::string> log;
};

TEST(PixelBitSize, UnlistedTypeOrFormatReportsInOrder) {
    const unsigned int kRgba = 0x1908, kRgb = 0x1907, kRedExt = 0x1903, kUByte = 0x1401,
                       kFloat = 0x1406, kHalf = 0x140B, kHalfOes = 0x8D61, kUShort565 = 0x8363;
    const PixelCase cases[] = {
        {kRgba, kHalf, 0, {kTypeLine}},
        {kRgb, kHalfOes, 0, {kTypeLine}},
        {kRedExt, kUByte, 0, {kFormatLine}},
        {kRedExt, kFloat, 32, {}},  // whole-pixel types never look at the format
        {kRedExt, kUShort565, 16, {}},
        {kRedExt, kHalf, 0, {kTypeLine, kFormatLine}},
    };
    for (const PixelCase& c : cases) {
        int bits = -1;
        const auto log = kit::logOf([&] { bits = glUtilsPixelBitSize(c.format, c.type); });
        EXPECT_EQ(bits, c.bits) << std::hex << c.format << " " << c.type;
        EXPECT_EQ(log, c.log) << std::hex << c.format << " " << c.type;
    }
}

struct SourceCase {
    const char* label;
    std::vector<const char*> strings;
    std::optional<std::vector<int>> lengths;
    int count;
    int total;
    std::string packed;
};

std::ostream& operator<<(std::ostream& os, const SourceCase& c) {
    return os << c.label;
}

class ShaderSourceTest : public testing::TestWithParam<SourceCase> {};

// The destination is exactly total + 1 bytes, as callers size it, so a
// sanitizer build catches any write outside it.
TEST_P(ShaderSourceTest, MeasuresAndPacks) {
    const SourceCase& c = GetParam();
    const int* lengths = c.lengths ? c.lengths->data() : nullptr;
    const int total = glUtilsCalcShaderSourceLen(c.strings.data(), lengths, c.count);
    EXPECT_EQ(total, c.total);
    std::unique_ptr<char[]> dst(new char[total + 1]);
    glUtilsPackStrings(dst.get(), c.strings.data(), lengths, c.count);
    EXPECT_EQ(std::string(dst.get()), c.packed);
}

// Counted strings are exactly as long as their NUL allows, so a read past
// the NUL is out of bounds for a sanitizer.
const char kAbcdef[] = "abcdef";
const char kAb[] = "ab";

const SourceCase kSourceCases[] = {
    {"NoLengths", {"abc", "de", nullptr, "fgh"}, std::nullopt, 4, 8, "abcdefgh"},
    {"MixedLengths",
     {"abc", "de", nullptr, "fgh"},
     std::vector<int>{2, -1, 5, 3},
     4,
     12,
     "abdefgh"},
    {"CountedPrefixes", {kAbcdef, "xy"}, std::vector<int>{3, 2}, 2, 5, "abcxy"},
    {"CountZero", {"abc"}, std::nullopt, 0, 0, ""},
    {"CountNegative", {"abc"}, std::vector<int>{3}, -1, 0, ""},
    {"ZeroLength", {"abc", "de"}, std::vector<int>{0, -1}, 2, 2, "de"},
    // A counted string that ends early stops at its NUL and the next string
    // follows it directly.
    {"CountedEndsEarly", {kAb, "cd"}, std::vector<int>{5, -1}, 2, 7, "abcd"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ShaderSourceTest, testing::ValuesIn(kSourceCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ColorAttachment, NameAndIndexCoverSixteenAttachments) {
    for (unsigned int i = 0; i < 16; ++i) {
        EXPECT_EQ(glUtilsColorAttachmentName(i), 0x8CE0 + i);
        EXPECT_EQ(glUtilsColorAttachmentIndex(0x8CE0 + i), static_cast<int>(i));
    }
    for (unsigned int i : {16u, 17u, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_EQ(glUtilsColorAttachmentName(i), 0u) << i;
    for (unsigned int e : {0x8CF0u, 0x8CDFu, 0x0u, 0xFFFFFFFFu})
        EXPECT_EQ(glUtilsColorAttachmentIndex(e), -1) << std::hex << e;
}

TEST(IndirectStructSize, DrawArraysDrawElementsAndOthers) {
    const struct {
        unsigned int kind;
        unsigned int bytes;
    } cases[] = {{0, 16}, {1, 20}, {2, 4}, {3, 4}, {0xFFFFFFFF, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(glUtilsIndirectStructSize(c.kind), c.bytes) << c.kind;
}

}  // namespace
