// SPDX-License-Identifier: Apache-2.0
// The device's control interface: faults, overrides, records and counts,
// and the hooks that stand in for the host.
#include <cerrno>

#include "hostsim/control_state.h"
#include "hostsim/hostsim.h"
#include "hostsim/settings.h"
#include "hostsim/tables.h"

namespace hostsim {
namespace detail {

// Holds the process-wide state that a test sets and the device's requests consult, in parts that
// are each built on first use. Faults, queued counts and hooks are stored under their part's lock;
// requests pick them up through countAndFail and the accessors here, and the getters copy out what
// was recorded. A fault is placed relative to the requests counted so far, so it must be armed
// before the request it should hit.
Connections& connections() {
    static Connections* c = new Connections;
    return *c;
}
Script& script() {
    static Script* s = new Script;
    return *s;
}
Records& records() {
    static Records* r = new Records;
    return *r;
}
Identity& identity() {
    static Identity* i = new Identity;
    return *i;
}
HostHooks& hostHooks() {
    static HostHooks* h = new HostHooks;
    return *h;
}

HostMode envHostMode() {
    if (envHostDriver()) return HostMode::Driver;
    return envHostInProcess() ? HostMode::InProcess : HostMode::Process;
}

bool countAndFail(Op op) {
    Script& s = script();
    RequestCounts& counts = records().counts;
    // With nothing armed, a request only bumps its counter and takes no lock.
    if (s.armedFaults == 0) {
        counts.add(op);
        return false;
    }
    // A fault fires at an exact count: count and compare in one step.
    std::lock_guard<std::mutex> g(s.mu);
    counts.add(op);
    const int n = counts.sum(op);
    for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
        if (it->op == op && it->at == n) {
            errno = it->err;
            // Erasing invalidates the iterator, so the loop must end here; a request uses up one
            // fault at most.
            s.faults.erase(it);
            s.armedFaults = s.faults.size();
            return true;
        }
    }
    return false;
}

}  // namespace detail

using detail::find;
using detail::HostHooks;
using detail::locked;
using detail::Records;
using detail::Script;

// Device::open fixes a connection's driver or link from this mode, so a change reaches only
// descriptors opened later.
void setHostMode(HostMode mode) {
    detail::hostHooks().mode = mode;
}

HostMode hostMode() {
    return detail::hostHooks().mode;
}

void setRecordSends(bool on) {
    detail::records().recordSends = on;
}

// Leaves the host mode, the slot host hooks and the open connections as they are. The parts are
// cleared one after another, not as one atomic step.
void reset() {
    locked(detail::script(), [](Script& s) {
        s.faults.clear();
        s.armedFaults = 0;
        s.sendCounts.clear();
        s.recvCounts.clear();
        s.queuedCounts = 0;
        s.channelClass.reset();
    });
    locked(detail::records(), [](Records& r) {
        r.counts.clear();
        r.recordSends = true;
        r.sends.clear();
        r.recvs.clear();
        r.lastCidRequest = -1;
        r.lastOpenFlags = -1;
        r.lastMap = {};
    });
    locked(detail::identity(), [](detail::Identity& i) {
        i.uid.reset();
        i.cmdline.reset();
        i.cmdlineHidden = false;
    });
    locked(detail::hostHooks(), [](HostHooks& h) {
        h.manualKick = nullptr;
        h.manualWait = nullptr;
        h.manualWoken = nullptr;
        h.manual = false;
    });
    setHostReads(true);
}

std::shared_ptr<Connection> connection(int fd) {
    return find(fd);
}

int lastFd() {
    return detail::connections().lastFd;
}
void setChannelClass(int cls) {
    locked(detail::script(), [&](Script& s) { s.channelClass = cls; });
}
int lastCidRequest() {
    return locked(detail::records(), [](Records& r) { return r.lastCidRequest; });
}
std::vector<SendRecord> sends() {
    return locked(detail::records(), [](Records& r) { return r.sends; });
}
std::vector<RecvRecord> recvs() {
    return locked(detail::records(), [](Records& r) { return r.recvs; });
}
int lastOpenFlags() {
    return locked(detail::records(), [](Records& r) { return r.lastOpenFlags; });
}
MapRecord lastMap() {
    return locked(detail::records(), [](Records& r) { return r.lastMap; });
}
void setSlotHost(HostHook run, HostHook prepare) {
    locked(detail::hostHooks(), [&](HostHooks& h) {
        h.slotHost = std::move(run);
        h.slotHostPrepare = std::move(prepare);
    });
}
void pushSendCount(int taken) {
    locked(detail::script(), [&](Script& s) {
        s.sendCounts.push_back(taken);
        ++s.queuedCounts;
    });
}

// A queued count also lifts RECV's ENODATA check: with 10 reply bytes waiting and 50 queued, RECV
// reports 50 but copies 10.
void pushRecvCount(int delivered) {
    locked(detail::script(), [&](Script& s) {
        s.recvCounts.push_back(delivered);
        ++s.queuedCounts;
    });
}

int count(Op op) {
    return detail::records().counts.sum(op);
}

// nth counts from now, 1 being the next request: after 3 sends, nth 2 stores 5 and the fifth send
// fails. With nth below 1 the count has already passed.
void failCall(Op op, int nth, int err) {
    locked(detail::script(), [&](Script& s) {
        s.faults.push_back({op, detail::records().counts.sum(op) + nth, err});
        s.armedFaults = s.faults.size();
    });
}

void setManualHost(HostHook onKick, HostHook onWait, HostHook onWoken) {
    locked(detail::hostHooks(), [&](HostHooks& h) {
        // Must be worked out before the moves below, which may leave the arguments empty. Three
        // empty hooks turn manual mode off, and Device::enable then starts the slot host again.
        h.manual = onKick || onWait || onWoken;
        h.manualKick = std::move(onKick);
        h.manualWait = std::move(onWait);
        h.manualWoken = std::move(onWoken);
    });
}

void scriptReply(int fd, const void* data, size_t n) {
    if (auto c = find(fd)) c->queueReply(data, n);
}

}  // namespace hostsim
