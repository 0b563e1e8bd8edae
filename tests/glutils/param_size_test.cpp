// SPDX-License-Identifier: Apache-2.0
// Parameter value counts: every listed parameter answers its count silently;
// neighbours and far values take the default with the report.
#include <gtest/gtest.h>

#include "DruLogger.h"
#include "tests/kit/gl_tables.h"
#include "tests/kit/log_capture.h"

namespace {

using kit::kParamCounts;
using kit::NamedCount;

class ParamSizeTest : public testing::TestWithParam<NamedCount> {};

TEST_P(ParamSizeTest, ListedParameterHasItsCountWithoutReport) {
    int count = 0;
    // logOf returns only the log, so the lambda passes the count out by reference.
    EXPECT_TRUE(kit::logOf([&] { count = glUtilsParamSize(GetParam().value); }).empty());
    EXPECT_EQ(count, GetParam().count) << GetParam().name;
}

// Each table row becomes a test of its own, so a failure names one parameter.
INSTANTIATE_TEST_SUITE_P(AllListed, ParamSizeTest, testing::ValuesIn(kParamCounts));

TEST(ParamSize, UnlistedParameterIsReportedAndCountsOne) {
    const struct {
        unsigned int param;
        // The value appears as eight lowercase hex digits with leading zeros: 0x0B01 is reported
        // as 0x00000b01.
        const char* line;
    } cases[] = {
        {0x0B01, "E/eglCodecCommon: glUtilsParamSize: unknow param 0x00000b01"},
        {0x86A3, "E/eglCodecCommon: glUtilsParamSize: unknow param 0x000086a3"},
        {0x1F00, "E/eglCodecCommon: glUtilsParamSize: unknow param 0x00001f00"},
        {0x0, "E/eglCodecCommon: glUtilsParamSize: unknow param 0x00000000"},
        {0xFFFFFFFF, "E/eglCodecCommon: glUtilsParamSize: unknow param 0xffffffff"},
    };
    for (const auto& c : cases) {
        int count = 0;
        const auto log = kit::logOf([&] { count = glUtilsParamSize(c.param); });
        EXPECT_EQ(count, 1);
        // Comparing the whole list also fails on a second line, so the report must come exactly
        // once for each call.
        EXPECT_EQ(log, std::vector<std::string>{c.line});
    }
}

}  // namespace
