// The device's control interface: faults, overrides, records and counts,
// and the hooks that stand in for the host.
#include <cerrno>

#include "hostsim/control_state.h"
#include "hostsim/hostsim.h"
#include "hostsim/settings.h"
#include "hostsim/tables.h"

namespace hostsim {
namespace detail {

State& state() {
    static State* s = new State;
    return *s;
}

HostMode envHostMode() {
    return envHostInProcess() ? HostMode::InProcess : HostMode::Process;
}

bool countAndFail(Op op) {
    State& s = state();
    if (s.armedFaults == 0) {
        s.counts.add(op);
        return false;
    }
    // A fault fires at an exact count: count and compare in one step.
    std::lock_guard<std::mutex> g(s.mu);
    s.counts.add(op);
    const int n = s.counts.sum(op);
    for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
        if (it->op == op && it->at == n) {
            errno = it->err;
            s.faults.erase(it);
            s.armedFaults = s.faults.size();
            return true;
        }
    }
    return false;
}

}  // namespace detail

using detail::find;
using detail::locked;
using detail::State;
using detail::state;

void setHostMode(HostMode mode) {
    state().hostMode = mode;
}

HostMode hostMode() {
    return state().hostMode;
}

void setRecordSends(bool on) {
    locked([on](State& s) { s.recordSends = on; });
}

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.counts.clear();
    s.faults.clear();
    s.armedFaults = 0;
    s.channelClass.reset();
    s.lastCidRequest = -1;
    s.sendCounts.clear();
    s.recvCounts.clear();
    s.queuedCounts = 0;
    s.sends.clear();
    s.recvs.clear();
    s.lastOpenFlags = -1;
    s.lastMap = {};
    s.uid.reset();
    s.cmdline.reset();
    s.cmdlineHidden = false;
    s.manualKick = nullptr;
    s.manualWait = nullptr;
    s.manualWoken = nullptr;
    s.manual = false;
    s.recordSends = true;
    setHostReads(true);
}

std::shared_ptr<Connection> connection(int fd) {
    return find(fd);
}

int lastFd() {
    return locked([](State& s) { return s.lastFd; });
}
void setChannelClass(int cls) {
    locked([&](State& s) { s.channelClass = cls; });
}
int lastCidRequest() {
    return locked([](State& s) { return s.lastCidRequest; });
}
std::vector<SendRecord> sends() {
    return locked([](State& s) { return s.sends; });
}
std::vector<RecvRecord> recvs() {
    return locked([](State& s) { return s.recvs; });
}
int lastOpenFlags() {
    return locked([](State& s) { return s.lastOpenFlags; });
}
MapRecord lastMap() {
    return locked([](State& s) { return s.lastMap; });
}
void setSlotHost(HostHook run, HostHook prepare) {
    locked([&](State& s) {
        s.slotHost = std::move(run);
        s.slotHostPrepare = std::move(prepare);
    });
}
void pushSendCount(int taken) {
    locked([&](State& s) {
        s.sendCounts.push_back(taken);
        ++s.queuedCounts;
    });
}

void pushRecvCount(int delivered) {
    locked([&](State& s) {
        s.recvCounts.push_back(delivered);
        ++s.queuedCounts;
    });
}

int count(Op op) {
    return state().counts.sum(op);
}

void failCall(Op op, int nth, int err) {
    locked([&](State& s) {
        s.faults.push_back({op, s.counts.sum(op) + nth, err});
        s.armedFaults = s.faults.size();
    });
}

void setManualHost(HostHook onKick, HostHook onWait, HostHook onWoken) {
    locked([&](State& s) {
        s.manual = onKick || onWait || onWoken;
        s.manualKick = std::move(onKick);
        s.manualWait = std::move(onWait);
        s.manualWoken = std::move(onWoken);
    });
}

void scriptReply(int fd, const void* data, size_t n) {
    if (auto c = find(fd)) c->queueReply(data, n);
}

}  // namespace hostsim
