// The receive buffer's allocation calls, one by one: made with malloc,
// grown with realloc, released with free. The test program's malloc, realloc
// and free take over the library's and pass on to the next allocator (libc's
// or a sanitizer's), noting the calls of receive-buffer size.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "tests/slotpipe/ring_fixture.h"

namespace {

struct AllocCall {
    char op;  // 'm' malloc, 'r' realloc, 'f' free
    size_t size;
    void* in;
    void* out;
};

// Filled from inside the allocator, so it never allocates itself.
constexpr int kMaxCalls = 16;
AllocCall gCalls[kMaxCalls];
std::atomic<int> gCallCount{0};
std::atomic<bool> gRecording{false};

bool noted(const void* p) {
    const int n = gCallCount.load();
    for (int i = 0; i < n; ++i)
        if (gCalls[i].out == p) return true;
    return false;
}

void note(char op, size_t size, void* in, void* out) {
    const int i = gCallCount.load();
    if (i == kMaxCalls) return;
    gCalls[i] = {op, size, in, out};
    gCallCount.store(i + 1);
}

// Every receive buffer is a whole number of granules; nothing else that
// the path allocates is that large.
bool recvBufSized(size_t size) {
    return size >= size_t(HPP_RECV_BUF_GRANULE);
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void* malloc(size_t size) {
    static const auto real = next<void* (*)(size_t)>("malloc");
    void* p = real(size);
    if (gRecording.load() && recvBufSized(size)) note('m', size, nullptr, p);
    return p;
}

extern "C" void* realloc(void* in, size_t size) {
    static const auto real = next<void* (*)(void*, size_t)>("realloc");
    void* p = real(in, size);
    if (gRecording.load() && recvBufSized(size)) note('r', size, in, p);
    return p;
}

extern "C" void free(void* p) {
    static const auto real = next<void (*)(void*)>("free");
    if (p && gRecording.load() && noted(p)) note('f', 0, p, nullptr);
    real(p);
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
    for (int i = 0; i < gCallCount.load(); ++i) {
        const AllocCall& c = gCalls[i];
        const std::string size = std::to_string(c.size);
        if (c.op == 'f') {
            out.push_back("free(" + name(c.in) + ")");
            continue;
        }
        const std::string in = c.op == 'r' ? name(c.in) + ", " : "";
        const std::string result = name(c.out);
        out.push_back((c.op == 'm' ? "malloc(" : "realloc(") + in + size + ") = " + result);
    }
    return out;
}

class RecvAllocTest : public RingTest {
protected:
    void SetUp() override {
        RingTest::SetUp();
        gCallCount.store(0);
        gRecording.store(true);
    }
    void TearDown() override {
        gRecording.store(false);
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
    hstDestroy(hst);
    delete hst;
    hst = nullptr;
    EXPECT_THAT(calls(), ::testing::ElementsAre("malloc(524288) = #1", "realloc(#1, 1048576) = #2",
                                                "free(#2)"));
}

}  // namespace
