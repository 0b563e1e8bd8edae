// SPDX-License-Identifier: Apache-2.0
// Value-to-name lookup: named values, the first row of a duplicate, the
// unknown answer with its info line, and stable pointers.
#include <gtest/gtest.h>

#include <cstring>

#include "DruLogger.h"
#include "tests/kit/log_capture.h"

namespace {

// STREQ compares the text, so a row with the right value but a wrong string fails here; the
// pointer itself is checked in the next test.
TEST(EnumToStr, NamesListedValues) {
    const struct {
        unsigned int value;
        const char* name;
    } cases[] = {
        {0x0000, "0/GL_POINTS"},
        {0x0001, "1/GL_LINES"},
        {0x3140, "EGL_NATIVE_BUFFER_ANDROID"},
        {0x8258, "PROGRAM_SEPARABLE_EXT"},
        {0x8C43, "GL_SRGB8_ALPHA8_EXT"},
        {0x911A, "GL_ALREADY_SIGNALED"},
        {0x3030, "EGL_PRESERVED_RESOURCES"},
        {0x93DD, "COMPRESSED_SRGB8_ALPHA8_ASTC_12x12_KHR"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(DruUtilsEnumToStr(c.value), c.name) << std::hex << c.value;
}

// Every row's value answers the table's own pointer of the value's first row.
TEST(EnumToStr, EveryRowAnswersItsFirstRowsName) {
    // The walk stops at the null name that ends the table, so the terminator's own value is not
    // looked up here.
    for (const DruUtilsEnumEntry* e = gDruUtilsEnums; e->name != nullptr; ++e) {
        const DruUtilsEnumEntry* first = gDruUtilsEnums;
        // Needs no bound: row e itself matches at the latest.
        while (first->value != e->value)
            ++first;
        // Both sides are const char*, so EXPECT_EQ compares addresses. Rows 306 and 310 share
        // 0x3140 and the same text, and only the address tells which of them answered.
        EXPECT_EQ(DruUtilsEnumToStr(e->value), first->name) << e->name;
    }
    EXPECT_EQ(DruUtilsEnumToStr(0x3140), gDruUtilsEnums[306].name);
}

TEST(EnumToStr, UnknownValuesAnswerUnknownAndLogEachCall) {
    const struct {
        // 0xFFFF is the value of the table's terminator, whose name is null, yet it must answer
        // like other unknown values. 0x10000 cut to 16 bits would be 0 and wrongly find
        // "0/GL_POINTS".
        unsigned int value;
        const char* line;
    } cases[] = {
        {0x0BE3, "I/eglCodecCommon: DruUtilsEnumToStr UNKNOWN-ENUM:be3"},
        {0xFFFF, "I/eglCodecCommon: DruUtilsEnumToStr UNKNOWN-ENUM:ffff"},
        {0x10000, "I/eglCodecCommon: DruUtilsEnumToStr UNKNOWN-ENUM:10000"},
        {0xFFFFFFFF, "I/eglCodecCommon: DruUtilsEnumToStr UNKNOWN-ENUM:ffffffff"},
    };
    for (const auto& c : cases) {
        const char* first = nullptr;
        const char* second = nullptr;
        // Both calls run inside one capture, so the log must hold the line twice; a lookup that
        // reported a value only once would fail.
        const auto log = kit::logOf([&] {
            first = DruUtilsEnumToStr(c.value);
            second = DruUtilsEnumToStr(c.value);
        });
        EXPECT_STREQ(first, "UNKNOWN-ENUM");
        EXPECT_EQ(first, second);
        EXPECT_EQ(log, (std::vector<std::string>{c.line, c.line}));
    }
}

TEST(EnumToStr, KnownValueLogsNothingAndKeepsItsPointer) {
    const char* first = nullptr;
    const char* second = nullptr;
    const auto log = kit::logOf([&] {
        first = DruUtilsEnumToStr(0x1406);
        second = DruUtilsEnumToStr(0x1406);
    });
    EXPECT_TRUE(log.empty());
    EXPECT_STREQ(first, "GL_FLOAT");
    EXPECT_EQ(first, second);
}

}  // namespace
