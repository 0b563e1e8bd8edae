// The fatal end as an outcome: while a guarded body runs, exit() jumps back
// into the harness instead of ending the fuzzer, which then goes on with a
// fresh record. Outside a guarded body exit() is libc's.
#include "fuzz/fuzz_support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "hostsim/hostsim.h"
#include "wire/ring_wire.h"

namespace {

thread_local sigjmp_buf* tArmed = nullptr;

constexpr size_t kPage = 4096;

uint32_t pickSlotCount(fuzz::Input& in) {
    constexpr uint32_t kSlotCounts[] = {1022, 2, 3, 5, 8};
    return kSlotCounts[in.below(sizeof kSlotCounts / sizeof kSlotCounts[0])];
}

}  // namespace

extern "C" void exit(int status) noexcept {
    if (sigjmp_buf* back = tArmed) {
        tArmed = nullptr;
        if (status != 1) abort();
        siglongjmp(*back, 1);
    }
    using Exit = void (*)(int);
    static const Exit real = reinterpret_cast<Exit>(dlsym(RTLD_NEXT, "exit"));
    real(status);
    __builtin_unreachable();
}

namespace fuzz {

void beginCase(Input& in) {
    hostsim::reset();
    _DruTracingConfig = in.u8() & 1;
}

// Left out of the coverage: the loop is the harness's own, and instrumented
// it took most of each run.
__attribute__((no_sanitize("coverage"))) void fillStream(unsigned char* dst, size_t at, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const size_t k = at + i;
        dst[i] = static_cast<unsigned char>(k * 131 + (k >> 9));
    }
}

bool runGuarded(Hst* hst, const std::function<void()>& body) {
    sigjmp_buf back;
    if (sigsetjmp(back, 0) != 0) {
        // The recursive mutex refuses an unlock by a thread that does not
        // hold it, so this ends once every level the skipped frames took
        // is released.
        while (pthread_mutex_unlock(hst->lock.native_handle()) == 0) {
        }
        return false;
    }
    tArmed = &back;
    body();
    tArmed = nullptr;
    return true;
}

void Rig::openClassic(int mapSize) {
    hst = new Hst();
    hst->mapSize = mapSize;
    fd = open("/dev/kyrdruipc", O_RDWR);
    hst->fd = fd;
    if (fd <= 0) abort();
    reserveLen_ = static_cast<size_t>(mapSize) + 2 * kPage;
    void* reserve = mmap(nullptr, reserveLen_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserve == MAP_FAILED) abort();
    reserve_ = static_cast<unsigned char*>(reserve);
    void* region = mmap(reserve_ + kPage, static_cast<size_t>(mapSize), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED, fd, 0);
    if (region != reserve_ + kPage) abort();
    hst->mapBase = static_cast<unsigned char*>(region);
}

HppHeader* Rig::openSlot(Input& in) {
    const uint32_t slotCount = pickSlotCount(in);
    openClassic(static_cast<int>(HPP_HEADER_SIZE + slotCount * HPP_SLOT_SIZE));
    const HppRingGeometry ring = hppRingGeometry(static_cast<uint32_t>(hst->mapSize));
    hst->slotBase = hst->mapBase + ring.slotOffset;
    hst->slotCount = ring.slotCount;
    hst->hppEnabled = 1;
    HppHeader* hdr = hppHeaderAt(hst->mapBase);
    hdr->lock = HPP_LOCK_FREE;
    hdr->hostStatus = HPP_HOST_BUSY;
    return hdr;
}

void Rig::close() {
    if (!hst) return;
    hst->fd = fd;
    hstDestroy(hst);
    delete hst;
    hst = nullptr;
    munmap(reserve_, reserveLen_);
    reserve_ = nullptr;
}

}  // namespace fuzz
