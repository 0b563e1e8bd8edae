// SPDX-License-Identifier: Apache-2.0
// Requests posted on a connection's page of the doorbell device, answered
// by the host's interrupt, which one thread of this process takes for every
// page as the guest driver's interrupt handler does.
#include "hostsim/doorbell_link.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "hostsim/doorbell_page.h"
#include "hostsim/ivshmem_guest.h"
#include "lib/wire/device_wire.h"
#include "lib/wire/doorbell_wire.h"

namespace hostsim::detail {

namespace {

// The virtual machine this process plays: attached once, its pages in use,
// and the requests waiting for the host's interrupt.
struct Machine {
    std::mutex mu;
    std::condition_variable interrupted;
    std::unique_ptr<IvshmemGuest> guest;
    pid_t owner = -1;
    bool hostGone = false;
    std::array<bool, DRU_VM_MAX_CONNECTIONS> used = {};
};

Machine& machine() {
    static Machine* m = new Machine;  // never destroyed: requests run during exit
    return *m;
}

void takeInterrupts(Machine& m) {
    IvshmemGuest::Interrupt i;
    do {
        i = m.guest->interrupt(-1);
        std::lock_guard<std::mutex> g(m.mu);
        m.hostGone = i == IvshmemGuest::Interrupt::HostGone;
        m.interrupted.notify_all();
    } while (i != IvshmemGuest::Interrupt::HostGone);
}

// Attached to the host at path: once, and again once a host that left has
// no connection left on it (its interrupt thread then ends).
bool attach(Machine& m, std::unique_lock<std::mutex>& lk, const char* path) {
    if (m.owner != -1 && m.owner != getpid()) {
        errno = ECONNREFUSED;  // the parent's machine
        return false;
    }
    if (m.guest) {
        if (!m.guest->hostLeft()) return true;
        if (std::find(m.used.begin(), m.used.end(), true) != m.used.end()) {
            errno = EBADF;
            return false;
        }
        // Set by the interrupt thread's last touch of the guest.
        m.interrupted.wait(lk, [&] { return m.hostGone; });
        m.guest.reset();
        m.hostGone = false;
    }
    m.owner = getpid();
    std::string problem;
    m.guest = IvshmemGuest::attach(path, &problem);
    if (!m.guest) {
        errno = ECONNREFUSED;
        return false;
    }
    std::thread(takeInterrupts, std::ref(m)).detach();
    return true;
}

// A free page with no request of an earlier connection still in the host.
bool takePage(Machine& m, uint32_t* index) {
    for (uint32_t i = 0; i < DRU_VM_MAX_CONNECTIONS; ++i) {
        dru_vm_request* p = doorbell::page(m.guest->shm(), i);
        doorbell::Answer a = {};
        if (m.used[i] || !doorbell::takeAnswer(p, doorbell::lastSeq(p), &a)) continue;
        m.used[i] = true;
        *index = i;
        return true;
    }
    errno = EMFILE;
    return false;
}

class DoorbellLink : public HostLink {
public:
    DoorbellLink(Machine& m, uint32_t index) : m_(m), index_(index) {}
    ~DoorbellLink() override {
        std::lock_guard<std::mutex> g(m_.mu);
        m_.used[index_] = false;
    }
    DoorbellLink(const DoorbellLink&) = delete;
    DoorbellLink& operator=(const DoorbellLink&) = delete;

    int guestMapFd(long long* off) override {
        *off = DRU_VM_REGION_OFFSET(index_);
        return m_.guest->shmFd();
    }
    bool map(uint32_t len) override {
        doorbell::Answer a = {};
        return ask(DRU_VM_OPEN, static_cast<int32_t>(len), &a) && a.rc == 0;
    }
    int request(HstRequest kind, int* value) override {
        doorbell::Answer a = {};
        if (!ask(static_cast<uint32_t>(kHstRequests[kind].code), value != nullptr ? *value : 0, &a))
            return -1;
        if (value != nullptr) *value = a.result;
        errno = a.err;
        return a.rc;
    }
    channel::Answer peer() override {
        doorbell::Answer a = {};
        if (!ask(DRU_VM_PEER, 0, &a) || a.rc != 0) return {};
        const dru_vm_peer v = doorbell::takePeer(doorbell::page(m_.guest->shm(), index_));
        channel::Answer out = {};
        out.bytes = v.bytes;
        out.checksum = v.checksum;
        out.frames = v.frames;
        out.failed = v.failed;
        return out;
    }
    // Ends a request waiting here; the connection closes on the host once
    // no request of it is there (a WAIT the host holds keeps the page).
    void hangUp() override {
        {
            std::lock_guard<std::mutex> g(m_.mu);
            hungUp_ = true;
            m_.interrupted.notify_all();
        }
        std::unique_lock<std::mutex> page(pageMu_, std::try_to_lock);
        doorbell::Answer a = {};
        if (page.owns_lock()) post(DRU_VM_CLOSE, 0, &a);
    }

private:
    // One request at a time on the page; false (EBADF) when the link hung
    // up or the host is gone before the answer.
    bool ask(uint32_t code, int32_t value, doorbell::Answer* out) {
        std::lock_guard<std::mutex> page(pageMu_);
        {
            std::lock_guard<std::mutex> g(m_.mu);
            if (hungUp_) {
                errno = EBADF;
                return false;
            }
        }
        return post(code, value, out);
    }
    bool post(uint32_t code, int32_t value, doorbell::Answer* out) {
        dru_vm_request* p = doorbell::page(m_.guest->shm(), index_);
        const uint32_t seq = m_.guest->post(index_, code, value);
        std::unique_lock<std::mutex> lk(m_.mu);
        m_.interrupted.wait(lk, [&] {
            return doorbell::takeAnswer(p, seq, out) || m_.hostGone ||
                   (hungUp_ && code != DRU_VM_CLOSE);
        });
        if (doorbell::takeAnswer(p, seq, out)) return true;
        errno = EBADF;
        return false;
    }

    Machine& m_;
    const uint32_t index_;
    std::mutex pageMu_;
    bool hungUp_ = false;  // under m_.mu
};

}  // namespace

std::unique_ptr<HostLink> openDoorbellLink(const char* path) {
    Machine& m = machine();
    uint32_t index = 0;
    {
        std::unique_lock<std::mutex> lk(m.mu);
        if (!attach(m, lk, path) || !takePage(m, &index)) return nullptr;
    }
    return std::make_unique<DoorbellLink>(m, index);
}

}  // namespace hostsim::detail
