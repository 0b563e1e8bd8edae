// SPDX-License-Identifier: Apache-2.0
// The platform's libraries on the host behave as the library expects of the
// platform: the platform's liblog, with the logger that the tree's programs
// set, writes brief lines of every priority on standard error; the stand-ins
// read properties from a file, and the policy client answers from a file.
#include <android/log.h>
#include <cutils/properties.h>
#include <kyr/KyrFilterAppsManager.h>
#include <kyr/KyrFilterAppsStub.h>
#include <utils/String16.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/kit/log_capture.h"
#include "tests/kit/scratch_file.h"

namespace {

using kit::logLine;
using kit::ScratchFile;
using kit::StderrCapture;

// --- Android log: the platform's liblog and the tree's logger ------------

struct LogCase {
    // Priorities 2 to 7 come out as V, D, I, W, E and F; a number outside the scale, such as 42,
    // comes out as '?'.
    int prio;
    const char* tag;
    const char* text;
    std::string expected;
};

class LogLineTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogLineTest, WritesBriefForm) {
    const LogCase& c = GetParam();
    StderrCapture capture;
    // The text goes in as an argument of "%s", so a percent sign in a case would be printed and
    // not taken as a conversion.
    __android_log_print(c.prio, c.tag, "%s", c.text);
    EXPECT_EQ(capture.text(), c.expected);
}

// One trailing newline adds no entry, an empty text still gives a line with only the prefix, and
// "a\nb\n" gives two entries, each with its own prefix. Tags are padded to eight columns but not
// cut: "ZEV" gets five spaces, "LongerThanEight" stays whole.
INSTANTIATE_TEST_SUITE_P(
    Entries, LogLineTest,
    ::testing::Values(LogCase{6, "ZEV", "text\n", logLine('E', "ZEV", "text")},
                      LogCase{4, "ZEV", "no newline", logLine('I', "ZEV", "no newline")},
                      LogCase{2, "ZEV", "", logLine('V', "ZEV", "")},
                      LogCase{3, "LongerThanEight", "a\nb\n",
                              logLine('D', "LongerThanEight", "a") +
                                  logLine('D', "LongerThanEight", "b")},
                      LogCase{5, "eglCodecCommon", "x\n", logLine('W', "eglCodecCommon", "x")},
                      LogCase{7, "ZEV", "x", logLine('F', "ZEV", "x")},
                      LogCase{42, "ZEV", "x", logLine('?', "ZEV", "x")}));

TEST(LogTest, FormatsArguments) {
    StderrCapture capture;
    __android_log_print(4, "ZEV", "%s: %d: %#x\n", "hstFlush", 283, 255u);
    EXPECT_EQ(capture.text(), logLine('I', "ZEV", "hstFlush: 283: 0xff"));
}

TEST(LogTest, EntriesOfThreadsStayWhole) {
    const std::string text(300, 'x');
    const int kThreads = 4, kEntries = 200;
    std::string out;
    {
        StderrCapture capture;
        // Holds the threads back until all of them exist, so that their entries compete for
        // standard error instead of running one thread after another.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                while (!go.load())
                    std::this_thread::yield();
                for (int i = 0; i < kEntries; ++i)
                    __android_log_print(4, "ZEV", "%d %s\n", t, text.c_str());
            });
        go.store(true);
        for (auto& th : threads)
            th.join();
        // Taken only after the joins: text() ends the capture, and entries written later would go
        // to the real standard error.
        out = capture.text();
    }
    // A thread repeats one identical entry, so one line per thread is enough to check all 800
    // against.
    std::string expected;
    for (int t = 0; t < kThreads; ++t)
        expected += logLine('I', "ZEV", std::to_string(t) + " " + text);
    size_t pos = 0;
    int lines = 0;
    while (pos < out.size()) {
        // One past the newline, so the newline is part of the comparison and two entries run
        // together on a line do not match.
        const size_t end = out.find('\n', pos) + 1;
        const std::string line = out.substr(pos, end - pos);
        EXPECT_NE(expected.find(line), std::string::npos) << line;
        pos = end;
        ++lines;
    }
    // The search above also accepts a fragment of a line; the count catches an entry that was
    // split, lost or doubled.
    EXPECT_EQ(lines, kThreads * kEntries);
}

// --- System properties ---------------------------------------------------

struct PropertyCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    const char* file;  // nullptr: no property file at all
    const char* defaultValue;
    std::string expected;
};

class PropertyTest : public ::testing::TestWithParam<PropertyCase> {
protected:
    // Built anew for each case; the file itself does not exist until write() is called.
    ScratchFile file_{"props"};
};

