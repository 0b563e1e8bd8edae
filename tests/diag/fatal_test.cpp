// SPDX-License-Identifier: Apache-2.0
// A fatal line is logged at priority 6 under "ZEV" and ends the process with status 1.
#include "lib/diag/trace.h"

#include <gtest/gtest.h>

namespace {

TEST(FatalTest, LogsErrorAndExitsWithOne) {
    EXPECT_EXIT(druFatal("%s(%d): broken header %u\n", "hppRecv", 311, 7u),
                ::testing::ExitedWithCode(1),
                "E/ZEV     \\([ 0-9]+\\): hppRecv\\(311\\): broken header 7\n");
}

TEST(FatalTest, TracesToFileAtLevelTwo) {
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    dru_log_fp = file;
    _DruTracingConfig = 2;
    EXPECT_EXIT(druFatal("gone\n"), ::testing::ExitedWithCode(1), "");
    _DruTracingConfig = 0;
    dru_log_fp = nullptr;
    rewind(file);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, file), nullptr);
    EXPECT_NE(strstr(line, "gone\n"), nullptr);
    fclose(file);
}

}  // namespace
