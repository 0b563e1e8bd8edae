// SPDX-License-Identifier: Apache-2.0
// The device's descriptor and mapping tables.
#include "hostsim/tables.h"

#include "hostsim/control_state.h"

namespace hostsim::detail {

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::shared_ptr<Connection> find(int fd) {
    if (!registry().mayBeDeviceFd(fd)) return nullptr;
    Connections& table = connections();
    // Each thread asks for its own connection over and over: it keeps the
    // last one it found, and takes no lock while the table is unchanged.
    thread_local struct {
        uint64_t gen = 0;
        int fd = -1;
        std::weak_ptr<Connection> conn;
    } last;
    const uint64_t gen = table.gen.load(std::memory_order_acquire);
    if (last.gen == gen && last.fd == fd) {
        if (auto c = last.conn.lock()) return c;
    }
    std::shared_lock<std::shared_mutex> g(table.mu);
    auto it = table.byFd.find(fd);
    if (it == table.byFd.end()) return nullptr;
    last = {gen, fd, it->second};
    return it->second;
}

}  // namespace hostsim::detail
