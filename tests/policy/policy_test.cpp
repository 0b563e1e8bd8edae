// SPDX-License-Identifier: Apache-2.0
// Each policy query asks the service afresh with a client that is gone when
// the call returns; _hppNeedEnabled asks about the process name alone; each
// call site makes and destroys its client and string in its own order.
#include "DruLogger.h"

#include <kyr/KyrFilterAppsStub.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/hostsim.h"
#include "tests/kit/record.h"
#include "tests/kit/scratch_file.h"
#include "tests/policy/call_recorder.h"

namespace {

using kit::ScratchFile;
using kyrstub::Question;
using ::testing::ElementsAre;

// Fixture that gives each test a reset stub and its own policy file, so query counts start at
// zero.
class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        kyrstub::reset();
        // The final 1 replaces whatever path an earlier test in this process left in the variable.
        setenv("DRU_POLICY_FILE", policy_.path().c_str(), 1);
    }
    // No client outlives the call that made it.
    void TearDown() override { EXPECT_EQ(kyrstub::liveServices(), 0); }

    // Puts a single line into force, the question's name, a blank and the app's name, e.g.
    // "isAstcApp app". The tests count on write replacing the old contents, so a second call
    // withdraws what the first allowed.
    void allow(Question q, const std::string& name) {
        policy_.write(std::string(kyrstub::questionName(q)) + " " + name + "\n");
    }

    ScratchFile policy_{"policy"};
};

struct WrapperCase {
    const char* name;
    int (*wrapper)(const char*);
    Question question;
};

class WrapperTest : public PolicyTest, public ::testing::WithParamInterface<WrapperCase> {};

// Four calls with four different file states or names, each of which would give another answer if
// the wrapper cached, mixed up questions or compared names loosely.
TEST_P(WrapperTest, AsksItsQuestionEveryTime) {
    const WrapperCase& c = GetParam();
    std::string others;
    // The same app is allowed for the other questions but not for this one, so a wrapper that asks
    // the wrong question returns 1 here instead of 0.
    for (int q = 0; q < kyrstub::kQuestionCount; ++q)
        if (q != c.question)
            others += std::string(kyrstub::questionName(static_cast<Question>(q))) +
                      " com.example.game\n";
    policy_.write(others);
    EXPECT_EQ(c.wrapper("com.example.game"), 0);

    allow(c.question, "com.example.game");
    EXPECT_EQ(c.wrapper("com.example.game"), 1) << "a changed answer shows at once";
    // A prefix of the allowed name, one letter short, must not match.
    EXPECT_EQ(c.wrapper("com.example.gam"), 0);

    policy_.write("");
    EXPECT_EQ(c.wrapper("com.example.game"), 0);

    // One query for each of the four calls above. The last of them asked about the full name, not
    // the shortened one.
    EXPECT_EQ(kyrstub::queryCount(c.question), 4);
    EXPECT_EQ(kyrstub::lastName(c.question), "com.example.game");
    for (int q = 0; q < kyrstub::kQuestionCount; ++q) {
        if (q == c.question) continue;
        EXPECT_EQ(kyrstub::queryCount(static_cast<Question>(q)), 0)
            << kyrstub::questionName(static_cast<Question>(q));
    }
    // A client kept and reused between calls would make this less than 4.
    EXPECT_EQ(kyrstub::managersConstructed(), 4);
}

// The policy file is not written and the answer is ignored, since only the order of calls matters.
// Both destructions are already recorded when calls() is read because the client and the string
// die inside the wrapper.
TEST_P(WrapperTest, MakesTheClientThenTheStringAndDestroysTheStringThenTheClient) {
    const WrapperCase& c = GetParam();
    const callrec::Recording recording;
    c.wrapper("app");
    EXPECT_THAT(recording.calls(),
                ElementsAre("KyrFilterAppsManager()", "String16(app)",
                            std::string(kyrstub::questionName(c.question)) + " app",
                            "~String16(app)", "~KyrFilterAppsManager()"));
}

// The name in each case becomes part of the test's name, so it has to be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Wrappers, WrapperTest,
    ::testing::Values(WrapperCase{"Gl3Disabled", DruIsGl3DisabledApp, kyrstub::kIsZEVGL3Disabled},
                      WrapperCase{"Astc", DruIsASTCApp, kyrstub::kIsAstcApp},
                      WrapperCase{"S3tc", DruIsS3TCApp, kyrstub::kIsS3tcApp},
                      WrapperCase{"Pvrtc", DruIsPVRTCApp, kyrstub::kIsPvrtcApp}),
    [](const ::testing::TestParamInfo<WrapperCase>& info) { return info.param.name; });

// The two bytes C3 A9 are one character in UTF-8 and become a single UTF-16 unit in a String16, so
// the name must survive the conversion in both directions. The x after them is no hex digit, which
// ends the escape.
TEST_F(PolicyTest, WrappersPassUtf8NamesThrough) {
    allow(kyrstub::kIsAstcApp, "com.\xC3\xA9x");
    EXPECT_EQ(DruIsASTCApp("com.\xC3\xA9x"), 1);
    EXPECT_EQ(kyrstub::lastName(kyrstub::kIsAstcApp), "com.\xC3\xA9x");
}

TEST_F(PolicyTest, WithoutPolicyFileEverythingIsNo) {
    unsetenv("DRU_POLICY_FILE");
    EXPECT_EQ(DruIsPVRTCApp("app"), 0);
    EXPECT_EQ(_hppNeedEnabled("app 1 2"), 0);
    // The 0 above must come from a question that was asked, not from a skipped one.
    EXPECT_EQ(kyrstub::queryCount(kyrstub::kIsHppEnabled), 1);
}

