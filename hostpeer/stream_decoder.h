// SPDX-License-Identifier: Apache-2.0
// The host peer's decoder of the test framing in framing.h: fed with command
// bytes in any split, it queues the reply bytes that the frames ask for.
// One instance per connection, used by the classic pipe's SEND and by the
// slot-pipe host alike. Not thread-safe; its owner serialises access.
#ifndef HOSTPEER_STREAM_DECODER_H
#define HOSTPEER_STREAM_DECODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hostpeer/framing.h"
#include "hostpeer/peer.h"

namespace hostpeer {

class StreamDecoder : public Peer {
public:
    void feed(const unsigned char* data, size_t n) override;
    void queueReply(const unsigned char* data, size_t n) override;
    size_t replyAvailable() const override { return replies_.size() - replyPos_; }
    size_t takeReply(unsigned char* dst, size_t max) override;

    uint64_t byteCount() const override { return bytes_; }
    uint64_t checksum() const override { return sum_; }
    uint64_t frames() const override { return frames_; }
    bool failed() const override { return failed_; }

private:
    void count(const unsigned char* data, size_t n);
    void queueStats();
    void queuePointed();
    void startFrame();
    void endFrame();
    size_t feedPayload(const unsigned char* data, size_t n);
    unsigned char* growReplies(size_t n);

    uint64_t bytes_ = 0;
    uint64_t sum_ = kChecksumInit;
    uint64_t frames_ = 0;
    bool failed_ = false;
    unsigned char header_[kFrameHeader] = {};
    uint32_t headerHave_ = 0;
    uint32_t op_ = 0;
    uint32_t left_ = 0;      // payload bytes of the current frame still to come
    uint32_t argsSize_ = 0;  // the payload of a reply or pointer frame lands in args_
    unsigned char args_[kPointerFrameSize - kFrameHeader] = {};
    // Reply bytes from replyPos_ on are not yet taken; the taken front is
    // dropped once it is the larger half, so each byte moves at most twice.
    std::vector<unsigned char> replies_;
    size_t replyPos_ = 0;
};

}  // namespace hostpeer

#endif
