// SPDX-License-Identifier: Apache-2.0
// The stream file's reader and the player on what it accepts. A file the
// reader takes must play without reading past a blob or writing past the
// space the transport handed out, and the player must lay out exactly the
// bytes the reader counted: each command's frame, its size, and a reply
// request per round trip. A CRC field of 0 is replaced by the contents'
// CRC, so that mutated contents get past the check and on to the player.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hostpeer/framing.h"
#include "tools/glstream/glstream.h"
#include "tools/glstream/player.h"

namespace {

// Larger streams are only read: playing them adds nothing but time.
constexpr uint64_t kMaxPlayed = 4u << 20;

// Every buffer exactly as long as asked, so that a stray byte is a report.
class BoundedTransport : public glstream::Transport {
public:
    unsigned char* alloc(uint32_t n) override {
        space_.reset(new unsigned char[n]);
        return space_.get();
    }
    void count(const unsigned char* p, uint32_t n, uint64_t run) override { counts(p, n, run); }
    bool copy(const unsigned char* p, uint32_t n, uint64_t run) override {
        std::unique_ptr<unsigned char[]> to(new unsigned char[n]);
        std::copy(p, p + n, to.get());
        counts(to.get(), n, run);
        return true;
    }
    bool pack(const unsigned char* src, int components, GLenum type, unsigned stride,
              unsigned total, uint64_t run) override {
        std::unique_ptr<unsigned char[]> to(new unsigned char[total]);
        glUtilsPackPointerData(to.get(), src, components, type, stride, total);
        counts(to.get(), total, run);
        return true;
    }
    bool flush() override { return true; }
    bool sync() override { return true; }
    // The seed is the last word of the reply request just counted.
    const unsigned char* recv(uint32_t n) override {
        reply_.assign(n, 0);
        hostpeer::fillReply(hostpeer::getLe32(space_.get() + 12), 0, reply_.data(), n);
        return reply_.data();
    }

    uint64_t bytes = 0;

private:
    // The player's sum of a run must be the sum of the bytes it laid out.
    void counts(const unsigned char* p, uint32_t n, uint64_t run) {
        if (run != hostpeer::checksumUpdate(0, p, n)) std::abort();
        bytes += n;
    }

    std::unique_ptr<unsigned char[]> space_;
    std::vector<unsigned char> reply_;
};

uint64_t replyBytes(const glstream::Stream& s) {
    uint64_t n = 0;
    for (const glstream::Record& r : s.records)
        n += r.reply;
    return n;
}

void play(glstream::Stream& s) {
    for (auto& b : s.blobs)
        b.shrink_to_fit();  // a read past a blob's end reaches the allocator's redzone
    BoundedTransport t;
    glstream::Player player(s, t);
    if (!player.play()) std::abort();  // nothing here can fail but a reply byte
    const uint64_t want = s.commandBytes + uint64_t(hostpeer::kFrameHeader) * s.commands +
                          uint64_t(hostpeer::kReplyFrameSize) * s.roundTrips;
    if (t.bytes != want || player.stats().commands != s.commands) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> bytes(data, data + size);
    if (size >= glstream::kHeaderSize && hostpeer::getLe32(&bytes[28]) == 0)
        hostpeer::putLe32(&bytes[28], glstream::crc32(0, &bytes[glstream::kHeaderSize],
                                                      size - glstream::kHeaderSize));
    glstream::Stream s;
    std::string error;
    if (!glstream::parseStream(bytes, "input", s, error)) {
        if (error.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    if (s.commandBytes + replyBytes(s) <= kMaxPlayed) play(s);
    return 0;
}
