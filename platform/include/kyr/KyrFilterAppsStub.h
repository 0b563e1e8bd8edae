// SPDX-License-Identifier: Apache-2.0
// Test-facing view of the policy client stand-in: how many service objects
// are alive, how many clients were made, what each question was asked, and
// the calls in order.
// The stand-in's service answers yes to "<question> <name>" lines of the file
// that DRU_POLICY_FILE names, read afresh on every query; no to all else.
#ifndef PLATFORM_KYR_KYRFILTERAPPSSTUB_H
#define PLATFORM_KYR_KYRFILTERAPPSSTUB_H

#include <string>

namespace kyrstub {

enum Question {
    kIsPvrtcApp,
    kIsZEVGL3Disabled,
    kIsAstcApp,
    kIsS3tcApp,
    kIsAngleDisabled,
    kIsImageDetectionEnabled,
    kIsHppEnabled,
    kQuestionCount
};

// The question's member function name, as the policy file spells it.
const char* questionName(Question q);

int liveServices();
int managersConstructed();
int queryCount(Question q);
std::string lastName(Question q);  // UTF-8; empty before the first query

// While set, the observer is told of each call the stand-in sees, in order:
// "KyrFilterAppsManager()" when a client is made, "<question> <name>" for a
// query, "~KyrFilterAppsManager()" when a client's destruction releases its
// service. nullptr stops it.
using Observer = void (*)(const std::string& call);
void observe(Observer observer);

// Clears the counts and names; live services are counted on regardless.
void reset();

// A temporary policy file of these lines, named by DRU_POLICY_FILE while it
// lives; ok() is false when it could not be written.
class PolicyFile {
public:
    explicit PolicyFile(const std::string& lines);
    ~PolicyFile();
    PolicyFile(const PolicyFile&) = delete;
    PolicyFile& operator=(const PolicyFile&) = delete;
    bool ok() const { return ok_; }

private:
    std::string path_;
    bool ok_ = false;
};

}  // namespace kyrstub

#endif
