// SPDX-License-Identifier: Apache-2.0
// The test program's String16 constructor and destructor take over the
// platform's (the library's calls resolve to them first), note the call and
// pass on to libutils; the policy stand-in tells its own calls.
#include "call_recorder.h"

#include <dlfcn.h>

#include <kyr/KyrFilterAppsStub.h>
#include <utils/String16.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<bool> gOn{false};
std::mutex gLock;
std::vector<std::string> gCalls;

void note(const std::string& call) {
    if (!gOn.load()) return;
    std::lock_guard<std::mutex> hold(gLock);
    gCalls.push_back(call);
}

// The tests' names are ASCII.
std::string ascii(const android::String16& s) {
    return std::string(s.string(), s.string() + s.size());
}

template <typename Fn>
Fn platforms(const char* symbol) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

namespace android {

String16::String16(const char* o) {
    using Make = void (*)(String16*, const char*);
    static const Make make = platforms<Make>("_ZN7android8String16C1EPKc");
    make(this, o);
    note("String16(" + ascii(*this) + ")");
}

String16::~String16() {
    using Destroy = void (*)(String16*);
    static const Destroy destroy = platforms<Destroy>("_ZN7android8String16D1Ev");
    note("~String16(" + ascii(*this) + ")");
    destroy(this);
}

}  // namespace android

namespace callrec {

Recording::Recording() {
    {
        std::lock_guard<std::mutex> hold(gLock);
        gCalls.clear();
    }
    kyrstub::observe(note);
    gOn.store(true);
}

Recording::~Recording() {
    gOn.store(false);
    kyrstub::observe(nullptr);
}

std::vector<std::string> Recording::calls() const {
    std::lock_guard<std::mutex> hold(gLock);
    return gCalls;
}

}  // namespace callrec
