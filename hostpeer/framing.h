// SPDX-License-Identifier: Apache-2.0
// The test framing of a command stream: what test clients, druipc and the
// benchmarks speak to the host peer over a connection once its 256-byte
// handshake block has gone through. It is not the device's protocol nor the
// library's; it exists so that a client can drive the peer and check that
// every byte arrived, in order.
//
// Frame (little-endian):
//
//   +--------+--------+------------------------+
//   | opcode | size   | payload (size - 8)     |
//   | u32    | u32    |                        |
//   +--------+--------+------------------------+
//
//   kOpData   payload is opaque; the peer only counts and checksums it
//   kOpReply  payload is {u32 count, u32 seed}: the peer queues count reply
//             bytes, byte i being replyByte(seed, i)
//   kOpEcho   the peer queues the payload itself as reply bytes
//   kOpStats  no payload (size 8): the peer queues a 16-byte reply, u64 byte
//             count then u64 checksum of the stream up to and including
//             this frame, so a client without the peer's API can compare
//   kOpPointer payload is {u64 address, u32 len, u32 seed}: a pointer that a
//             test plants in the stream, as a guest that leaked one would.
//             The peer reads len bytes (at most kMaxPointed) at that address
//             of its own address space, through the kernel so that a bad
//             address cannot fault it, and queues one byte: kPointerSeen
//             when they are the bytes fillReply(seed) makes, kPointerOther
//             when they differ, kPointerUnreadable when nothing is mapped
//             there. Only a host that shares the guest's address space sees.
//
// The peer keeps a byte count and a running checksum (checksumUpdate) of
// every byte after the handshake block, frame headers included. A frame with
// an unknown opcode, a size below 8, a reply frame whose size is not 16, a
// stats frame whose size is not 8, a pointer frame whose size is not 24 or
// whose len is above kMaxPointed, or a reply longer than kMaxReply stops
// decoding; bytes are still counted.
#ifndef HOSTPEER_FRAMING_H
#define HOSTPEER_FRAMING_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "lib/wire/classic_wire.h"

namespace hostpeer {

constexpr size_t kHandshakeSize = kHstHandshakeSize;
constexpr uint32_t kFrameHeader = 8;
constexpr uint32_t kOpData = 1;
constexpr uint32_t kOpReply = 2;
constexpr uint32_t kOpEcho = 3;
constexpr uint32_t kOpStats = 4;
constexpr uint32_t kStatsReplySize = 16;
constexpr uint32_t kReplyFrameSize = 16;
constexpr uint32_t kMaxReply = 64u << 20;
constexpr uint32_t kOpPointer = 5;
constexpr uint32_t kPointerFrameSize = 24;
constexpr uint32_t kMaxPointed = 4096;
constexpr unsigned char kPointerSeen = 1;
constexpr unsigned char kPointerOther = 2;
constexpr unsigned char kPointerUnreadable = 3;

constexpr uint64_t kChecksumInit = 0xcbf29ce484222325ull;

// A Fletcher-style running sum: the low half adds up the bytes, the high
// half adds up the low half after each byte (both modulo 2^32), so a lost,
// changed or reordered byte shows, and any split of a stream gives the same
// result.
//
// Over a run of bytes p[0..n) the sum has a closed form, which is what lets
// the bytes be taken a block of L at a time:
//   a' = a + sum p[i]
//   b' = b + n * a + sum (n - i) * p[i]
// Per block, the bytes of all earlier blocks are added up once more
// (`prior`), so that sum (n - i) * p[i] comes out as L * prior plus each
// block's bytes weighted L down to 1. Everything wraps modulo 2^32 exactly
// as the byte loop does, so the result is the same, bit for bit. Seven
// vector registers at most: the 32-bit target has eight.
#if defined(__SSE2__)
// Folds `blocks` 16-byte blocks at p into a and b: the plain SSE2 form,
// byte sums and weighted pair sums of the bytes widened to 16 bits.
inline void checksumBlocks16(uint32_t& a, uint32_t& b, const unsigned char* p, size_t blocks) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i weightsLo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weightsHi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i sum = zero, prior = zero, weighted = zero;
    for (size_t c = 0; c < blocks; ++c, p += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        prior = _mm_add_epi32(prior, sum);
        // Two sums of eight bytes, each in the low word of its half.
        sum = _mm_add_epi32(sum, _mm_sad_epu8(w, zero));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(w, zero), weightsLo));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(w, zero), weightsHi));
    }
    uint32_t s[4], q[4], v[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), sum);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q), prior);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), weighted);
    b += uint32_t(blocks * 16) * a + 16 * (q[0] + q[2]) + (v[0] + v[1] + v[2] + v[3]);
    a += s[0] + s[2];
}

