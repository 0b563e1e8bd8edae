// SPDX-License-Identifier: Apache-2.0
// What a host connection's command bytes go to and its replies come from:
// the test framing's decoder (stream_decoder.h) by default, the renderer
// when the host draws (druhost --render). One instance per connection, fed
// in order; its owner serialises access.
#ifndef HOSTPEER_PEER_H
#define HOSTPEER_PEER_H

#include <cstddef>
#include <cstdint>

namespace hostpeer {

class Peer {
public:
    virtual ~Peer() = default;
    virtual void feed(const unsigned char* data, size_t n) = 0;
    // Appends bytes to the reply stream as if the host had produced them.
    virtual void queueReply(const unsigned char* data, size_t n) = 0;
    virtual size_t replyAvailable() const = 0;
    // Moves up to max reply bytes to dst; returns how many.
    virtual size_t takeReply(unsigned char* dst, size_t max) = 0;
    virtual uint64_t byteCount() const = 0;
    virtual uint64_t checksum() const = 0;
    virtual uint64_t frames() const = 0;
    // The stream broke its rules: nothing more is decoded.
    virtual bool failed() const = 0;
};

}  // namespace hostpeer

#endif
