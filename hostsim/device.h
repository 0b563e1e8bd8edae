// SPDX-License-Identifier: Apache-2.0
// The device's side of the calls the interposer hands it.
#ifndef HOSTSIM_DEVICE_H
#define HOSTSIM_DEVICE_H

#include <cstddef>
#include <memory>

#include "hostsim/hostsim.h"
#include "lib/wire/device_wire.h"

namespace hostsim {

// The device's handling of each interposed call on one of its descriptors.
struct Device {
    static int open(int flags);
    static void* map(Connection& c, void* addr, size_t len, int prot, int flags, long long off);
    static void* mapGuest(Connection& c, void* addr, size_t len, int prot, int flags,
                          long long off);
    static void* mapHostView(Connection& c, size_t len, long long off = 0);
    static void* mapDriver(Connection& c, void* addr, size_t len, int prot, int flags,
                           long long off);
    static void* mapInHost(Connection& c, void* guest, size_t len);
    static int getCid(int* arg);
    static int send(Connection& c, int* arg);
    static int recv(Connection& c, int* arg);
    static int kick(Connection& c);
    static int wait(Connection& c);
    static int enable(const std::shared_ptr<Connection>& c);
    static int request(const std::shared_ptr<Connection>& c, unsigned long req, void* arg);
    static int forward(Connection& c, HstRequest kind, void* arg);
    static int toDriver(Connection& c, HstRequest kind, void* arg);
    // The host's handling of a request, wherever the host runs.
    static int serve(const std::shared_ptr<Connection>& c, HstRequest kind, void* arg);
    // The host process maps its view of the guest's region, len bytes at
    // off of the descriptor, which they must fit.
    static bool attachHostView(Connection& c, size_t len, long long off = 0);
    // The host process keeps the connection's kick and wake in page, which
    // the guest's process maps too.
    static void useLatches(Connection& c, latch::Page* page);
    // The guest hung up: ends the host's WAIT and slot host.
    static void hangUp(Connection& c);
    static bool unmap(void* addr, size_t len, int* result);
    static void shutdown(Connection& c);
};

}  // namespace hostsim

#endif
