#include "tools/glstream/player.h"

#include <chrono>

#include "hostpeer/framing.h"

namespace glstream {

const unsigned char* ClientTransport::recv(uint32_t n) {
    const unsigned char* got = nullptr;
    c_.read(n, [&](const unsigned char* p, uint32_t, uint32_t) {
        got = p;
        return true;
    });
    return got;
}

bool Player::fail(const std::string& what) {
    if (problem_.empty()) problem_ = what;
    return false;
}

bool Player::play() {
    using Clock = std::chrono::steady_clock;
    sections_.resize(s_.labels.size());
    section_ = nullptr;
    Clock::time_point frameStart = Clock::now(), last = frameStart;
    const auto lap = [&](Clock::time_point now) {
        const uint64_t ns =
            uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count());
        add([&](PlayStats& st) { st.ns += ns; });
        last = now;
    };
    for (const Record& r : s_.records) {
        switch (r.kind) {
            case Kind::Command:
                if (!command(r)) return false;
                break;
            case Kind::Flush:
                if (!t_.flush()) return fail("flush failed");
                break;
            case Kind::Sync:
                if (!t_.sync()) return fail("sync failed");
                break;
            case Kind::Frame: {
                // A frame end pushes the frame out, as a swap does.
                if (!t_.flush()) return fail("flush at a frame's end failed");
                const Clock::time_point now = Clock::now();
                const auto ns = uint64_t(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now - frameStart).count());
                add([&](PlayStats& st) { st.frameTimes.record(ns); });
                frameStart = now;
                break;
            }
            case Kind::Section:
                lap(Clock::now());
                section_ = &sections_[r.opcode];
                break;
        }
    }
    lap(Clock::now());
    return true;
}

bool Player::command(const Record& r) {
    const uint32_t head = 2 * hostsim::kFrameHeader + 4 * r.argc;
    unsigned char* p = t_.alloc(head);
    if (!p) return fail("no space for call " + std::to_string(r.call));
    hostsim::putFrameHeader(p, hostsim::kOpData, r.size);
    hostsim::putLe32(p + 8, r.opcode);
    hostsim::putLe32(p + 12, r.size);
    for (uint32_t i = 0; i < r.argc; ++i)
        hostsim::putLe32(p + 16 + size_t{4} * i, s_.args[r.firstArg + i]);
    t_.count(p, head);
    for (uint32_t i = 0; i < r.pieces; ++i)
        if (!piece(s_.pieces[r.firstPiece + i]))
            return fail("a piece of call " + std::to_string(r.call) + " failed");
    add([&](PlayStats& st) {
        ++st.commands;
        st.bytes += hostsim::kFrameHeader + r.size;
    });
    if (r.reply == 0 || roundTrip(r.reply)) return true;
    problem_ += " (call " + std::to_string(r.call) + " " + s_.names[r.opcode] + ")";
    return false;
}

bool Player::piece(const Piece& p) {
    const unsigned char* src = s_.blobs[p.blob].data() + p.offset;
    // An encoder copies nothing for empty pointer data; an append of 0 bytes
    // is a failure on the slot pipe.
    if (p.components == 0) return p.total == 0 || t_.copy(src, p.total);
    return t_.pack(src, int(p.components), p.type, p.stride, p.total);
}

bool Player::roundTrip(uint32_t reply) {
    unsigned char* p = t_.alloc(hostsim::kReplyFrameSize);
    if (!p) return fail("no space for a reply request");
    const uint32_t seed = ++seed_;
    hostsim::putFrameHeader(p, hostsim::kOpReply, 8);
    hostsim::putLe32(p + 8, reply);
    hostsim::putLe32(p + 12, seed);
    t_.count(p, hostsim::kReplyFrameSize);
    const unsigned char* got = t_.recv(reply);
    if (!got) return fail("the reply of " + std::to_string(reply) + " bytes did not come");
    for (uint32_t i = 0; i < reply; ++i)
        if (got[i] != hostsim::replyByte(seed, i))
            return fail("reply byte " + std::to_string(i) + " of " + std::to_string(reply) +
                        " differs");
    add([&](PlayStats& st) {
        ++st.roundTrips;
        st.replyBytes += reply;
        st.bytes += hostsim::kReplyFrameSize + reply;
    });
    return true;
}

}  // namespace glstream
