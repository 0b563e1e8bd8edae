// SPDX-License-Identifier: Apache-2.0
// The channel between the device in the guest's process and its host
// process (druhost): one SOCK_SEQPACKET socket per open of the device, one
// message each way per call. The guest asks, the host answers; the first
// ask of a socket carries the connection's memfd. Both ends are one build,
// so a 32-bit guest talks to a 32-bit host.
#ifndef HOSTSIM_CHANNEL_H
#define HOSTSIM_CHANNEL_H

#include <cstddef>
#include <cstdint>

// The device's own: none of it is exported.
#pragma GCC visibility push(hidden)
namespace hostsim::channel {

enum class Call : uint32_t {
    Open,     // carries the memfd; the host makes its Connection
    Map,      // value: the region's size; the host maps its own view
    Request,  // req and value: one ioctl of the device
    Peer,     // the host peer's view of the stream so far
};

struct Ask {
    Call call;
    uint32_t req;
    int32_t value;
};

struct Answer {
    int32_t rc;
    int32_t err;
    int32_t value;
    uint32_t failed;  // Peer: the decoder lost the framing
    uint64_t bytes;   // Peer: bytes decoded after the handshake block
    uint64_t checksum;
    uint64_t frames;
};

// One message of n bytes, with descriptor fd attached unless it is -1;
// false when the peer is gone (never SIGPIPE).
bool put(int sock, const void* msg, size_t n, int fd = -1);
// One message of exactly n bytes, and the descriptor attached to it if fd
// is given (-1 when none or several came; every other is closed); false at
// end of stream or on a short or truncated one.
bool take(int sock, void* msg, size_t n, int* fd = nullptr);

// Whether the process at the other end of a connected socket runs as this
// process's effective user or as root, as a host a guest hands its region
// and its stream to must.
bool peerTrusted(int sock);

}  // namespace hostsim::channel
#pragma GCC visibility pop

#endif
