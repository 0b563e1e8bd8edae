// SPDX-License-Identifier: Apache-2.0
// Per-call costs of the stateless helpers: GL sizes, enum names, a trace
// call site with tracing off, and the pointer-data packer beside memcpy of
// the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "DruLogger.h"
#include "bench/interleave.h"
#include "bench/slices.h"
#include "lib/diag/trace.h"

namespace {

constexpr GLenum kTypes[] = {0x1400, 0x1401, 0x1402, 0x1403, 0x1404, 0x1405, 0x1406, 0x140C,
                             0x8B50, 0x8B51, 0x8B52, 0x8B5A, 0x8B5B, 0x8B5C, 0x8368, 0x8D9F};
constexpr GLenum kParams[] = {0x0BA6, 0x0B00, 0x0B21, 0x0B70, 0x0C22, 0x0D33, 0x1201, 0x2800,
                              0x8B81, 0x8B82, 0x8B84, 0x8CA6, 0x8D57, 0x8069, 0x0BA2, 0x0B44};
constexpr GLenum kFormats[][2] = {{0x1908, 0x1401}, {0x1907, 0x1401}, {0x1906, 0x1401},
                                  {0x1908, 0x8033}, {0x1907, 0x8363}, {0x1908, 0x1406},
                                  {0x1909, 0x1401}, {0x190A, 0x1401}};
constexpr unsigned kEnums[] = {0x0000, 0x0DE1, 0x1406, 0x3140, 0x8258, 0x8C43, 0x911A, 0x93DD,
                               0x8D40, 0x84C0, 0x8B30, 0x0B71, 0x1908, 0x8892, 0x3038, 0x0004};
constexpr size_t kMask = 7;  // lookups cycle through 8 (or 16) cases

void BM_glSizeof(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(glSizeof(kTypes[i++ & 15]));
}
BENCHMARK(BM_glSizeof);

void BM_glUtilsParamSize(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(glUtilsParamSize(kParams[i++ & 15]));
}
BENCHMARK(BM_glUtilsParamSize);

void BM_glUtilsPixelBitSize(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        const GLenum* f = kFormats[i++ & kMask];
        benchmark::DoNotOptimize(glUtilsPixelBitSize(f[0], f[1]));
    }
}
BENCHMARK(BM_glUtilsPixelBitSize);

void BM_DruUtilsEnumToStr(benchmark::State& state) {
    DruUtilsEnumToStr(0);  // the one-time fill is not a per-call cost
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(DruUtilsEnumToStr(kEnums[i++ & 15]));
}
BENCHMARK(BM_DruUtilsEnumToStr);

// The library's trace call sites look like this one: with tracing off they
// must cost a load and a branch.
void BM_DruLogPrintTraceOff(benchmark::State& state) {
    _DruTracingConfig = 0;
    int n = 0;
    for (auto _ : state) {
        DRU_TRACE("%s(%d): expected len=%d\n", "hppAlloc", 284, n++);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DruLogPrintTraceOff);

// A vertex array of 4096 elements, tight or interleaved in 32-byte vertices.
constexpr int kVertices = 4096;
constexpr unsigned kInterleave = 32;

struct PackCase {
    int components;  // GL_FLOAT components per element
    unsigned stride;
};

// The array's source and destination; pack() or copy() moves `total` bytes.
class PackBytes {
public:
    explicit PackBytes(PackCase c)
        : c_(c),
          total_(4u * unsigned(c.components) * kVertices),
          src_(size_t(c.stride ? c.stride : 4u * unsigned(c.components)) * kVertices, 7),
          dst_(total_) {}
    unsigned total() const { return total_; }
    void pack() {
        glUtilsPackPointerData(dst_.data(), src_.data(), c_.components, 0x1406, c_.stride, total_);
        benchmark::ClobberMemory();
    }
    // Anchor: the tight array's bytes in one memcpy.
    void copy() {
        std::memcpy(dst_.data(), src_.data(), total_);
        benchmark::ClobberMemory();
    }

private:
    const PackCase c_;
    const unsigned total_;
    std::vector<unsigned char> src_, dst_;
};

void runPack(benchmark::State& state, PackCase c) {
    PackBytes b(c);
    for (auto _ : state)
        b.pack();
    state.SetBytesProcessed(int64_t(state.iterations()) * b.total());
}

void BM_glUtilsPackPointerData_tight(benchmark::State& state) {
    runPack(state, {3, 0});
}
void BM_glUtilsPackPointerData_strided12(benchmark::State& state) {
    runPack(state, {3, kInterleave});
}
void BM_glUtilsPackPointerData_strided16(benchmark::State& state) {
    runPack(state, {4, kInterleave});
}
BENCHMARK(BM_glUtilsPackPointerData_tight);
BENCHMARK(BM_glUtilsPackPointerData_strided12);
BENCHMARK(BM_glUtilsPackPointerData_strided16);

// Anchor: the tight array's bytes (4096 x 12) in one memcpy.
void BM_memcpy_pack(benchmark::State& state) {
    PackBytes b({3, 0});
    for (auto _ : state)
        b.copy();
    state.SetBytesProcessed(int64_t(state.iterations()) * b.total());
}
BENCHMARK(BM_memcpy_pack);

}  // namespace

namespace bench {

double slicePack(bool memcpyAnchor) {
    PackBytes b({3, 0});
    return ratePerSecond(
        [&] {
            memcpyAnchor ? b.copy() : b.pack();
            return true;
        },
        b.total());
}

}  // namespace bench
