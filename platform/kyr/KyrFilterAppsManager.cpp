#include <kyr/KyrFilterAppsManager.h>
namespace android {
KyrFilterAppsManager::KyrFilterAppsManager() {}
bool KyrFilterAppsManager::isPvrtcApp(const String16&) { return false; }
bool KyrFilterAppsManager::isZEVGL3Disabled(const String16&) { return false; }
bool KyrFilterAppsManager::isAstcApp(const String16&) { return false; }
bool KyrFilterAppsManager::isS3tcApp(const String16&) { return false; }
bool KyrFilterAppsManager::isAngleDisabled(const String16&) { return false; }
bool KyrFilterAppsManager::isImageDetectionEnabled(const String16&) { return false; }
bool KyrFilterAppsManager::isHppEnabled(const String16&) { return false; }
}
