// Value-to-name lookup over gDruUtilsEnums, filled once on first use.
#include <android/log.h>

#include <mutex>

#include "DruLogger.h"

namespace {

constexpr unsigned int kEnumTerminator = 0xFFFF;

// One slot per value 0..0xFFFE; the terminator value itself has no slot.
const char* enumLookup[kEnumTerminator];
std::once_flag enumLookupFilled;

// The first row of a value wins, so a duplicated value keeps its first name.
void fillEnumLookup() {
    for (const DruUtilsEnumEntry* e = gDruUtilsEnums; e->value != kEnumTerminator; ++e) {
        if (enumLookup[e->value] == nullptr) enumLookup[e->value] = e->name;
    }
}

}  // namespace

const char* DruUtilsEnumToStr(unsigned int value) {
    // call_once orders every later read after the fill, also when the first
    // calls race on several threads.
    std::call_once(enumLookupFilled, fillEnumLookup);
    if (value < kEnumTerminator && enumLookup[value] != nullptr) return enumLookup[value];
    __android_log_print(ANDROID_LOG_INFO, "eglCodecCommon", "DruUtilsEnumToStr UNKNOWN-ENUM:%x\n",
                        value);
    return "UNKNOWN-ENUM";
}
