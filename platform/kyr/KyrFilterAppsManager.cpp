// SPDX-License-Identifier: Apache-2.0
// Policy client stand-in: each client owns one reference-counted service
// object (the platform's RefBase) that looks its answers up in the policy
// file on every query.
#include <kyr/KyrFilterAppsManager.h>
#include <kyr/KyrFilterAppsStub.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

using android::IKyrFilterApps;
using android::String16;
using kyrstub::Question;

std::atomic<int> gLiveServices{0};
std::atomic<int> gManagersConstructed{0};
std::atomic<int> gQueryCounts[kyrstub::kQuestionCount];
std::mutex gNamesLock;
// Never destroyed: a thread may still ask a question while another one's
// exit runs the destructors.
std::string* lastNames() {
    static std::string* const names = new std::string[kyrstub::kQuestionCount];
    return names;
}
std::atomic<kyrstub::Observer> gObserver{nullptr};

// The lead byte carries the top bits and each continuation byte six more. U+20AC takes the
// three-byte branch: 0xE0|2, 0x80|0x02, 0x80|0x2C, giving E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isHigh(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLow(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// A lone surrogate becomes U+FFFD.
std::string toUtf8(const String16& name) {
    const char16_t* s = name.string();
    const size_t n = name.size();
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char32_t cp = s[i];
        // The bound is tested before s[i + 1] is read, so a high surrogate in last place falls to
        // the replacement branch.
        if (isHigh(s[i]) && i + 1 < n && isLow(s[i + 1])) {
            // Each half holds ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            // Steps over the low half, which would otherwise be taken for a lone surrogate on the
            // next pass.
            ++i;
        } else if (isHigh(s[i]) || isLow(s[i])) {
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return out;
}

void tell(const std::string& call) {
    // Loaded once, so that a concurrent observe(nullptr) cannot clear the pointer between the test
    // and the call.
    const kyrstub::Observer observer = gObserver.load();
    if (observer) observer(call);
}

void record(Question q, const std::string& name) {
    gQueryCounts[q].fetch_add(1, std::memory_order_relaxed);
    tell(std::string(kyrstub::questionName(q)) + ' ' + name);
    std::lock_guard<std::mutex> hold(gNamesLock);
    lastNames()[q] = name;
}

// True when the policy file holds the line "<question> <name>".
bool listed(Question q, const std::string& name) {
    const char* path = getenv("DRU_POLICY_FILE");
    if (!path) return false;
    FILE* file = fopen(path, "r");
    if (!file) return false;
    const std::string wanted = std::string(kyrstub::questionName(q)) + ' ' + name;
    bool yes = false;
    char* raw = nullptr;
    size_t cap = 0;
    // getline reuses and grows one buffer, which is why it is freed once, after the loop. The
    // first match ends the reading.
    while (!yes && getline(&raw, &cap, file) >= 0) {
        std::string line(raw);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        // The whole line must match, case and spaces included: "isAstcApp com.a" does not answer
        // for "com.a.b", nor does a line with a trailing space.
        yes = line == wanted;
    }
    free(raw);
    fclose(file);
    return yes;
}

class FilePolicyService : public IKyrFilterApps {
public:
    FilePolicyService() { gLiveServices.fetch_add(1, std::memory_order_relaxed); }
    // The client's only reference goes with the client.
    ~FilePolicyService() override {
        // Counted down before the observer is told, so liveServices() called from it already
        // leaves this object out.
        gLiveServices.fetch_sub(1, std::memory_order_relaxed);
        tell("~KyrFilterAppsManager()");
    }

    bool isPvrtcApp(const String16& n) override { return answer(kyrstub::kIsPvrtcApp, n); }
    bool isZEVGL3Disabled(const String16& n) override {
        return answer(kyrstub::kIsZEVGL3Disabled, n);
    }
    bool isAstcApp(const String16& n) override { return answer(kyrstub::kIsAstcApp, n); }
    bool isS3tcApp(const String16& n) override { return answer(kyrstub::kIsS3tcApp, n); }
    bool isAngleDisabled(const String16& n) override {
        return answer(kyrstub::kIsAngleDisabled, n);
    }
    bool isImageDetectionEnabled(const String16& n) override {
        return answer(kyrstub::kIsImageDetectionEnabled, n);
    }
    bool isHppEnabled(const String16& n) override { return answer(kyrstub::kIsHppEnabled, n); }

private:
    // Recording comes before the lookup, so a query is counted and observed even when no policy
    // file can be read.
    static bool answer(Question q, const String16& name) {
        const std::string utf8 = toUtf8(name);
        record(q, utf8);
        return listed(q, utf8);
    }
};

using Query = bool (IKyrFilterApps::*)(const String16&);

// The client's mutex serialises its queries, as a shared client would need.
bool ask(android::Mutex& lock, IKyrFilterApps* service, Query query, const String16& name) {
    // Without a service the answer is no, and nothing is counted or observed.
    if (!service) return false;
    const android::Mutex::Autolock hold(lock);
    return (service->*query)(name);
}

}  // namespace

