// SPDX-License-Identifier: Apache-2.0
// A fatal line is logged at priority 6 under "ZEV" and ends the process with status 1.
#include "lib/diag/trace.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/log_capture.h"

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

// The exit handler takes its time, so the other threads reach their fatal
// lines while it runs; a second exit among them would end the process
// before the handler has finished, or free what the first one frees.
void slowExitHandler() {
    fputs("handler begun\n", stderr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fputs("handler ended\n", stderr);
}

void manyThreadsMeetAFatalLine(int threads) {
    atexit(slowExitHandler);
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            while (!go.load()) {
            }
            druFatal("thread %d: connection gone\n", i);
        });
    go = true;
    for (std::thread& t : pool)
        t.join();
    _exit(3);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(FatalTest, ManyThreadsAtOnceEndTheProcessOnceAfterEveryLine) {
    constexpr int kThreads = 32;
    kit::StderrCapture capture;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) manyThreadsMeetAFatalLine(kThreads);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string text = capture.text();
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
    EXPECT_EQ(count(text, "handler begun\n"), 1u) << text;
    EXPECT_EQ(count(text, "handler ended\n"), 1u) << text;
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(count(text, "thread " + std::to_string(i) + ": connection gone\n"), 1u) << i;
}

}  // namespace
