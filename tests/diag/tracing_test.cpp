// SPDX-License-Identifier: Apache-2.0
// The tracing level from the property, the trace file at level 2, the log
// sink's two destinations, and the process-name lookup.
#include "DruLogger.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/hostsim.h"
#include "tests/diag/trace_file_interposer.h"
#include "tests/kit/log_capture.h"
#include "tests/kit/scratch_file.h"

namespace {

using kit::logLine;
using kit::ScratchFile;
using kit::StderrCapture;

// Drives the logger through its property file, its globals and its print call, then compares what
// reached the captured log or the trace file. The fixture resets the level, the stream and the
// interposer around each test, since that state is global to the process. Tests usually write a
// property, run init, log, and read back the destination. The interposer maps the fixed trace path
// to a scratch file and counts the opens, which shows whether init opened, reused or failed to
// open the stream.
const char kOpenError[] = "ERROR: Failed to open logger file /data/local/tmp/dru_gl.log";

std::string pidPrefix() {
    return "pid: " + std::to_string(getpid()) + ", ";
}

// The first argument of the command line, as the process-name lookup sees it.
std::string argv0() {
    return program_invocation_name;
}

class TracingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be set before a test runs init, so that the property is read from this test's own
        // file.
        setenv("DRU_PROPERTY_FILE", props_.path().c_str(), 1);
        interposer::reset();
        hostsim::reset();
        // Has to follow interposer::reset(), which clears the redirect; in the other order, opens
        // of the trace file would fail with ENOENT.
        interposer::redirectTraceFile(trace_.path());
        closeTraceFile();
        _DruTracingConfig = 0;
    }
    void TearDown() override {
        // Runs before the scratch file members are destroyed, so the stream is closed while its
        // file object still exists.
        closeTraceFile();
        _DruTracingConfig = 0;
        interposer::reset();
        hostsim::reset();
    }

    static void closeTraceFile() {
        if (dru_log_fp) fclose(dru_log_fp);
        // Clearing the pointer keeps a second call from closing the same stream again; both SetUp
        // and TearDown call this.
        dru_log_fp = nullptr;
    }

    void setProperty(const std::string& value) {
        props_.write("# tracing\nkyr.config.tracing=" + value + "\n");
    }

    // Runs init, then one message of each priority, capturing the log.
    std::string initAndLog() {
        // Capture starts ahead of init, so anything init itself logs is part of the returned text
        // too.
        StderrCapture capture;
        DruUtilsTracingInit();
        DruLogPrint(2, "ZEV", "trace %d\n", 1);
        DruLogPrint(4, "ZEV", "info %s\n", "x");
        DruLogPrint(6, "ZEV", "error\n");
        return capture.text();
    }

    ScratchFile props_{"props"};
    ScratchFile trace_{"dru_gl.log"};
};

// One property text and the level init must derive from it; name becomes the suffix of the test's
// name.
struct LevelCase {
    const char* name;
    const char* property;  // nullptr: no property line
    int level;
};

class TracingLevelTest : public TracingTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(TracingLevelTest, SetsLevelAndDestination) {
    const LevelCase& c = GetParam();
    if (c.property) setProperty(c.property);
    const std::string log = initAndLog();
    EXPECT_EQ(_DruTracingConfig, c.level);
    // Only level 2 selects the file. The other levels, 3 and -1 included, must not even open it
    // and send the same three lines to the log.
    if (c.level == 2) {
        EXPECT_EQ(interposer::traceFileOpens(), 1);
        EXPECT_EQ(interposer::lastTraceFileMode(), "a");
        ASSERT_NE(dru_log_fp, nullptr);
        EXPECT_EQ(log, "");
        const std::string p = pidPrefix();
        // The stream is still open here, so the lines must have reached the file without waiting
        // for fclose.
        EXPECT_EQ(trace_.read(), p + "trace 1\n" + p + "info x\n" + p + "error\n");
    } else {
        EXPECT_EQ(interposer::traceFileOpens(), 0);
        EXPECT_EQ(dru_log_fp, nullptr);
        EXPECT_EQ(log, logLine('V', "ZEV", "trace 1") + logLine('I', "ZEV", "info x") +
                           logLine('E', "ZEV", "error"));
    }
}

// "2abc" yields 2 because reading stops at the first non-digit; "com.example.other" has no leading
// number and is not this process's name, so it yields 0.
INSTANTIATE_TEST_SUITE_P(Properties, TracingLevelTest,
                         ::testing::Values(LevelCase{"Unset", nullptr, 0},
                                           LevelCase{"Zero", "0", 0}, LevelCase{"One", "1", 1},
                                           LevelCase{"Two", "2", 2}, LevelCase{"Three", "3", 3},
                                           LevelCase{"MinusOne", "-1", -1},
                                           LevelCase{"TwoThenLetters", "2abc", 2},
                                           LevelCase{"OtherProcessName", "com.example.other", 0}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) {
                             // GoogleTest requires these names to be unique within the suite and
                             // made of letters, digits and underscores.
                             return info.param.name;
                         });

