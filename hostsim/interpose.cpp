// SPDX-License-Identifier: Apache-2.0
// The device's interposed libc entry points: calls on the device path, its
// descriptors and its guest mappings go to the device, all others to libc.
#include <fcntl.h>
#include <sys/mman.h>

#include <cstdarg>
#include <cstring>

#include "hostsim/control_state.h"
#include "hostsim/device.h"
#include "hostsim/libc_next.h"
#include "hostsim/tables.h"
#include "lib/wire/device_wire.h"

namespace {

using hostsim::detail::Connections;
using hostsim::detail::connections;
using hostsim::detail::find;
using hostsim::detail::libc;
using hostsim::detail::registry;

bool isDevicePath(const char* path) {
    return path != nullptr && strcmp(path, kHstDevicePath) == 0;
}

// The caller passes a mode only when the flags can create a file, and reading an absent variadic
// argument is undefined, so 0 stands in otherwise. O_TMPFILE shares a bit with O_DIRECTORY, hence
// the comparison with the whole mask: a plain O_DIRECTORY open must not count as one.
int modeArg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

// The offset travels as long long so that both entry points share this path; wide only selects
// which libc function gets a mapping that is not the device's.
void* mapAny(void* addr, size_t len, int prot, int flags, int fd, long long off, bool wide) {
    if (auto c = find(fd)) return hostsim::Device::map(*c, addr, len, prot, flags, off);
    return wide ? libc().mmap64(addr, len, prot, flags, fd, off)
                : libc().mmap(addr, len, prot, flags, fd, static_cast<off_t>(off));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = modeArg(flags, ap);
    va_end(ap);
    if (isDevicePath(path)) return hostsim::Device::open(flags);
    return libc().open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = modeArg(flags, ap);
    va_end(ap);
    if (isDevicePath(path)) return hostsim::Device::open(flags);
    return libc().open64(path, flags, mode);
}

// The third argument is read as a pointer whatever the request, and handed on unchanged.
int ioctl(int fd, unsigned long req, ...) noexcept {
    va_list ap;
    va_start(ap, req);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (auto c = find(fd)) return hostsim::Device::request(c, req, arg);
    return libc().ioctl(fd, req, arg);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
    return mapAny(addr, len, prot, flags, fd, off, false);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t off) noexcept {
    return mapAny(addr, len, prot, flags, fd, off, true);
}

int munmap(void* addr, size_t len) noexcept {
    int result;
    // result is read only when unmap returns true, that is, when it has handled the range itself.
    if (hostsim::Device::unmap(addr, len, &result)) return result;
    return libc().munmap(addr, len);
}

int close(int fd) {
    // A cheap first test that spares other descriptors the exclusive table lock; a yes is only a
    // maybe, settled by the lookup below.
    if (!registry().mayBeDeviceFd(fd)) return libc().close(fd);
    Connections& table = connections();
    std::shared_ptr<hostsim::Connection> c;
    {
        std::lock_guard<std::shared_mutex> g(table.mu);
        auto it = table.byFd.find(fd);
        if (it == table.byFd.end()) return libc().close(fd);
        // Taking the entry out under the lock lets just one of two racing closes shut the
        // connection down, and the moved pointer keeps it alive after the erase.
        c = std::move(it->second);
        table.byFd.erase(it);
        ++table.gen;
    }
    hostsim::detail::records().counts.add(hostsim::Op::Close);
    registry().removeFd(fd);
    // Runs with the table unlocked, since closing joins the slot host thread and other threads'
    // closes need not wait for that.
    hostsim::Device::shutdown(*c);
    return 0;
}

}  // extern "C"