TEST_P(PropertyTest, ReadsValueOrDefault) {
    const PropertyCase& c = GetParam();
    if (c.file) {
        file_.write(c.file);
        setenv("DRU_PROPERTY_FILE", file_.path().c_str(), 1);
    } else {
        // The environment outlives a test, so a variable set by an earlier case would otherwise
        // still be there.
        unsetenv("DRU_PROPERTY_FILE");
    }
    char value[PROPERTY_VALUE_MAX];
    // With no zero byte left in the buffer, the string can end only where property_get terminates
    // it.
    memset(value, 'z', sizeof value);
    const int len = property_get("kyr.config.tracing", value, c.defaultValue);
    EXPECT_EQ(std::string(value), c.expected);
    // The length is that of the value delivered, also when it is the default: "0" gives 1, a null
    // default gives 0.
    EXPECT_EQ(len, static_cast<int>(c.expected.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Files, PropertyTest,
    ::testing::Values(
        PropertyCase{"Set", "kyr.config.tracing=2\n", "0", "2"},
        PropertyCase{"NoTrailingNewline", "kyr.config.tracing=com.example.app", "0",
                     "com.example.app"},
        PropertyCase{"Unset", "other=1\n", "0", "0"},
        PropertyCase{"PrefixKeyIsOtherKey", "kyr.config.tracing.x=1\n", "0", "0"},
        PropertyCase{"CommentsAndBlankLines",
                     "# kyr.config.tracing=9\n\n  \nkyr.config.tracing=1\r\n", "0", "1"},
        PropertyCase{"CommentedOutOnly", "#kyr.config.tracing=1\n", "0", "0"},
        PropertyCase{"LaterLineWins", "kyr.config.tracing=1\nkyr.config.tracing=-1\n", "0", "-1"},
        PropertyCase{"EmptyValueIsUnset", "kyr.config.tracing=\n", "0", "0"},
        PropertyCase{"ValueWithEquals", "kyr.config.tracing=a=b\n", "0", "a=b"},
        PropertyCase{"NoFile", nullptr, "0", "0"},
        PropertyCase{"NullDefault", "other=1\n", nullptr, ""}),
    [](const ::testing::TestParamInfo<PropertyCase>& info) { return info.param.name; });

// Of 200 characters, PROPERTY_VALUE_MAX - 1 are kept, which leaves room for the terminator, and
// the returned length is the cut one. The second write replaces the file's content, and the next
// call must see it with no reset in between.
TEST_F(PropertyTest, CutsLongValueAndRereadsFileOnEveryCall) {
    setenv("DRU_PROPERTY_FILE", file_.path().c_str(), 1);
    char value[PROPERTY_VALUE_MAX];
    file_.write("kyr.config.tracing=" + std::string(200, 'v') + "\n");
    EXPECT_EQ(property_get("kyr.config.tracing", value, "0"), PROPERTY_VALUE_MAX - 1);
    EXPECT_EQ(std::string(value), std::string(PROPERTY_VALUE_MAX - 1, 'v'));
    file_.write("kyr.config.tracing=1\n");
    EXPECT_EQ(property_get("kyr.config.tracing", value, "0"), 1);
    EXPECT_STREQ(value, "1");
}

// A device, a FIFO with no writer and a file beyond any property file's size
// read as no file, at once, and are refused in one line the first time.
TEST(PropertyFileTest, OnlyASmallRegularFileIsRead) {
    ScratchFile big("props");
    big.write("kyr.config.tracing=1\n" + std::string(1 << 16, '#'));
    const std::string fifo = big.path() + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    StderrCapture log;
    for (const std::string& path : {std::string("/dev/zero"), fifo, big.path()}) {
        SCOPED_TRACE(path);
        setenv("DRU_PROPERTY_FILE", path.c_str(), 1);
        char value[PROPERTY_VALUE_MAX];
        EXPECT_EQ(property_get("kyr.config.tracing", value, "0"), 1);
        EXPECT_STREQ(value, "0");
    }
    unsetenv("DRU_PROPERTY_FILE");
    unlink(fifo.c_str());
    EXPECT_EQ(log.text(),
              "properties: DRU_PROPERTY_FILE=/dev/zero refused; it takes a regular file of at "
              "most 65536 bytes\n");
}

// --- Policy client -------------------------------------------------------

using Query = bool (android::KyrFilterAppsManager::*)(const android::String16&);

// Indexed by kyrstub::Question, so the order must follow that enum. A list that is too short still
// compiles and leaves null member pointers at the end.
const Query kQueries[kyrstub::kQuestionCount] = {
    &android::KyrFilterAppsManager::isPvrtcApp,
    &android::KyrFilterAppsManager::isZEVGL3Disabled,
    &android::KyrFilterAppsManager::isAstcApp,
    &android::KyrFilterAppsManager::isS3tcApp,
    &android::KyrFilterAppsManager::isAngleDisabled,
    &android::KyrFilterAppsManager::isImageDetectionEnabled,
    &android::KyrFilterAppsManager::isHppEnabled,
};

class PolicyClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears the counters, which carry over from one test to the next in the same process.
        kyrstub::reset();
        setenv("DRU_POLICY_FILE", file_.path().c_str(), 1);
    }
    // Runs after the test body's locals are gone, so a service still alive here was not released
    // by its client.
    void TearDown() override { EXPECT_EQ(kyrstub::liveServices(), 0); }

    // Makes a client of its own for each question, so every call adds one to
    // managersConstructed().
    static bool ask(kyrstub::Question q, const char* name) {
        android::KyrFilterAppsManager client;
        const android::String16 name16(name);
        return (client.*kQueries[q])(name16);
    }

    ScratchFile file_{"policy"};
};

