// SPDX-License-Identifier: Apache-2.0
// The fatal end as an outcome: while a guarded body runs, exit() jumps back
// into the caller instead of ending the process. An object of its own, so
// that only the programs that guard a body take over exit().
#include <dlfcn.h>
#include <pthread.h>
#include <setjmp.h>

#include <cstdlib>

#include "tests/kit/record.h"

namespace {

thread_local sigjmp_buf* tArmed = nullptr;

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

}  // namespace kit
