// SPDX-License-Identifier: Apache-2.0
#include "hostpeer/stream_decoder.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace hostpeer {

void StreamDecoder::feed(const unsigned char* data, size_t n) {
    while (n > 0 && !failed_) {
        size_t used;
        if (headerHave_ < kFrameHeader) {
            used = std::min<size_t>(kFrameHeader - headerHave_, n);
            std::copy_n(data, used, header_ + headerHave_);
            // Counted before the frame ends, so a stats frame includes itself.
            count(data, used);
            headerHave_ += static_cast<uint32_t>(used);
            if (headerHave_ == kFrameHeader) startFrame();
        } else {
            used = feedPayload(data, n);
        }
        data += used;
        n -= used;
    }
    count(data, n);
}

void StreamDecoder::count(const unsigned char* data, size_t n) {
    bytes_ += n;
    sum_ = checksumUpdate(sum_, data, n);
}

void StreamDecoder::startFrame() {
    op_ = getLe32(header_);
    uint32_t size = getLe32(header_ + 4);
    bool known = op_ == kOpData || op_ == kOpEcho || (op_ == kOpReply && size == kReplyFrameSize) ||
                 (op_ == kOpStats && size == kFrameHeader) ||
                 (op_ == kOpPointer && size == kPointerFrameSize);
    if (!known || size < kFrameHeader) {
        failed_ = true;
        return;
    }
    left_ = size - kFrameHeader;
    argsSize_ = op_ == kOpReply || op_ == kOpPointer ? left_ : 0;
    if (left_ == 0) endFrame();
}

size_t StreamDecoder::feedPayload(const unsigned char* data, size_t n) {
    size_t used = std::min<size_t>(left_, n);
    count(data, used);
    if (op_ == kOpEcho) queueReply(data, used);
    if (argsSize_ != 0) std::copy_n(data, used, args_ + (argsSize_ - left_));
    left_ -= static_cast<uint32_t>(used);
    if (left_ == 0) endFrame();
    return used;
}

void StreamDecoder::endFrame() {
    headerHave_ = 0;
    ++frames_;
    if (op_ == kOpStats) {
        queueStats();
        return;
    }
    if (op_ == kOpPointer) {
        queuePointed();
        return;
    }
    if (op_ != kOpReply) return;
    uint32_t count = getLe32(args_);
    if (count > kMaxReply) {
        failed_ = true;
        return;
    }
    fillReply(getLe32(args_ + 4), 0, growReplies(count), count);
}

// The bytes at a planted address, read through the kernel from this very
// process: an address with nothing mapped fails the read instead of
// faulting the host. They land on the stack and are compared with the
// pattern as it is made: a heap buffer of this process could itself sit at
// the guest's address and hold what is asked for.
void StreamDecoder::queuePointed() {
    const uint64_t address = getLe32(args_) | uint64_t(getLe32(args_ + 4)) << 32;
    const uint32_t len = getLe32(args_ + 8);
    const uint32_t seed = getLe32(args_ + 12);
    if (len > kMaxPointed) {
        failed_ = true;
        return;
    }
    unsigned char got[kMaxPointed];
    iovec local = {got, len};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address from the stream is the point
    iovec remote = {reinterpret_cast<void*>(static_cast<uintptr_t>(address)), len};
    const bool fits = address <= UINTPTR_MAX - len;
    unsigned char seen = kPointerUnreadable;
    if (fits && process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len)) {
        seen = kPointerSeen;
        for (uint32_t i = 0; i < len && seen == kPointerSeen; ++i)
            if (got[i] != replyByte(seed, i)) seen = kPointerOther;
    }
    queueReply(&seen, 1);
}

void StreamDecoder::queueStats() {
    unsigned char stats[kStatsReplySize];
    putLe32(stats, static_cast<uint32_t>(bytes_));
    putLe32(stats + 4, static_cast<uint32_t>(bytes_ >> 32));
    putLe32(stats + 8, static_cast<uint32_t>(sum_));
    putLe32(stats + 12, static_cast<uint32_t>(sum_ >> 32));
    queueReply(stats, sizeof stats);
}

// Room for n more reply bytes at the end.
unsigned char* StreamDecoder::growReplies(size_t n) {
    if (replyPos_ > 0 && replyPos_ >= replies_.size() - replyPos_) {
        replies_.erase(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(replyPos_));
        replyPos_ = 0;
    }
    const size_t at = replies_.size();
    replies_.resize(at + n);
    return replies_.data() + at;
}

void StreamDecoder::queueReply(const unsigned char* data, size_t n) {
    if (n > 0) std::copy_n(data, n, growReplies(n));
}

size_t StreamDecoder::takeReply(unsigned char* dst, size_t max) {
    const size_t n = std::min(max, replyAvailable());
    std::copy_n(replies_.data() + replyPos_, n, dst);
    replyPos_ += n;
    if (replyPos_ == replies_.size()) {
        replies_.clear();
        replyPos_ = 0;
    }
    return n;
}

}  // namespace hostpeer
