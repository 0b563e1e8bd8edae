// SPDX-License-Identifier: Apache-2.0
// The receive buffer's allocation calls, one by one: made with malloc,
// grown with realloc, released with free. The test program's malloc, realloc
// and free take over the library's and pass on to the next allocator (libc's
// or a sanitizer's), noting the calls of receive-buffer size.
#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "lib/slotpipe/hpp_tunables.h"
#include "tests/slotpipe/ring_fixture.h"

namespace {

struct AllocCall {
    char op;  // 'm' malloc, 'r' realloc, 'f' free
    size_t size;
    void* in;
    void* out;
};

// The allocator runs before main and inside a sanitizer's start-up, before
// its shadow memory exists: nothing here is instrumented, and it touches no
// std::atomic or function-local static, only plain globals and builtins.
#define DRU_UNINSTRUMENTED __attribute__((no_sanitize("address", "thread", "undefined")))

constexpr int kMaxCalls = 16;
AllocCall gCalls[kMaxCalls];
int gCallCount;
bool gRecording;

using Malloc = void* (*)(size_t);
using Realloc = void* (*)(void*, size_t);
using Free = void (*)(void*);
Malloc gMalloc;
Realloc gRealloc;
Free gFree;

DRU_UNINSTRUMENTED void resolve() {
    gMalloc = reinterpret_cast<Malloc>(dlsym(RTLD_NEXT, "malloc"));
    gRealloc = reinterpret_cast<Realloc>(dlsym(RTLD_NEXT, "realloc"));
    gFree = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "free"));
}

DRU_UNINSTRUMENTED bool recording() {
    return __atomic_load_n(&gRecording, __ATOMIC_ACQUIRE);
}

DRU_UNINSTRUMENTED bool noted(const void* p) {
    for (int i = 0; i < gCallCount; ++i)
        if (gCalls[i].out == p) return true;
    return false;
}

// Filled from inside the allocator, so it never allocates itself; only the
// test's thread allocates this large while recording.
DRU_UNINSTRUMENTED void note(char op, size_t size, void* in, void* out) {
    if (gCallCount == kMaxCalls) return;
    gCalls[gCallCount] = {op, size, in, out};
    ++gCallCount;
}

// Every receive buffer is a whole number of granules; nothing else that
// the path allocates is that large.
DRU_UNINSTRUMENTED bool recvBufSized(size_t size) {
    return size >= size_t(HPP_RECV_BUF_GRANULE);
}

}  // namespace

extern "C" DRU_UNINSTRUMENTED void* malloc(size_t size) {
    if (!gMalloc) resolve();
    void* p = gMalloc(size);
    if (recording() && recvBufSized(size)) note('m', size, nullptr, p);
    return p;
}

extern "C" DRU_UNINSTRUMENTED void* realloc(void* in, size_t size) {
    if (!gRealloc) resolve();
    void* p = gRealloc(in, size);
    if (recording() && recvBufSized(size)) note('r', size, in, p);
    return p;
}

extern "C" DRU_UNINSTRUMENTED void free(void* p) {
    if (!gFree) resolve();
    if (p && recording() && noted(p)) note('f', 0, p, nullptr);
    gFree(p);
}

namespace {

// The calls as "malloc(size) = #1", "realloc(#1, size) = #2", "free(#2)",
// each pointer named by the call that returned it, a null one "NULL".
std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::vector<void*> seen;
    auto name = [&](void* p) -> std::string {
        if (!p) return "NULL";
        for (size_t i = 0; i < seen.size(); ++i)
            if (seen[i] == p) return "#" + std::to_string(i + 1);
        seen.push_back(p);
        return "#" + std::to_string(seen.size());
    };
    for (int i = 0; i < gCallCount; ++i) {
        const AllocCall& c = gCalls[i];
        const std::string size = std::to_string(c.size);
        if (c.op == 'f') {
            out.push_back("free(" + name(c.in) + ")");
            continue;
        }
        const std::string in = c.op == 'r' ? name(c.in) + ", " : "";
        const std::string result = name(c.out);
        std::string call = c.op == 'm' ? "malloc(" : "realloc(";
        call.append(in).append(size).append(") = ").append(result);
        out.push_back(call);
    }
    return out;
}

class RecvAllocTest : public RingTest {
protected:
    void SetUp() override {
        RingTest::SetUp();
        gCallCount = 0;
        __atomic_store_n(&gRecording, true, __ATOMIC_RELEASE);
    }
    void TearDown() override {
        __atomic_store_n(&gRecording, false, __ATOMIC_RELEASE);
        RingTest::TearDown();
    }
};

TEST_F(RecvAllocTest, BufferIsMadeWithMallocGrownWithReallocAndReleasedWithFree) {
    constexpr uint32_t kGranule = HPP_RECV_BUF_GRANULE;
    postPart(kGranule, HPP_HOST_MORE);
    onKick = [this] { postPart(1, HPP_HOST_BUSY, kGranule); };
    unsigned char* out = nullptr;
    hppRecv(hst, kGranule + 1, &out);
    EXPECT_TRUE(matchesPattern(out, kGranule + 1));
    HandRecord::close();
    EXPECT_THAT(calls(), ::testing::ElementsAre("malloc(524288) = #1", "realloc(#1, 1048576) = #2",
                                                "free(#2)"));
}

}  // namespace
