// SPDX-License-Identifier: Apache-2.0
// What a stream client of the user-space device does besides the public
// calls: compare the host peer's view of the stream with its own, and let
// the process use the slot pipe. For programs that link the device.
#ifndef STREAMCLIENT_DEVICE_PEER_H
#define STREAMCLIENT_DEVICE_PEER_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <kyr/KyrFilterAppsStub.h>

#include "hostsim/hostsim.h"
#include "streamclient/stream_client.h"

namespace streamclient {

// The host peer decoded exactly the client's stream so far; the problem is
// kept in the client when not.
inline bool hostSawStream(Client& c) {
    std::shared_ptr<hostsim::Connection> peer = hostsim::connection(c.hst()->fd);
    if (!peer) return c.fail("the device lost the connection");
    if (peer->decodeFailed()) return c.fail("the host peer lost the framing");
    if (peer->byteCount() != c.bytes())
        return c.fail("the host peer counted " + std::to_string(peer->byteCount()) + " bytes, " +
                      std::to_string(c.bytes()) + " were sent");
    if (peer->checksum() != c.checksum()) return c.fail("the host peer's checksum differs");
    return true;
}

// Ends the stream with a sync and a round trip, so that the host peer has
// decoded every byte, then compares its view with the client's.
inline bool finish(Client& c) {
    return c.sync() && c.askReply(4, 0) && hostSawStream(c);
}

// The device's transfer requests so far (every SEND, RECV, WAIT and KICK)
// and the KICKs among them; a stretch's are the difference of two.
struct DeviceRequests {
    uint64_t all = 0;
    uint64_t kicks = 0;

    static DeviceRequests now() {
        using hostsim::Op;
        const int all = hostsim::count(Op::Send) + hostsim::count(Op::Recv) +
                        hostsim::count(Op::Wait) + hostsim::count(Op::Kick);
        return {uint64_t(all), uint64_t(hostsim::count(Op::Kick))};
    }
    DeviceRequests since(const DeviceRequests& start) const {
        return {all - start.all, kicks - start.kicks};
    }
    void add(const DeviceRequests& r) {
        all += r.all;
        kicks += r.kicks;
    }
};

// A fresh device that keeps no request records and answers the channel class
// of the pipe asked for: the 4 MiB class for the slot pipe, the 256 KiB class
// for the classic one.
inline void prepareDevice(bool slotPipe) {
    hostsim::reset();
    hostsim::setRecordSends(false);
    hostsim::setChannelClass(slotPipe ? kHstClassLarge : kHstClassSmall);
}

// Lets a process use the slot pipe while alive, as the policy service does
// for an allowed application: a policy file naming it. Without a name, the
// process's own (as the library reads it); with one, the device also gives
// the process that name and an application's uid.
class SlotPipePolicy {
public:
    explicit SlotPipePolicy(const char* name = nullptr) {
        char own[256];
        if (name) {
            hostsim::setUid(10123);
            hostsim::setCmdline(std::string(name) + '\0');
        } else {
            DruUtilsGetProcName(own, sizeof own);
            name = own;
        }
        if (name[0] == '\0' || std::strchr(name, ' ')) return;
        file_ = std::make_unique<kyrstub::PolicyFile>(std::string("isHppEnabled ") + name + "\n");
    }
    bool ok() const { return file_ && file_->ok(); }

private:
    std::unique_ptr<kyrstub::PolicyFile> file_;
};

}  // namespace streamclient

#endif
