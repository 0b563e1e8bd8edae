// SPDX-License-Identifier: Apache-2.0
// Which descriptors and mappings are the device's, and the connection behind
// a descriptor.
#ifndef HOSTSIM_TABLES_H
#define HOSTSIM_TABLES_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "hostsim/hostsim.h"

// The device's own: none of it is exported.
#pragma GCC visibility push(hidden)
namespace hostsim::detail {

// Which descriptors and guest mappings are the device's, answered by atomics
// alone: the interposed calls also serve libc's other users, a sanitizer's
// report among them (its symbolizer maps files), and those must pass on to
// libc without taking a lock or reading the state. What the tables cannot
// hold (a descriptor past kFds, mappings past kMaps) takes the locked way.
class Registry {
public:
    void addFd(int fd) {
        if (fd < kFds)
            fds_[fd].store(true);
        else
            highFds_.fetch_add(1);
    }
    void removeFd(int fd) {
        if (fd < kFds)
            fds_[fd].store(false);
        else
            highFds_.fetch_sub(1);
    }
    bool mayBeDeviceFd(int fd) const {
        if (fd < 0) return false;
        return fd < kFds ? fds_[fd].load() : highFds_.load() > 0;
    }
    void addMap(void* base) {
        const uintptr_t want = reinterpret_cast<uintptr_t>(base);
        for (auto& slot : maps_) {
            uintptr_t none = 0;
            if (slot.compare_exchange_strong(none, want)) return;
        }
        overflowMaps_.fetch_add(1);
    }
    void removeMap(void* base) {
        for (auto& slot : maps_) {
            uintptr_t held = reinterpret_cast<uintptr_t>(base);
            if (slot.compare_exchange_strong(held, 0)) return;
        }
        overflowMaps_.fetch_sub(1);
    }
    bool mayBeGuestMap(void* addr) const {
        if (overflowMaps_.load() > 0) return true;
        const uintptr_t at = reinterpret_cast<uintptr_t>(addr);
        for (const auto& slot : maps_)
            if (slot.load() == at) return true;
        return false;
    }

private:
    static constexpr int kFds = 4096;
    static constexpr int kMaps = 256;
    std::atomic<bool> fds_[kFds] = {};
    std::atomic<int> highFds_{0};
    std::atomic<uintptr_t> maps_[kMaps] = {};
    std::atomic<int> overflowMaps_{0};
};

Registry& registry();

// The open connection behind fd, or null; other descriptors are told apart
// by the registry alone.
std::shared_ptr<Connection> find(int fd);

}  // namespace hostsim::detail
#pragma GCC visibility pop

#endif
