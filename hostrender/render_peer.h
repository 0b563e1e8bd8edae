// SPDX-License-Identifier: Apache-2.0
// The renderer as a host connection's peer: the connection's command bytes
// drawn on the host's GL, its replies the renderer's. A refused stream is
// said once on standard error, with the line that names the call, and
// fails the connection; the host's other connections go on.
#ifndef HOSTRENDER_RENDER_PEER_H
#define HOSTRENDER_RENDER_PEER_H

#include "hostpeer/framing.h"
#include "hostpeer/peer.h"
#include "hostrender/renderer.h"

namespace hostrender {

class RenderPeer : public hostpeer::Peer {
public:
    explicit RenderPeer(Display& display) : conn_(display) {}
    void feed(const unsigned char* data, size_t n) override;
    void queueReply(const unsigned char* data, size_t n) override;
    size_t replyAvailable() const override { return conn_.replyAvailable(); }
    size_t takeReply(unsigned char* dst, size_t max) override { return conn_.takeReply(dst, max); }
    uint64_t byteCount() const override { return bytes_; }
    uint64_t checksum() const override { return sum_; }
    uint64_t frames() const override { return conn_.counts().frames; }
    bool failed() const override { return conn_.refused(); }

private:
    Connection conn_;
    uint64_t bytes_ = 0;
    uint64_t sum_ = hostpeer::kChecksumInit;
};

}  // namespace hostrender

#endif