// The same over 32-byte blocks with AVX2, for a host whose CPU has it (the
// build's baseline does not): a host must check a stream faster than a
// guest writes it. The weights 32..1 multiply the bytes as they are (a pair
// sums to at most 2 * 32 * 255, within a signed 16-bit word), then pairs of
// words add up into 32-bit lanes.
__attribute__((target("avx2"))) inline void checksumBlocks32(uint32_t& a, uint32_t& b,
                                                             const unsigned char* p,
                                                             size_t blocks) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i weights =
        _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                         13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    __m256i sum = zero, prior = zero, weighted = zero;
    for (size_t c = 0; c < blocks; ++c, p += 32) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        prior = _mm256_add_epi32(prior, sum);
        // Four sums of eight bytes, each in the low word of its quarter.
        sum = _mm256_add_epi32(sum, _mm256_sad_epu8(w, zero));
        weighted =
            _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(w, weights), ones));
    }
    uint32_t s[8], q[8], v[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s), sum);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), prior);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v), weighted);
    uint32_t vs = 0;
    for (uint32_t x : v)
        vs += x;
    b += uint32_t(blocks * 32) * a + 32 * (q[0] + q[2] + q[4] + q[6]) + vs;
    a += s[0] + s[2] + s[4] + s[6];
}

inline bool checksumHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

inline uint64_t checksumUpdate(uint64_t sum, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t a = static_cast<uint32_t>(sum);
    uint32_t b = static_cast<uint32_t>(sum >> 32);
#if defined(__SSE2__)
    // Without SSE2 (plain i686) the byte loop does all the work.
    if (checksumHasAvx2()) {
        checksumBlocks32(a, b, p, n / 32);
        p += n / 32 * 32;
        n %= 32;
    }
    checksumBlocks16(a, b, p, n / 16);
    p += n / 16 * 16;
    n %= 16;
#endif
    for (size_t i = 0; i < n; ++i) {
        a += p[i];
        b += a;
    }
    return uint64_t(b) << 32 | a;
}

// The sum of a stream after a run of n bytes whose own sum, from 0, is run:
// the closed form above, so that a run sent again and again is summed once.
inline uint64_t checksumAppend(uint64_t sum, uint64_t run, uint64_t n) {
    const auto a = static_cast<uint32_t>(sum);
    const uint32_t b = static_cast<uint32_t>(sum >> 32) + static_cast<uint32_t>(n) * a +
                       static_cast<uint32_t>(run >> 32);
    return uint64_t(b) << 32 | uint32_t(a + static_cast<uint32_t>(run));
}

inline uint8_t replyByte(uint32_t seed, uint32_t i) {
    uint32_t x = seed * 0x9e3779b1u + i * 0x85ebca77u;
    x ^= x >> 15;
    x *= 0x2c1b3c6du;
    x ^= x >> 12;
    return static_cast<uint8_t>(x ^ (x >> 24));
}

#if defined(__SSE2__)
// Reply bytes first .. first + 31 of seed at once, for a CPU with AVX2: the
// player checks every reply byte on the guest's thread and the host makes
// them while the guest waits, so neither may cost a multiply per byte.
// (first + j) * 0x85ebca77 is first's product plus j's, modulo 2^32.
__attribute__((target("avx2"))) inline __m256i replyBytes32(uint32_t seed, uint32_t first) {
    const __m256i mix = _mm256_set1_epi32(0x2c1b3c6d);
    const __m256i step = _mm256_set1_epi32(static_cast<int>(0x85ebca77u));
    const __m256i base =
        _mm256_set1_epi32(static_cast<int>(seed * 0x9e3779b1u + first * 0x85ebca77u));
    __m256i words[4];
    for (int q = 0; q < 4; ++q) {
        const __m256i j = _mm256_setr_epi32(8 * q, 8 * q + 1, 8 * q + 2, 8 * q + 3, 8 * q + 4,
                                            8 * q + 5, 8 * q + 6, 8 * q + 7);
        __m256i x = _mm256_add_epi32(base, _mm256_mullo_epi32(j, step));
        x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 15));
        x = _mm256_mullo_epi32(x, mix);
        x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 12));
        x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 24));
        words[q] = _mm256_and_si256(x, _mm256_set1_epi32(0xff));
    }
    // The packs work within each 128-bit half: four bytes of each word
    // vector per half, put back in order by the permute.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(words[0], words[1]),
                                              _mm256_packus_epi32(words[2], words[3]));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The blocks of 32 bytes at the start of [0, n) that match; the rest is left
