// SPDX-License-Identifier: Apache-2.0
// The one copy between the shared region and the record's own buffers
// (overflow blocks going out, long replies being gathered).
#ifndef LIB_BUFFERS_HST_COPY_H
#define LIB_BUFFERS_HST_COPY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// memcpy's path for long copies (a string move) stalls on every load that
// shares its page offset with one of its own recent stores: with the
// destination 1 to 63 bytes past the source modulo 4096 it runs an order of
// magnitude slower. Copies of at most this many bytes take memcpy's vector
// loop, which keeps full speed at any offset.
constexpr size_t kHstCopyChunk = 2048;

inline void hstCopyBytes(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    const uintptr_t skew = (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s)) % 4096;
    if (skew == 0 || skew >= 64) {
        memcpy(d, s, n);
        return;
    }
    for (; n > kHstCopyChunk; d += kHstCopyChunk, s += kHstCopyChunk, n -= kHstCopyChunk)
        memcpy(d, s, kHstCopyChunk);
    memcpy(d, s, n);
}

#endif
