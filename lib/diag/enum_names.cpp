// SPDX-License-Identifier: Apache-2.0
// Value-to-name lookup over gDruUtilsEnums, filled once on first use.
#include <android/log.h>

#include "DruLogger.h"

namespace {

constexpr unsigned int kEnumTerminator = 0xFFFF;

// One slot per value 0..0xFFFE; the terminator value itself has no slot.
struct EnumLookup {
    const char* names[kEnumTerminator] = {};

    // The first row of a value wins, so a duplicated value keeps its first name.
    EnumLookup() {
        for (const DruUtilsEnumEntry* e = gDruUtilsEnums; e->value != kEnumTerminator; ++e) {
            if (names[e->value] == nullptr) names[e->value] = e->name;
        }
    }
};

const EnumLookup& enumLookup() {
    // A function-local static is filled exactly once, also when the first
    // calls race on several threads; later calls see the filled table after
    // one acquire load of its guard.
    static const EnumLookup lookup;
    return lookup;
}

}  // namespace

const char* DruUtilsEnumToStr(unsigned int value) {
    const EnumLookup& lookup = enumLookup();
    if (value < kEnumTerminator && lookup.names[value] != nullptr) return lookup.names[value];
    __android_log_print(ANDROID_LOG_INFO, "eglCodecCommon", "DruUtilsEnumToStr UNKNOWN-ENUM:%x\n",
                        value);
    return "UNKNOWN-ENUM";
}
