// SPDX-License-Identifier: Apache-2.0
// The definitions behind each call the device takes over, looked up once.
#include "hostsim/libc_next.h"

#include <dlfcn.h>

namespace hostsim::detail {

namespace {

// F is deduced from the field, so each cast matches that field's own signature. RTLD_NEXT searches
// only after the object holding this code, which keeps the device from finding its own
// definitions.
template <typename F>
void resolve(F& fn, const char* name, void* where = RTLD_NEXT) {
    fn = reinterpret_cast<F>(dlsym(where, name));
}

}  // namespace

const Libc& libc() {
    // A local static: the first caller fills the table, and threads arriving meanwhile wait until
    // it is complete.
    static const Libc l = [] {
        Libc r;
        resolve(r.open, "open");
        resolve(r.open64, "open64");
        resolve(r.ioctl, "ioctl");
        resolve(r.mmap, "mmap");
        resolve(r.mmap64, "mmap64");
        resolve(r.munmap, "munmap");
        resolve(r.close, "close");
        resolve(r.getuid, "getuid");
        resolve(r.fopen, "fopen");
        resolve(r.fopen64, "fopen64");
        resolve(r.frontMmap, "mmap", RTLD_DEFAULT);
        resolve(r.frontMunmap, "munmap", RTLD_DEFAULT);
        resolve(r.frontClose, "close", RTLD_DEFAULT);
        return r;
    }();
    return l;
}

}  // namespace hostsim::detail
