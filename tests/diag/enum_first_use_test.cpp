// SPDX-License-Identifier: Apache-2.0
// The first lookups of a process come from several threads at once: every
// thread sees the filled lookup (run under TSan to catch an unguarded fill).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "DruLogger.h"

namespace {

TEST(EnumToStrFirstUse, ConcurrentFirstCallsAllSeeTheFilledLookup) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            // Walk the table from a different row in each thread.
            for (int k = 0; k < 996; ++k) {
                const DruUtilsEnumEntry& e = gDruUtilsEnums[(k + t * 125) % 996];
                if (e.value != 0x3140 && DruUtilsEnumToStr(e.value) != e.name) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