TEST_F(TracingTest, PropertyEqualToProcessNameTracesToFile) {
    setProperty(argv0());
    initAndLog();
    EXPECT_EQ(_DruTracingConfig, 2);
    EXPECT_EQ(interposer::traceFileOpens(), 1);
    EXPECT_NE(trace_.read().find(pidPrefix() + "error\n"), std::string::npos);
}

TEST_F(TracingTest, PrefixOfProcessNameIsNotTheName) {
    // Dropping the last character leaves a true prefix, which a comparison limited to the
    // property's length would wrongly accept.
    setProperty(argv0().substr(0, argv0().size() - 1));
    initAndLog();
    EXPECT_EQ(_DruTracingConfig, 0);
    EXPECT_EQ(interposer::traceFileOpens(), 0);
}

TEST_F(TracingTest, SecondInitKeepsStreamAndLevelFollowsProperty) {
    setProperty("2");
    DruUtilsTracingInit();
    FILE* const first = dru_log_fp;
    ASSERT_NE(first, nullptr);
    DruUtilsTracingInit();
    EXPECT_EQ(dru_log_fp, first);

    setProperty("0");
    const std::string log = initAndLog();
    EXPECT_EQ(_DruTracingConfig, 0);
    EXPECT_EQ(dru_log_fp, first);
    EXPECT_NE(log.find(logLine('E', "ZEV", "error")), std::string::npos);
    // Still empty: the two inits at level 2 wrote no line, and the messages at level 0 went to the
    // log although the stream stayed open.
    EXPECT_EQ(trace_.read(), "");

    setProperty("2");
    initAndLog();
    EXPECT_EQ(dru_log_fp, first);
    // Going from 2 to 0 and back reuses the open stream, so the count stays at the single open of
    // the first init.
    EXPECT_EQ(interposer::traceFileOpens(), 1);
    EXPECT_NE(trace_.read().find(pidPrefix() + "error\n"), std::string::npos);
}

TEST_F(TracingTest, OpenFailureLogsOnceAndDropsToLevelZero) {
    interposer::redirectTraceFile("/nonexistent-dir/dru_gl.log");
    setProperty("2");
    StderrCapture capture;
    DruUtilsTracingInit();
    // Equality on the whole capture also proves that the error is logged once and nothing else is.
    EXPECT_EQ(capture.text(), logLine('E', "ZEV", kOpenError));
    EXPECT_EQ(_DruTracingConfig, 0);
    EXPECT_EQ(dru_log_fp, nullptr);

    DruUtilsTracingInit();
    // The interposer counts an open before attempting it, so the two failures add up to 2. The
    // level had dropped to 0, so the second init must have read the property afresh.
    EXPECT_EQ(interposer::traceFileOpens(), 2) << "a later init at level 2 tries again";
}

TEST_F(TracingTest, EveryEntryCarriesTagZev) {
    StderrCapture capture;
    DruLogPrint(4, "eglCodecCommon", "one\n");
    DruLogPrint(6, "", "two");
    // The messages differ in their trailing newline, yet both are expected in the same form.
    EXPECT_EQ(capture.text(), logLine('I', "ZEV", "one") + logLine('E', "ZEV", "two"));
}

TEST_F(TracingTest, LevelTwoWithoutFileLogsToAndroidLog) {
    // Set directly, without init, so dru_log_fp stays null and the sink has to check the stream as
    // well as the level.
    _DruTracingConfig = 2;
    StderrCapture capture;
    DruLogPrint(2, "ZEV", "%s(%d): x\n", "hppFlush", 42);
    EXPECT_EQ(capture.text(), logLine('V', "ZEV", "hppFlush(42): x"));
}

TEST_F(TracingTest, FileModeAddsNoNewlineAndNoPriorityOrTag) {
    setProperty("2");
    DruUtilsTracingInit();
    DruLogPrint(6, "ZEV", "no newline");
    DruLogPrint(4, "other", " %d\n", 7);
    // The pid prefix is written per call, not per line: the first message lacks a newline, so the
    // second prefix follows it on the same line.
    EXPECT_EQ(trace_.read(), pidPrefix() + "no newline" + pidPrefix() + " 7\n");
}