// Lists one question at a time and asks them all, so a question answered from another's line, or a
// kQueries entry out of order, shows up as a mismatch.
TEST_F(PolicyClientTest, AnswersEachQuestionFromItsOwnLine) {
    for (int yes = 0; yes < kyrstub::kQuestionCount; ++yes) {
        const auto q = static_cast<kyrstub::Question>(yes);
        file_.write(std::string("# comment\n") + kyrstub::questionName(q) + " com.example.game\n");
        for (int asked = 0; asked < kyrstub::kQuestionCount; ++asked)
            EXPECT_EQ(ask(static_cast<kyrstub::Question>(asked), "com.example.game"), asked == yes)
                << kyrstub::questionName(q) << " listed, " << asked << " asked";
        EXPECT_FALSE(ask(q, "com.example")) << "a prefix of a listed name is another name";
    }
    // Each round asks every question once and then the prefix: with seven questions, 7 * 8 = 56
    // clients.
    EXPECT_EQ(kyrstub::managersConstructed(),
              kyrstub::kQuestionCount * (kyrstub::kQuestionCount + 1));
}

// The names cover a two-byte UTF-8 character and a four-byte one, which takes a surrogate pair in
// UTF-16; both must survive the way through String16. A query answered no is counted and
// remembered as well.
TEST_F(PolicyClientTest, CountsQueriesAndKeepsLastNameAsUtf8) {
    file_.write("isAstcApp caf\xC3\xA9\n");
    EXPECT_TRUE(ask(kyrstub::kIsAstcApp, "caf\xC3\xA9"));
    EXPECT_FALSE(ask(kyrstub::kIsAstcApp, "\xF0\x9F\x98\x80"));
    EXPECT_EQ(kyrstub::queryCount(kyrstub::kIsAstcApp), 2);
    EXPECT_EQ(kyrstub::lastName(kyrstub::kIsAstcApp), "\xF0\x9F\x98\x80");
    EXPECT_EQ(kyrstub::queryCount(kyrstub::kIsHppEnabled), 0);
    EXPECT_EQ(kyrstub::lastName(kyrstub::kIsHppEnabled), "");
    kyrstub::reset();
    EXPECT_EQ(kyrstub::queryCount(kyrstub::kIsAstcApp), 0);
    EXPECT_EQ(kyrstub::managersConstructed(), 0);
}

TEST_F(PolicyClientTest, NoOrMissingFileAnswersNo) {
    // This file does list the app, so a yes below would mean that the path from SetUp is still in
    // use.
    file_.write("isHppEnabled app\n");
    setenv("DRU_POLICY_FILE", "/nonexistent/policy", 1);
    EXPECT_FALSE(ask(kyrstub::kIsHppEnabled, "app"));
    unsetenv("DRU_POLICY_FILE");
    EXPECT_FALSE(ask(kyrstub::kIsHppEnabled, "app"));
}

TEST_F(PolicyClientTest, ServiceLivesAsLongAsTheClient) {
    {
        android::KyrFilterAppsManager client;
        // No question has been asked yet: constructing the client is enough to hold the service.
        EXPECT_EQ(kyrstub::liveServices(), 1);
    }
    EXPECT_EQ(kyrstub::liveServices(), 0);
}

}  // namespace