// expected is 1 only where the asked name equals the one the test allows; a 0 with a non-empty
// askedName is a refusal by the service.
struct HppCase {
    const char* label;
    std::string clientName;
    std::string askedName;  // empty: the service must not be asked
    int expected;
};

class HppNeedEnabledTest : public PolicyTest, public ::testing::WithParamInterface<HppCase> {};

TEST_P(HppNeedEnabledTest, AsksAboutTextBeforeFirstBlank) {
    const HppCase& c = GetParam();
    allow(kyrstub::kIsHppEnabled, "com.example.game");
    EXPECT_EQ(_hppNeedEnabled(c.clientName.c_str()), c.expected);
    // With no usable name not even a client may be made, so both counts stay at 0.
    if (c.askedName.empty()) {
        EXPECT_EQ(kyrstub::queryCount(kyrstub::kIsHppEnabled), 0);
        EXPECT_EQ(kyrstub::managersConstructed(), 0);
    } else {
        EXPECT_EQ(kyrstub::queryCount(kyrstub::kIsHppEnabled), 1);
        EXPECT_EQ(kyrstub::lastName(kyrstub::kIsHppEnabled), c.askedName);
    }
}

// The longest name that is still asked about; with one more character the service is not asked at
// all.
const std::string k255(255, 'n');

// The name ends at the first space, so "com.example.game (pid 4321, tid 4322) 0 1" asks about
// "com.example.game". A tab does not end it, and a leading space leaves nothing to ask about. The
// 255-character name is asked but gets 0, since the policy lists another app.
INSTANTIATE_TEST_SUITE_P(
    ClientNames, HppNeedEnabledTest,
    ::testing::Values(HppCase{"ConnectionName", "com.example.game (pid 4321, tid 4322) 0 1",
                              "com.example.game", 1},
                      HppCase{"OneBlank", "com.example.game ", "com.example.game", 1},
                      HppCase{"TwoBlanks", "com.example.game  x", "com.example.game", 1},
                      HppCase{"OtherProcess", "com.example.other 1 2", "com.example.other", 0},
                      HppCase{"NoBlank", "com.example.game", "", 0},
                      HppCase{"LeadingBlank", " com.example.game 1 2", "", 0},
                      HppCase{"Empty", "", "", 0},
                      HppCase{"TabIsNoBlank", "com.example.game\t1", "", 0},
                      HppCase{"LongestFittingName", k255 + " 1 2", k255, 0},
                      HppCase{"NameTooLongForBuffer", k255 + "n 1 2", "", 0}),
    [](const ::testing::TestParamInfo<HppCase>& info) { return info.param.label; });

// The reverse of the wrappers' order, where the client is made first and destroyed last.
TEST_F(PolicyTest, HppNeedEnabledMakesTheStringThenTheClientAndDestroysTheClientThenTheString) {
    const callrec::Recording recording;
    _hppNeedEnabled("app 1 2");
    EXPECT_THAT(recording.calls(),
                ElementsAre("String16(app)", "KyrFilterAppsManager()", "isHppEnabled app",
                            "~KyrFilterAppsManager()", "~String16(app)"));
}

// One client first, one string for both questions, both kept to the end; the
// transport choice on the 4 MiB region asks in _hppNeedEnabled's own order.
TEST_F(PolicyTest, InitClientAsksBothQuestionsOfOneClientWithOneString) {
    hostsim::reset();
    // The explicit length keeps the terminating NUL in the string; without it the constructor
    // would stop before that byte.
    hostsim::setCmdline(std::string("app\0", 4));
    hostsim::setUid(10123);  // an application: the 4 MiB region
    const kit::Record hst = kit::newRecord(0);
    ASSERT_EQ(hstInit(hst.get()), 0);
    {
        // Starts after hstInit, so that the list holds only what hstInitClient does.
        const callrec::Recording recording;
        ASSERT_EQ(hstInitClient(hst.get()), 0);
        EXPECT_EQ(hst->mapSize, 0x400000);
        // The inner string and client of the _hppNeedEnabled order nest inside the outer pair,
        // which is destroyed last, string before client.
        EXPECT_THAT(
            recording.calls(),
            ElementsAre("KyrFilterAppsManager()", "String16(app)", "isImageDetectionEnabled app",
                        "isAngleDisabled app", "String16(app)", "KyrFilterAppsManager()",
                        "isHppEnabled app", "~KyrFilterAppsManager()", "~String16(app)",
                        "~String16(app)", "~KyrFilterAppsManager()"));
    }
    hostsim::reset();
}

// Complements the LongestFittingName case, whose 0 alone would not show that all 255 characters
// reach the service.
TEST_F(PolicyTest, LongestFittingNameCanBeAllowed) {
    allow(kyrstub::kIsHppEnabled, k255);
    EXPECT_EQ(_hppNeedEnabled((k255 + " 1 2").c_str()), 1);
}

// Any number of threads may ask at once; every client is still destroyed.
TEST_F(PolicyTest, ConcurrentQueriesDestroyEveryClient) {
    allow(kyrstub::kIsHppEnabled, "com.example.game");
    const int kThreads = 4, kCalls = 100;
    // Holds the threads back until all are started, so that their calls overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    // Each thread adds to its own element and the main thread reads them after the joins, so no
    // lock is needed.
    std::vector<int> yes(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kCalls; ++i) {
                yes[t] += _hppNeedEnabled("com.example.game 1 2");
                DruIsS3TCApp("com.example.game");
            }
        });
    go.store(true);
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(yes[t], kCalls);
    // Two queries per round, one client each: 2 * 4 * 100 = 800. TearDown then checks that none is
    // left alive.
    EXPECT_EQ(kyrstub::managersConstructed(), 2 * kThreads * kCalls);
}

}  // namespace
