// SPDX-License-Identifier: Apache-2.0
// The definitions behind each call the device takes over, looked up once.
#ifndef HOSTSIM_LIBC_NEXT_H
#define HOSTSIM_LIBC_NEXT_H

#include <stdio.h>
#include <sys/types.h>

// The device's own: none of it is exported.
#pragma GCC visibility push(hidden)
namespace hostsim::detail {

// The next definitions in the lookup order: libc's, or a sanitizer's
// interceptor when the runtime sits in front of us (it then reaches us
// through its own RTLD_NEXT, and we go on to libc).
struct Libc {
    int (*open)(const char*, int, ...);
    int (*open64)(const char*, int, ...);
    int (*ioctl)(int, unsigned long, ...);
    void* (*mmap)(void*, size_t, int, int, int, off_t);
    void* (*mmap64)(void*, size_t, int, int, int, off64_t);
    int (*munmap)(void*, size_t);
    int (*close)(int);
    uid_t (*getuid)();
    FILE* (*fopen)(const char*, const char*);
    FILE* (*fopen64)(const char*, const char*);
    // The process's first mmap and munmap: a sanitizer's interceptor, or
    // this device's own. The host's view goes through them so that the
    // sanitizer knows its pages are new (a mapping at an address an earlier
    // region used would otherwise look racy).
    void* (*frontMmap)(void*, size_t, int, int, int, off_t);
    int (*frontMunmap)(void*, size_t);
    // The process's first close, for a descriptor the sanitizer saw made
    // (the memfd the host process received, the host view's duplicate, the
    // sockets to the host): a close it does not see leaves its record of
    // the number behind, which the number's next owner then takes for a
    // race with the last one.
    int (*frontClose)(int);
};

const Libc& libc();

}  // namespace hostsim::detail
#pragma GCC visibility pop

#endif
