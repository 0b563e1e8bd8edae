// Records opened straight on the user-space device (no policy, no process
// name) for the classic pipe and for a slot ring whose host is the test, and
// the count of the process's open descriptors.
#ifndef TESTS_ROBUSTNESS_ROBUST_FIXTURE_H
#define TESTS_ROBUSTNESS_ROBUST_FIXTURE_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "DruLogger.h"
#include "hostsim/hostsim.h"
#include "hostpeer/framing.h"
#include "wire/ring_wire.h"
#include "tests/host/channel_fixture.h"

namespace robust {

using chtest::LogCapture;
using chtest::PolicyFile;

// A record on an opened and mapped device, as set-up leaves it; released
// with hstDestroy and delete like a client's.
class ClassicRecord {
public:
    ~ClassicRecord() { close(); }
    bool open(int mapSize) {
        hst = new Hst();
        hst->mapSize = mapSize;
        hst->fd = ::open("/dev/kyrdruipc", O_RDWR);
        void* region = mmap(nullptr, static_cast<size_t>(mapSize), PROT_READ | PROT_WRITE,
                            MAP_SHARED, hst->fd, 0);
        if (hst->fd <= 0 || region == MAP_FAILED) return false;
        hst->mapBase = static_cast<unsigned char*>(region);
        return true;
    }
    void close() {
        if (!hst) return;
        hstDestroy(hst);
        delete hst;
        hst = nullptr;
    }
    Hst* hst = nullptr;
};

// A 4 MiB slot ring with the test as its host: every WAIT is woken at once
// after onWait ran, in the calling thread.
class SlotRecord : public ClassicRecord {
public:
    static constexpr int kMapSize = 0x400000;
    bool open() {
        if (!ClassicRecord::open(kMapSize)) return false;
        const HppRingGeometry ring = hppRingGeometry(kMapSize);
        hst->slotBase = hst->mapBase + ring.slotOffset;
        hst->slotCount = ring.slotCount;
        hst->hppEnabled = 1;
        hdr = hppHeaderAt(hst->mapBase);
        hdr->lock = HPP_LOCK_FREE;
        hdr->hostStatus = HPP_HOST_BUSY;
        hostsim::setManualHost([this](hostsim::Connection&) { if (onKick) onKick(); },
                               [this](hostsim::Connection& c) {
                                   if (onWait) onWait();
                                   c.wakeGuest();
                               });
        return true;
    }
    // A reply part of len bytes from slot 0, laid out as the host does.
    void postPart(uint32_t len, uint8_t hostStatus) {
        hostsim::fillReply(1, 0, hst->slotBase, len);
        const uint32_t k = len == 0 ? 1 : (len + HPP_SLOT_SIZE - 1) / HPP_SLOT_SIZE;
        hdr->sliceLen[k - 1] = len - (k - 1) * HPP_SLOT_SIZE;
        hdr->idxTail = k;
        hdr->hostStatus = hostStatus;
        hdr->respReady = 1;
    }
    HppHeader* hdr = nullptr;
    std::function<void()> onKick;
    std::function<void()> onWait;
};

inline int openDescriptors() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (readdir(dir)) ++n;
    closedir(dir);
    return n;
}

}  // namespace robust

#endif
