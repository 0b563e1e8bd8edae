// SPDX-License-Identifier: Apache-2.0
// Every 16-bit value and a few larger ones that the tables do not list take
// the default answer and write exactly one report each; listed ones write none.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "DruLogger.h"
#include "tests/kit/gl_tables.h"
#include "tests/kit/log_capture.h"

namespace {

using kit::kParamCounts;
using kit::kPixelFormats;
using kit::kPixelTypes;
using kit::kTypeSizes;
using kit::NamedCount;

template <size_t N>
const NamedCount* findListed(const NamedCount (&table)[N], unsigned int value) {
    for (const NamedCount& row : table)
        if (row.value == value) return &row;
    return nullptr;
}

std::vector<unsigned int> sweepValues() {
    std::vector<unsigned int> values;
    for (unsigned int v = 0; v <= 0xFFFF; ++v)
        values.push_back(v);
    for (unsigned int v : {0x10000u, 0x11400u, 0x18B5Bu, 0x80001406u, 0xFFFFFFFFu})
        values.push_back(v);
    return values;
}

std::string line(const char* fmt, unsigned int value) {
    char buf[128];
    snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

// Runs answer over the sweep; checks each value's result against the table or
// the default, and that the log holds one report per unlisted value, in order.
template <size_t N, typename Answer>
void sweep(const NamedCount (&table)[N], int fallback, const char* report, Answer answer) {
    std::vector<std::string> expected;
    std::vector<unsigned int> wrong;
    const auto log = kit::logOf([&] {
        for (unsigned int v : sweepValues()) {
            const NamedCount* row = findListed(table, v);
            if (answer(v) != (row ? row->count : fallback)) wrong.push_back(v);
            if (!row) expected.push_back(line(report, v));
        }
    });
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, first 0x" << std::hex
                               << (wrong.empty() ? 0 : wrong.front());
    EXPECT_EQ(log.size(), expected.size());
    EXPECT_TRUE(log == expected);
}

TEST(UnlistedSweep, TypeSizeDefaultsToFour) {
    sweep(kTypeSizes, 4, "E/eglCodecCommon: **** ERROR unknown type 0x%x (glSizeof,112)",
          [](unsigned int v) { return glSizeof(v); });
}

TEST(UnlistedSweep, ParamSizeDefaultsToOne) {
    sweep(kParamCounts, 1, "E/eglCodecCommon: glUtilsParamSize: unknow param 0x%08x",
          [](unsigned int v) { return glUtilsParamSize(v); });
}

// With a listed format, an unlisted pixel type reports itself and sizes 0;
// a listed one answers by its class.
TEST(UnlistedSweep, PixelTypeOutsideTheClassesSizesZero) {
    const unsigned int rgba = 0x1908;
    sweep(kPixelTypes, 0,
          "E/eglCodecCommon: glUtilsPixelBitSize: unknown pixel type - assuming pixel data 0",
          [&](unsigned int v) {
              const int bits = glUtilsPixelBitSize(rgba, v);
              const NamedCount* row = findListed(kPixelTypes, v);
              // Byte types scale by the format's four components.
              return row && row->count == 8 ? bits / 4 : bits;
          });
}

// With a byte type, an unlisted format reports itself and sizes 0; a listed
// one answers 8 bits for each of its components.
TEST(UnlistedSweep, PixelFormatOutsideTheTableSizesZero) {
    const unsigned int unsignedByte = 0x1401;
    sweep(kPixelFormats, 0, "E/eglCodecCommon: glUtilsPixelBitSize: unknown pixel format...",
          [&](unsigned int v) { return glUtilsPixelBitSize(v, unsignedByte) / 8; });
}

}  // namespace
