// SPDX-License-Identifier: Apache-2.0
// Per-application yes/no questions, each answered afresh by a policy client
// that lives for the one call.
#include "DruLogger.h"

#include <kyr/KyrFilterAppsManager.h>

#include <string.h>

namespace {

using android::KyrFilterAppsManager;
using android::String16;
using Query = bool (KyrFilterAppsManager::*)(const String16&);

// The text before the blank of a client name, terminator included.
constexpr size_t kProcNameBufSize = 256;

// The wrappers make the client first; locals go in reverse, so the string
// is destroyed first.
int askClientFirst(Query query, const char* name) {
    KyrFilterAppsManager client;
    const String16 name16(name);
    return (client.*query)(name16) ? 1 : 0;
}

// _hppNeedEnabled makes the string first, and destroys the client first.
int askStringFirst(Query query, const char* name) {
    const String16 name16(name);
    KyrFilterAppsManager client;
    return (client.*query)(name16) ? 1 : 0;
}

}  // namespace

int DruIsGl3DisabledApp(const char* name) {
    return askClientFirst(&KyrFilterAppsManager::isZEVGL3Disabled, name);
}

int DruIsASTCApp(const char* name) {
    return askClientFirst(&KyrFilterAppsManager::isAstcApp, name);
}

int DruIsS3TCApp(const char* name) {
    return askClientFirst(&KyrFilterAppsManager::isS3tcApp, name);
}

int DruIsPVRTCApp(const char* name) {
    return askClientFirst(&KyrFilterAppsManager::isPvrtcApp, name);
}

// Asks about the process name, the text before the first blank. A name too
// long for the buffer is not cut: a cut name could be another application's,
// so the answer is the safe one, no slot pipe.
int _hppNeedEnabled(const char* name) {
    const char* blank = strchr(name, ' ');
    if (!blank || blank == name) return 0;
    const size_t len = static_cast<size_t>(blank - name);
    if (len >= kProcNameBufSize) return 0;
    char procName[kProcNameBufSize] = {};
    memcpy(procName, name, len);
    return askStringFirst(&KyrFilterAppsManager::isHppEnabled, procName);
}
