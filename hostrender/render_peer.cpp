// SPDX-License-Identifier: Apache-2.0
#include "hostrender/render_peer.h"

#include <cstdio>

namespace hostrender {

void RenderPeer::feed(const unsigned char* data, size_t n) {
    // Counted and summed as the test framing's decoder does, so that a
    // client can still check that every byte arrived.
    bytes_ += n;
    sum_ = hostpeer::checksumUpdate(sum_, data, n);
    if (conn_.refused()) return;
    if (!conn_.feed(data, n)) std::fprintf(stderr, "%s\n", conn_.problem().c_str());
}

void RenderPeer::queueReply(const unsigned char*, size_t) {
    // The renderer answers from the host's GL alone.
}

}  // namespace hostrender
