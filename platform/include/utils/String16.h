// UTF-16 string of the platform's utility library, host-build stand-in.
#ifndef PLATFORM_UTILS_STRING16_H
#define PLATFORM_UTILS_STRING16_H

#include <stddef.h>

namespace android {

class String16 {
public:
    explicit String16(const char* utf8);
    ~String16();
    const char16_t* string() const;
    size_t size() const;                    // in code units
private:
    String16(const String16&) = delete;
    String16& operator=(const String16&) = delete;
    const char16_t* mString;
};

}  // namespace android

#endif