TEST_F(TracingTest, FileAppendsToExistingContent) {
    trace_.write("earlier\n");
    setProperty("2");
    DruUtilsTracingInit();
    DruLogPrint(4, "ZEV", "later\n");
    EXPECT_EQ(trace_.read(), "earlier\n" + pidPrefix() + "later\n");
}

// Lines of logging threads stay whole in the file, also while another
// thread loads the setting again. The gate lets all threads start at once.
TEST_F(TracingTest, ConcurrentLinesStayWhole) {
    setProperty("2");
    DruUtilsTracingInit();
    const int kThreads = 4, kLines = 500;
    std::atomic<bool> go{false};
    auto waitForGo = [&go] {
        while (!go.load())
            std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    // This thread repeats init 20 times while the four others write 500 lines each, 2000 in total.
    threads.emplace_back([&] {
        waitForGo();
        for (int i = 0; i < 20; ++i)
            DruUtilsTracingInit();
    });
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            waitForGo();
            for (int i = 0; i < kLines; ++i)
                DruLogPrint(4, "ZEV", "thread %d line %d %s\n", t, i, "payload-payload-payload");
        });
    go.store(true);
    for (auto& th : threads)
        th.join();

    // Threads interleave in no fixed order, so lines are compared as sets. Thread and line number
    // make each one unique: a torn line shows up as an unexpected entry, a lost one as a missing
    // entry.
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i)
            expected.insert(pidPrefix() + "thread " + std::to_string(t) + " line " +
                            std::to_string(i) + " payload-payload-payload");
    const std::string text = trace_.read();
    std::set<std::string> seen;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        // Every line must end in a newline. The assertion also leaves the loop, since npos + 1
        // would set pos back to 0 and scan forever.
        ASSERT_NE(end, std::string::npos);
        seen.insert(text.substr(pos, end - pos));
        pos = end + 1;
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(interposer::traceFileOpens(), 1);
}

// --- Process name ----------------------------------------------------------

class ProcNameTest : public TracingTest, public ::testing::WithParamInterface<int> {};

TEST_P(ProcNameTest, ReadsFirstArgumentCutToSize) {
    const int size = GetParam();
    // The 'x' fill makes bytes left unwritten before the terminator visible in the comparison.
    std::vector<char> buf(static_cast<size_t>(size), 'x');
    EXPECT_EQ(DruUtilsGetProcName(buf.data(), size), 0);
    // One byte is reserved for the terminator: size 1 gives an empty string, size 8 the first 7
    // characters, and a size beyond the name's length the whole name.
    EXPECT_EQ(std::string(buf.data()), argv0().substr(0, static_cast<size_t>(size) - 1));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ProcNameTest, ::testing::Values(1, 2, 8, 92, 256));

TEST_F(TracingTest, BufferWithoutRoomIsLeftUntouched) {
    char guard = 'x';
    for (int size : {0, -1, -256}) {
        EXPECT_EQ(DruUtilsGetProcName(&guard, size), 0);
        EXPECT_EQ(guard, 'x') << "size " << size;
    }
    // A null buffer is accepted even with a positive size, and the result is still 0.
    EXPECT_EQ(DruUtilsGetProcName(nullptr, 92), 0);
}

TEST_F(TracingTest, NullFormatOrTagIsDefined) {
    StderrCapture capture;
    DruLogPrint(6, "ZEV", nullptr);
    DruLogPrint(4, nullptr, "still %s\n", "logged");
    // Only the second message is expected: a null format logs nothing, while a null tag does not
    // stop its entry.
    EXPECT_EQ(capture.text(), logLine('I', "ZEV", "still logged"));
}

TEST_F(TracingTest, OverlongPropertyIsCutToAValue) {
    // 201 characters, of which the library is expected to keep 91.
    setProperty("3" + std::string(200, '9'));
    DruUtilsTracingInit();
    // atoi's reading of the 91 characters kept, as the library reads it.
    const std::string kept = "3" + std::string(90, '9');
    // The kept digits far exceed the range of int, where C does not define atoi's result, so the
    // expectation comes from the same call instead of a fixed number.
    EXPECT_EQ(_DruTracingConfig, atoi(kept.c_str()));  // NOLINT(cert-err34-c)
}

TEST_F(TracingTest, UnreadableProcGivesEmptyName) {
    hostsim::hideCmdline();
    char buf[92];
    memset(buf, 'x', sizeof buf);
    // Failing to read the name still returns 0; the empty string is the only sign of it.
    EXPECT_EQ(DruUtilsGetProcName(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");

    // With an empty process name the property cannot match it, so the numeric reading must still
    // work.
    setProperty("1");
    DruUtilsTracingInit();
    EXPECT_EQ(_DruTracingConfig, 1) << "the level is the property read as a number";
}

}  // namespace
