// UTF-16 string of the utility library stand-in: decoded from UTF-8 into a
// heap copy; each ill-formed sequence (maximal subpart) becomes U+FFFD.
#include <utils/String16.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace android {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Bounds of the first continuation byte after lead byte b0 exclude overlong
// forms, surrogates and code points above U+10FFFF.
bool leadByte(unsigned char b0, int* trail, char32_t* bits, unsigned char* lo, unsigned char* hi) {
    *lo = 0x80;
    *hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        *trail = 1;
        *bits = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        *trail = 2;
        *bits = b0 & 0x0F;
        if (b0 == 0xE0) *lo = 0xA0;
        if (b0 == 0xED) *hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        *trail = 3;
        *bits = b0 & 0x07;
        if (b0 == 0xF0) *lo = 0x90;
        if (b0 == 0xF4) *hi = 0x8F;
    } else {
        return false;
    }
    return true;
}

// Decodes one code point at *p and advances past it; a broken sequence
// consumes only its valid prefix, so the next sequence starts afresh.
char32_t decodeOne(const unsigned char** p) {
    const unsigned char b0 = *(*p)++;
    if (b0 < 0x80) return b0;
    int trail;
    char32_t cp;
    unsigned char lo, hi;
    if (!leadByte(b0, &trail, &cp, &lo, &hi)) return kReplacement;
    for (int k = 0; k < trail; ++k) {
        const unsigned char b = **p;
        if (b < lo || b > hi) return kReplacement;
        cp = (cp << 6) | (b & 0x3F);
        ++*p;
        lo = 0x80;
        hi = 0xBF;
    }
    return cp;
}

void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
        return;
    }
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
}

const char16_t* decodeUtf8(const char* utf8) {
    std::u16string text;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8 ? utf8 : "");
    while (*p)
        appendUtf16(text, decodeOne(&p));
    char16_t* copy = new char16_t[text.size() + 1];
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return copy;
}

}  // namespace

String16::String16(const char* utf8) : mString(decodeUtf8(utf8)) {}

String16::~String16() {
    delete[] mString;
}

const char16_t* String16::string() const {
    return mString;
}

size_t String16::size() const {
    return std::char_traits<char16_t>::length(mString);
}

}  // namespace android
