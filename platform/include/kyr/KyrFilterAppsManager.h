// SPDX-License-Identifier: Apache-2.0
// Application policy client of the platform, host-build stand-in on the
// platform's own utility classes.
#ifndef PLATFORM_KYR_KYRFILTERAPPSMANAGER_H
#define PLATFORM_KYR_KYRFILTERAPPSMANAGER_H

#include <utils/Mutex.h>
#include <utils/RefBase.h>
#include <utils/String16.h>

namespace android {

class IKyrFilterApps : public virtual RefBase {
public:
    virtual bool isPvrtcApp(const String16& name) = 0;
    virtual bool isZEVGL3Disabled(const String16& name) = 0;
    virtual bool isAstcApp(const String16& name) = 0;
    virtual bool isS3tcApp(const String16& name) = 0;
    virtual bool isAngleDisabled(const String16& name) = 0;
    virtual bool isImageDetectionEnabled(const String16& name) = 0;
    virtual bool isHppEnabled(const String16& name) = 0;
};

class KyrFilterAppsManager {
public:
    KyrFilterAppsManager();
    // No user-declared destructor: members go in reverse order, which is
    // "decStrong if non-null, then pthread_mutex_destroy".
    bool isPvrtcApp(const String16& name);
    bool isZEVGL3Disabled(const String16& name);
    bool isAstcApp(const String16& name);
    bool isS3tcApp(const String16& name);
    bool isAngleDisabled(const String16& name);
    bool isImageDetectionEnabled(const String16& name);
    bool isHppEnabled(const String16& name);

private:
    Mutex mLock;
    sp<IKyrFilterApps> mService;
};

}  // namespace android

#endif
