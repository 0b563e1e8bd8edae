// SPDX-License-Identifier: Apache-2.0
// Pixel sizes, shader source strings, colour attachments and indirect
// command records.
#include <cstring>

#include "DruLogger.h"
#include "lib/glutils/codec_log.h"

namespace {

// Components of a pixel format, or 0 for a format the encoders do not size.
int formatComponents(GLenum format) {
    switch (format) {
        case 0x1902:  // GL_DEPTH_COMPONENT
        case 0x1906:  // GL_ALPHA
        case 0x1909:  // GL_LUMINANCE
        case 0x84F9:  // GL_DEPTH_STENCIL_OES
            return 1;
        case 0x190A:  // GL_LUMINANCE_ALPHA
            return 2;
        case 0x1907:  // GL_RGB
            return 3;
        case 0x1908:  // GL_RGBA
        case 0x80E1:  // GL_BGRA_EXT
            return 4;
        default:
            return 0;
    }
}

// A length of 0 or more counts characters; a negative one, or no length
// array, means the string runs to its NUL.
bool isCounted(const int* lengths, int i) {
    return lengths != nullptr && lengths[i] >= 0;
}

}  // namespace

int glUtilsPixelBitSize(GLenum format, GLenum type) {
    int componentBits = 0;
    switch (type) {
        case 0x1400:  // GL_BYTE
        case 0x1401:  // GL_UNSIGNED_BYTE
            componentBits = 8;
            break;
        // 16- and 32-bit types count as whole pixels, whatever the format.
        case 0x1402:  // GL_SHORT
        case 0x1403:  // GL_UNSIGNED_SHORT
        case 0x8033:  // GL_UNSIGNED_SHORT_4_4_4_4
        case 0x8034:  // GL_UNSIGNED_SHORT_5_5_5_1
        case 0x8363:  // GL_UNSIGNED_SHORT_5_6_5
        case 0x8056:  // GL_RGBA4
        case 0x8057:  // GL_RGB5_A1
        case 0x8D62:  // GL_RGB565
            return 16;
        case 0x1404:  // GL_INT
        case 0x1405:  // GL_UNSIGNED_INT
        case 0x1406:  // GL_FLOAT
        case 0x140C:  // GL_FIXED
        case 0x84FA:  // GL_UNSIGNED_INT_24_8_OES
            return 32;
        default:
            __android_log_print(
                ANDROID_LOG_ERROR, kCodecLogTag,
                "glUtilsPixelBitSize: unknown pixel type - assuming pixel data 0\n");
            break;
    }
    const int components = formatComponents(format);
    if (components == 0) {
        __android_log_print(ANDROID_LOG_ERROR, kCodecLogTag,
                            "glUtilsPixelBitSize: unknown pixel format...\n");
        return 0;
    }
    return componentBits * components;
}

int glUtilsCalcShaderSourceLen(const char* const* strings, const int* lengths, int count) {
    int len = 0;
    for (int i = 0; i < count; ++i) {
        if (isCounted(lengths, i))
            len += lengths[i];
        else if (strings[i] != nullptr)
            len += static_cast<int>(strlen(strings[i]));
    }
    return len;
}

// A counted string that ends before its length is copied up to its NUL and
// the next one follows right after it: nothing is read past a NUL, and the
// text never outgrows the total that glUtilsCalcShaderSourceLen gives.
void glUtilsPackStrings(char* dst, const char* const* strings, const int* lengths, int count) {
    char* pos = dst;
    *pos = '\0';
    for (int i = 0; i < count; ++i) {
        const char* s = strings[i];
        if (s == nullptr) continue;
        const size_t n =
            isCounted(lengths, i) ? strnlen(s, static_cast<size_t>(lengths[i])) : strlen(s);
        memcpy(pos, s, n);
        pos += n;
        *pos = '\0';
    }
}

GLenum glUtilsColorAttachmentName(unsigned int i) {
    return i < 16 ? 0x8CE0 + i : 0;  // GL_COLOR_ATTACHMENT0 + i
}

int glUtilsColorAttachmentIndex(GLenum attachment) {
    const unsigned int i = attachment - 0x8CE0;  // wraps below GL_COLOR_ATTACHMENT0
    return i < 16 ? static_cast<int>(i) : -1;
}

unsigned int glUtilsIndirectStructSize(unsigned int kind) {
    switch (kind) {
        case 0:  // draw-arrays: count, instance count, first, reserved
            return 16;
        case 1:  // draw-elements: count, instance count, first index, base vertex, reserved
            return 20;
        default:
            return 4;
    }
}