// to the byte loops.
__attribute__((target("avx2"))) inline size_t replyMatchBlocks32(uint32_t seed, uint32_t first,
                                                                 const unsigned char* p, size_t n) {
    size_t at = 0;
    for (; at + 32 <= n; at += 32) {
        const __m256i got = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
        const __m256i want = replyBytes32(seed, first + static_cast<uint32_t>(at));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(got, want)) != -1) break;
    }
    return at;
}

__attribute__((target("avx2"))) inline size_t fillBlocks32(uint32_t seed, uint32_t first,
                                                           unsigned char* dst, size_t n) {
    size_t at = 0;
    for (; at + 32 <= n; at += 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at),
                            replyBytes32(seed, first + static_cast<uint32_t>(at)));
    return at;
}
#endif

inline void fillReply(uint32_t seed, uint32_t first, unsigned char* dst, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    if (checksumHasAvx2()) i = fillBlocks32(seed, first, dst, n);
#endif
    for (; i < n; ++i)
        dst[i] = replyByte(seed, first + static_cast<uint32_t>(i));
}

// The offset of the first of n bytes at p that is not the reply byte of
// seed at first + its offset, or n when all are. The bytes are compared a
// block at a time without a branch per byte, which the compiler vectorises.
inline size_t replyMismatch(uint32_t seed, uint32_t first, const unsigned char* p, size_t n) {
    constexpr size_t kBlock = 16;
    size_t at = 0;
#if defined(__SSE2__)
    if (checksumHasAvx2()) at = replyMatchBlocks32(seed, first, p, n);
#endif
    for (; at + kBlock <= n; at += kBlock) {
        unsigned differ = 0;
        for (size_t i = 0; i < kBlock; ++i)
            differ |= p[at + i] ^ replyByte(seed, first + static_cast<uint32_t>(at + i));
        if (differ) break;
    }
    for (; at < n; ++at)
        if (p[at] != replyByte(seed, first + static_cast<uint32_t>(at))) return at;
    return n;
}

inline void putLe32(unsigned char* dst, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        dst[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint32_t getLe32(const unsigned char* src) {
    return uint32_t(src[0]) | uint32_t(src[1]) << 8 | uint32_t(src[2]) << 16 |
           uint32_t(src[3]) << 24;
}

// Writes the kFrameHeader bytes that lead a frame of len payload bytes.
inline void putFrameHeader(unsigned char* dst, uint32_t op, uint32_t len) {
    putLe32(dst, op);
    putLe32(dst + 4, kFrameHeader + len);
}

// Appends one frame to out.
inline void appendFrame(std::vector<unsigned char>& out, uint32_t op, const void* payload,
                        uint32_t len) {
    size_t at = out.size();
    out.resize(at + kFrameHeader + len);
    putFrameHeader(&out[at], op, len);
    if (len) std::copy_n(static_cast<const unsigned char*>(payload), len, &out[at + kFrameHeader]);
}

inline std::vector<unsigned char> dataFrame(const void* payload, uint32_t len) {
    std::vector<unsigned char> f;
    appendFrame(f, kOpData, payload, len);
    return f;
}

inline std::vector<unsigned char> replyFrame(uint32_t count, uint32_t seed) {
    unsigned char args[8];
    putLe32(args, count);
    putLe32(args + 4, seed);
    std::vector<unsigned char> f;
    appendFrame(f, kOpReply, args, sizeof args);
    return f;
}

inline std::vector<unsigned char> pointerFrame(const void* at, uint32_t len, uint32_t seed) {
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(at));
    unsigned char args[16];
    putLe32(args, static_cast<uint32_t>(address));
    putLe32(args + 4, static_cast<uint32_t>(address >> 32));
    putLe32(args + 8, len);
    putLe32(args + 12, seed);
    std::vector<unsigned char> f;
    appendFrame(f, kOpPointer, args, sizeof args);
    return f;
}

inline std::vector<unsigned char> statsFrame() {
    std::vector<unsigned char> f;
    appendFrame(f, kOpStats, nullptr, 0);
    return f;
}

inline std::vector<unsigned char> echoFrame(const void* payload, uint32_t len) {
    std::vector<unsigned char> f;
    appendFrame(f, kOpEcho, payload, len);
    return f;
}

}  // namespace hostpeer

#endif
