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
    State& s = state();
    std::shared_lock<std::shared_mutex> g(s.connsMu);
    auto it = s.conns.find(fd);
    return it == s.conns.end() ? nullptr : it->second;
}

}  // namespace hostsim::detail
