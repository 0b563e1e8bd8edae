// SPDX-License-Identifier: Apache-2.0
// The classic device without the library, for the floors the classic pipe
// is set against: its small region mapped and the handshake block sent, as
// the library's set-up leaves them.
#ifndef BENCH_BARE_DEVICE_H
#define BENCH_BARE_DEVICE_H

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "bench/bench_util.h"
#include "hostpeer/framing.h"
#include "lib/wire/device_wire.h"

namespace bench {

class BareDevice {
public:
    BareDevice() {
        prepareDevice(false);
        fd_ = open(kHstDevicePath, O_RDWR);
        int cls = 0;
        void* region = MAP_FAILED;
        if (fd_ >= 0 && ioctl(fd_, HST_IOCTL_GET_CID, &cls) == 0)
            region = mmap(nullptr, kHstSmallMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (region == MAP_FAILED) return;
        base_ = static_cast<unsigned char*>(region);
        std::memset(base_, 0, hostpeer::kHandshakeSize);
        ok_ = send(int(hostpeer::kHandshakeSize));
    }
    ~BareDevice() {
        if (base_) munmap(base_, kHstSmallMapSize);
        if (fd_ >= 0) close(fd_);
    }
    BareDevice(const BareDevice&) = delete;
    BareDevice& operator=(const BareDevice&) = delete;

    bool ok() const { return ok_; }
    unsigned char* region() const { return base_; }
    bool send(int n) { return ioctl(fd_, HST_IOCTL_SEND, &n) == 0; }
    bool recv(int n) { return ioctl(fd_, HST_IOCTL_RECV, &n) == 0; }

private:
    int fd_ = -1;
    unsigned char* base_ = nullptr;
    bool ok_ = false;
};

}  // namespace bench

#endif
