// SPDX-License-Identifier: Apache-2.0
// The guest's side of the doorbell device played in user space, for the
// tests and benchmarks of the host process: it connects to the host's server
// socket as the hypervisor does, takes the greeting (the protocol's version,
// its own ID, the shared memory, each peer's eventfd), maps the shared memory
// and issues requests on a connection's page as the guest driver does, with
// the doorbell write the hypervisor would make.
#ifndef HOSTSIM_IVSHMEM_GUEST_H
#define HOSTSIM_IVSHMEM_GUEST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hostsim/doorbell_page.h"

namespace hostsim {

class IvshmemGuest {
public:
    // Attached to the server at path; null, with *problem saying why, when
    // it cannot connect or its greeting is not the protocol's.
    static std::unique_ptr<IvshmemGuest> attach(const std::string& path, std::string* problem);
    ~IvshmemGuest();
    IvshmemGuest(const IvshmemGuest&) = delete;
    IvshmemGuest& operator=(const IvshmemGuest&) = delete;

    int64_t id() const { return id_; }
    int64_t hostId() const { return hostId_; }
    size_t shmSize() const { return size_; }
    unsigned char* shm() const { return base_; }
    unsigned char* region(uint32_t index) const {
        const uint32_t at = DRU_VM_REGION_OFFSET(index);
        return base_ + at;
    }

    int shmFd() const { return shmFd_; }

    // Posts a request on connection index's page and rings the host's
    // doorbell; returns the request's seq.
    uint32_t post(uint32_t index, uint32_t code, int32_t value);
    // The answer to request seq on page index; false when none came within
    // timeoutMs.
    bool await(uint32_t index, uint32_t seq, doorbell::Answer* out, int timeoutMs = 10000);
    enum class Interrupt { Taken, None, HostGone };
    // Takes the host's interrupt, waiting up to timeoutMs (-1: for ever);
    // HostGone once the host's end of the socket is.
    Interrupt interrupt(int timeoutMs);
    // The host's end of the socket is gone.
    bool hostLeft() const;
    // post, then await.
    bool request(uint32_t index, uint32_t code, int32_t value, doorbell::Answer* out,
                 int timeoutMs = 10000);

private:
    IvshmemGuest() = default;
    bool greet(std::string* problem);

    int sock_ = -1;
    int shmFd_ = -1;
    int hostBell_ = -1;  // the host's vector 0: a doorbell write signals it
    int ownBell_ = -1;   // this guest's vector 0: the host's interrupt
    int64_t id_ = -1;
    int64_t hostId_ = -1;
    unsigned char* base_ = nullptr;
    size_t size_ = 0;
};

}  // namespace hostsim

#endif
