// SPDX-License-Identifier: Apache-2.0
// The policy calls of one scope in the order they were made: the policy
// stand-in's client made, asked and released, and the platform's String16
// made and destroyed.
#ifndef TESTS_POLICY_CALL_RECORDER_H
#define TESTS_POLICY_CALL_RECORDER_H

#include <string>
#include <vector>

namespace callrec {

// Records while alive; one at a time.
class Recording {
public:
    Recording();
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // E.g. "KyrFilterAppsManager()", "String16(app)", "isAstcApp app",
    // "~String16(app)", "~KyrFilterAppsManager()".
    std::vector<std::string> calls() const;
};

}  // namespace callrec

#endif
