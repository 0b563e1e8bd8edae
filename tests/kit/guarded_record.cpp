// The fatal end as an outcome: while a guarded body runs, exit() jumps back
// into the caller instead of ending the process. Records and buffers between
// inaccessible pages.
#include "tests/kit/guarded_record.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace {

thread_local sigjmp_buf* tArmed = nullptr;

constexpr size_t kPage = 4096;

size_t pagesFor(size_t n) {
    return (n + kPage - 1) / kPage * kPage;
}

// len inaccessible bytes, or the end of the process.
unsigned char* reserve(size_t len) {
    void* at = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) abort();
    return static_cast<unsigned char*>(at);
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

namespace kit {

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

void GuardedRecord::openClassic(int mapSize) {
    hst = new Hst();
    hst->mapSize = mapSize;
    fd = open("/dev/kyrdruipc", O_RDWR);
    hst->fd = fd;
    if (fd <= 0) abort();
    reserveLen_ = static_cast<size_t>(mapSize) + 2 * kPage;
    reserve_ = reserve(reserveLen_);
    void* region = mmap(reserve_ + kPage, static_cast<size_t>(mapSize), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED, fd, 0);
    if (region != reserve_ + kPage) abort();
    hst->mapBase = static_cast<unsigned char*>(region);
}

HppHeader* GuardedRecord::openSlot(uint32_t slotCount) {
    openClassic(static_cast<int>(HPP_HEADER_SIZE + slotCount * HPP_SLOT_SIZE));
    return attachRing(hst);
}

void GuardedRecord::close() {
    if (!hst) return;
    hst->fd = fd;
    hstDestroy(hst);  // unmaps the region, as on the device
    delete hst;
    hst = nullptr;
    // Only the guard pages are still ours: the region's pages went with
    // hstDestroy, and the allocator may already have mapped something there.
    munmap(reserve_, kPage);
    munmap(reserve_ + reserveLen_ - kPage, kPage);
    reserve_ = nullptr;
}

GuardedBuffer::GuardedBuffer(size_t capacity) : capacity_(capacity) {
    const size_t usable = pagesFor(capacity);
    reserveLen_ = usable + 2 * kPage;
    reserve_ = reserve(reserveLen_);
    if (mprotect(reserve_ + kPage, usable, PROT_READ | PROT_WRITE) != 0) abort();
    end_ = reserve_ + kPage + usable;
}

GuardedBuffer::~GuardedBuffer() {
    munmap(reserve_, reserveLen_);
}

}  // namespace kit
