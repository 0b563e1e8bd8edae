// SPDX-License-Identifier: Apache-2.0
// GL type sizes and the packing of client arrays into a buffer or a connection.
#include <cstring>

#include "DruLogger.h"
#include "lib/glutils/codec_log.h"

int glSizeof(GLenum type) {
    switch (type) {
        case 0x1400:  // GL_BYTE
        case 0x1401:  // GL_UNSIGNED_BYTE
            return 1;
        case 0x1402:  // GL_SHORT
        case 0x1403:  // GL_UNSIGNED_SHORT
        case 0x140B:  // GL_HALF_FLOAT
        case 0x8033:  // GL_UNSIGNED_SHORT_4_4_4_4
        case 0x8034:  // GL_UNSIGNED_SHORT_5_5_5_1
        case 0x8363:  // GL_UNSIGNED_SHORT_5_6_5
        case 0x8365:  // GL_UNSIGNED_SHORT_4_4_4_4_REV_EXT
        case 0x8366:  // GL_UNSIGNED_SHORT_1_5_5_5_REV_EXT
        case 0x8D61:  // GL_HALF_FLOAT_OES
            return 2;
        case 0x1404:  // GL_INT
        case 0x1405:  // GL_UNSIGNED_INT
        case 0x1406:  // GL_FLOAT
        case 0x140C:  // GL_FIXED
        case 0x8368:  // GL_UNSIGNED_INT_2_10_10_10_REV_EXT
        case 0x84FA:  // GL_UNSIGNED_INT_24_8_OES
        case 0x8B56:  // GL_BOOL
        case 0x8B5E:  // GL_SAMPLER_2D
        case 0x8B5F:  // GL_SAMPLER_3D_OES
        case 0x8B60:  // GL_SAMPLER_CUBE
        case 0x8C3B:  // GL_UNSIGNED_INT_10F_11F_11F_REV
        case 0x8C3E:  // GL_UNSIGNED_INT_5_9_9_9_REV
        case 0x8D9F:  // GL_INT_2_10_10_10_REV
        case 0x904D:  // GL_IMAGE_2D
        case 0x904E:  // GL_IMAGE_3D
            return 4;
        case 0x8B50:  // GL_FLOAT_VEC2
        case 0x8B53:  // GL_INT_VEC2
        case 0x8B57:  // GL_BOOL_VEC2
        case 0x8DAD:  // GL_FLOAT_32_UNSIGNED_INT_24_8_REV
        case 0x8DC6:  // GL_UNSIGNED_INT_VEC2
            return 8;
        case 0x8B51:  // GL_FLOAT_VEC3
        case 0x8B54:  // GL_INT_VEC3
        case 0x8B58:  // GL_BOOL_VEC3
        case 0x8DC7:  // GL_UNSIGNED_INT_VEC3
            return 12;
        case 0x8B52:  // GL_FLOAT_VEC4
        case 0x8B55:  // GL_INT_VEC4
        case 0x8B59:  // GL_BOOL_VEC4
        case 0x8B5A:  // GL_FLOAT_MAT2
        case 0x8DC8:  // GL_UNSIGNED_INT_VEC4
            return 16;
        case 0x8B65:  // GL_FLOAT_MAT2x3
        case 0x8B67:  // GL_FLOAT_MAT3x2
            return 24;
        case 0x8B66:  // GL_FLOAT_MAT2x4
        case 0x8B69:  // GL_FLOAT_MAT4x2
            return 32;
        case 0x8B5B:  // GL_FLOAT_MAT3
            return 36;
        case 0x8B68:  // GL_FLOAT_MAT3x4
        case 0x8B6A:  // GL_FLOAT_MAT4x3
            return 48;
        case 0x8B5C:  // GL_FLOAT_MAT4
            return 64;
        default:
            __android_log_print(ANDROID_LOG_ERROR, kCodecLogTag,
                                "**** ERROR unknown type 0x%x (%s,%d)\n", type, "glSizeof", 112);
            return 4;
    }
}

namespace {

// Bytes of one element: count components, except that the packed
// 2_10_10_10 types hold four components in one 4-byte value.
unsigned int elementSize(int count, GLenum type) {
    unsigned int size =
        static_cast<unsigned int>(glSizeof(type)) * static_cast<unsigned int>(count);
    if (type == 0x8368 ||
        type == 0x8D9F)  // GL_UNSIGNED_INT_2_10_10_10_REV_EXT, GL_INT_2_10_10_10_REV
        size /= 4;
    return size;
}

// Hands the packed bytes to put(offset, bytes, len) in order: one piece when
// the source is already tight, else one piece per element. Never more than
// total bytes: a total that is not a whole number of elements cuts the last
// one short. An element size of 0 has nothing to gather, so a strided source
// ends at once instead of looping in place.
template <typename Put>
void packPointerData(const unsigned char* src, int count, GLenum type, unsigned int stride,
                     unsigned int total, Put put) {
    const unsigned int elemSize = elementSize(count, type);
    const unsigned int step = stride != 0 ? stride : elemSize;
    if (step == elemSize) {
        put(0u, src, total);
        return;
    }
    if (elemSize == 0 || total == 0) return;
    // The source moves on only to an element that is copied: a stride past
    // the last one must not make a pointer beyond the caller's array.
    for (unsigned int offset = 0;;) {
        const unsigned int len = total - offset < elemSize ? total - offset : elemSize;
        put(offset, src, len);
        offset += len;
        if (offset >= total) return;
        src += step;
    }
}

}  // namespace

void glUtilsPackPointerData(unsigned char* dst, const unsigned char* src, int count, GLenum type,
                            unsigned int stride, unsigned int total) {
    packPointerData(src, count, type, stride, total,
                    [dst](unsigned int offset, const unsigned char* from, unsigned int len) {
                        // The tight case's one copy also runs for total 0, where a
                        // caller may pass null buffers; memcpy must not see them.
                        if (len != 0) memcpy(dst + offset, from, len);
                    });
}

void glUtilsWritePackPointerData(Hst* hst, const unsigned char* src, int count, GLenum type,
                                 unsigned int stride, unsigned int total) {
    // A failed append is not reported: the remaining elements still go out.
    packPointerData(src, count, type, stride, total,
                    [hst](unsigned int, const unsigned char* from, unsigned int len) {
                        hstAllocCopy(hst, from, len);
                    });
}