namespace android {

KyrFilterAppsManager::KyrFilterAppsManager() {
    gManagersConstructed.fetch_add(1, std::memory_order_relaxed);
    // Told before the service exists, so an observer sees the new client counted but not yet its
    // service.
    tell("KyrFilterAppsManager()");
    // The sp member holds the strong reference; releasing it with the client deletes the service.
    mService = new FilePolicyService;
}

// This and the six queries below differ only in the member pointer they pass; the call through it
// is virtual and reaches the service's override.
bool KyrFilterAppsManager::isPvrtcApp(const String16& name) {
    return ask(mLock, mService.get(), &IKyrFilterApps::isPvrtcApp, name);
}
bool KyrFilterAppsManager::isZEVGL3Disabled(const String16& name) {
    return ask(mLock, mService.get(), &IKyrFilterApps::isZEVGL3Disabled, name);
}
bool KyrFilterAppsManager::isAstcApp(const String16& name) {
    return ask(mLock, mService.get(), &IKyrFilterApps::isAstcApp, name);
}
bool KyrFilterAppsManager::isS3tcApp(const String16& name) {
    return ask(mLock, mService.get(), &IKyrFilterApps::isS3tcApp, name);
}
bool KyrFilterAppsManager::isAngleDisabled(const String16& name) {
    return ask(mLock, mService.get(), &IKyrFilterApps::isAngleDisabled, name);
}
bool KyrFilterAppsManager::isImageDetectionEnabled(const String16& name) {
    return ask(mLock, mService.get(), &IKyrFilterApps::isImageDetectionEnabled, name);
}
bool KyrFilterAppsManager::isHppEnabled(const String16& name) {
    return ask(mLock, mService.get(), &IKyrFilterApps::isHppEnabled, name);
}

}  // namespace android

namespace kyrstub {

const char* questionName(Question q) {
    // The order must follow the Question enumerators, since q indexes the table directly. The
    // spellings are also what listed() compares with the file.
    static const char* const kNames[kQuestionCount] = {
        "isPvrtcApp",      "isZEVGL3Disabled",        "isAstcApp",    "isS3tcApp",
        "isAngleDisabled", "isImageDetectionEnabled", "isHppEnabled",
    };
    // kQuestionCount is not a valid argument: it is one past the last name.
    return kNames[q];
}

int liveServices() {
    return gLiveServices.load(std::memory_order_relaxed);
}
int managersConstructed() {
    return gManagersConstructed.load(std::memory_order_relaxed);
}
int queryCount(Question q) {
    return gQueryCounts[q].load(std::memory_order_relaxed);
}

std::string lastName(Question q) {
    std::lock_guard<std::mutex> hold(gNamesLock);
    return lastNames()[q];
}

void observe(Observer observer) {
    gObserver.store(observer);
}

void reset() {
    gManagersConstructed.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(gNamesLock);
    for (int q = 0; q < kQuestionCount; ++q) {
        gQueryCounts[q].store(0, std::memory_order_relaxed);
        lastNames()[q].clear();
    }
}

PolicyFile::PolicyFile(const std::string& lines) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/dru-policy-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    path_ = path;
    // A short write counts as failure, as a truncated file could lack some of the lines.
    const bool written = write(fd, lines.data(), lines.size()) == ssize_t(lines.size());
    // close stands first so that the descriptor is released even after a failed write; the
    // variable is set only when both succeeded.
    ok_ = close(fd) == 0 && written && setenv("DRU_POLICY_FILE", path, 1) == 0;
}

PolicyFile::~PolicyFile() {
    // The path is empty only when mkstemp failed, and then there is neither a variable nor a file
    // to remove.
    if (path_.empty()) return;
    // The variable is removed, not put back to an earlier value, so the lifetimes of two objects
    // must not overlap.
    unsetenv("DRU_POLICY_FILE");
    unlink(path_.c_str());
}

}  // namespace kyrstub
