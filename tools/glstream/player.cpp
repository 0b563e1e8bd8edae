#include "tools/glstream/player.h"

#include <chrono>
#include <vector>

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

namespace {

uint32_t headSize(const Record& r) {
    return 2 * hostpeer::kFrameHeader + 4 * r.argc;
}

// A data frame's header, the call's opcode and size, then its scalar arguments.
void writeHead(unsigned char* p, const Record& r, const uint32_t* args) {
    hostpeer::putFrameHeader(p, hostpeer::kOpData, r.size);
    hostpeer::putLe32(p + 8, r.opcode);
    hostpeer::putLe32(p + 12, r.size);
    for (uint32_t i = 0; i < r.argc; ++i)
        hostpeer::putLe32(p + 16 + size_t{4} * i, args[r.firstArg + i]);
}

}  // namespace

Player::Player(const Stream& s, Transport& t)
    : s_(s), t_(t), headRuns_(s.records.size()), pieceRuns_(s.pieces.size()) {
    passFrameNs_.reserve(s.frames);
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < s.records.size(); ++i) {
        const Record& r = s.records[i];
        if (r.kind != Kind::Command) continue;
        bytes.resize(headSize(r));
        writeHead(bytes.data(), r, s.args.data());
        headRuns_[i] = hostpeer::checksumUpdate(0, bytes.data(), bytes.size());
    }
    for (uint32_t n = 1; n < 4; ++n) {
        const unsigned char zeros[3] = {};
        padRuns_[n] = hostpeer::checksumUpdate(0, zeros, n);
    }
    for (size_t i = 0; i < s.pieces.size(); ++i) {
        const Piece& p = s.pieces[i];
        const unsigned char* src = s.blobs[p.blob].data() + p.offset;
        if (p.components != 0) {
            bytes.resize(p.total);
            glUtilsPackPointerData(bytes.data(), src, int(p.components), p.type, p.stride, p.total);
            src = bytes.data();
        }
        pieceRuns_[i] = hostpeer::checksumUpdate(0, src, p.total);
    }
}

bool Player::fail(const std::string& what) {
    if (problem_.empty()) problem_ = what;
    return false;
}

bool Player::play() {
    using Clock = std::chrono::steady_clock;
    sections_.resize(s_.labels.size());
    section_ = nullptr;
    passFrameNs_.clear();
    Clock::time_point frameStart = Clock::now(), last = frameStart;
    const auto lap = [&](Clock::time_point now) {
        const uint64_t ns =
            uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count());
        add([&](PlayStats& st) { st.ns += ns; });
        last = now;
    };
    for (size_t i = 0; i < s_.records.size(); ++i) {
        const Record& r = s_.records[i];
        switch (r.kind) {
            case Kind::Command:
                if (!command(r, headRuns_[i])) return false;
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
                passFrameNs_.push_back(ns);
                frameStart = now;
                break;
            }
            case Kind::Section:
                lap(Clock::now());
                section_ = &sections_[r.opcode];
                break;
            case Kind::Context:
            case Kind::Current:
            case Kind::Surface:
            case Kind::ContextEnd:
            case Kind::Answer:
                break;  // for a host that renders; this one checks bytes
        }
    }
    lap(Clock::now());
    return true;
}

bool Player::command(const Record& r, uint64_t headRun) {
    const uint32_t head = headSize(r);
    unsigned char* p = t_.alloc(head);
    if (!p) return fail("no space for call " + std::to_string(r.call));
    writeHead(p, r, s_.args.data());
    t_.count(p, head, headRun);
    for (uint32_t i = 0; i < r.pieces; ++i)
        if (!piece(s_.pieces[r.firstPiece + i], pieceRuns_[r.firstPiece + i]))
            return fail("a piece of call " + std::to_string(r.call) + " failed");
    add([&](PlayStats& st) {
        ++st.commands;
        st.bytes += hostpeer::kFrameHeader + r.size;
    });
    if (r.reply == 0 || roundTrip(r.reply)) return true;
    problem_ += " (call " + std::to_string(r.call) + " " + s_.names[r.name] + ")";
    return false;
}

bool Player::piece(const Piece& p, uint64_t run) {
    const unsigned char* src = s_.blobs[p.blob].data() + p.offset;
    // An encoder copies nothing for empty pointer data; an append of 0 bytes
    // is a failure on the slot pipe.
    const bool sent = p.components == 0
                          ? p.total == 0 || t_.copy(src, p.total, run)
                          : t_.pack(src, int(p.components), p.type, p.stride, p.total, run);
    const uint32_t pad = s_.version >= kRenderVersion ? uint32_t(padded(p.total) - p.total) : 0;
    static const unsigned char zeros[3] = {};
    return sent && (pad == 0 || t_.copy(zeros, pad, padRuns_[pad]));
}

bool Player::roundTrip(uint32_t reply) {
    unsigned char* p = t_.alloc(hostpeer::kReplyFrameSize);
    if (!p) return fail("no space for a reply request");
    const uint32_t seed = ++seed_;
    hostpeer::putFrameHeader(p, hostpeer::kOpReply, 8);
    hostpeer::putLe32(p + 8, reply);
    hostpeer::putLe32(p + 12, seed);
    t_.count(p, hostpeer::kReplyFrameSize,
             hostpeer::checksumUpdate(0, p, hostpeer::kReplyFrameSize));
    const unsigned char* got = t_.recv(reply);
    if (!got) return fail("the reply of " + std::to_string(reply) + " bytes did not come");
    const size_t bad = hostpeer::replyMismatch(seed, 0, got, reply);
    if (bad != reply)
        return fail("reply byte " + std::to_string(bad) + " of " + std::to_string(reply) +
                    " differs");
    add([&](PlayStats& st) {
        ++st.roundTrips;
        st.replyBytes += reply;
        st.bytes += hostpeer::kReplyFrameSize + reply;
    });
    return true;
}

}  // namespace glstream
