// SPDX-License-Identifier: Apache-2.0
#include "tools/glstream/player.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "hostpeer/framing.h"
#include "tools/glapi/gles_table.h"

namespace glstream {

// The read hands its bytes to the callback, which keeps the pointer and copies nothing. If the
// callback is not called, `got` stays null, which is how a caller learns that the bytes did not
// come.
const unsigned char* ClientTransport::recv(uint32_t n) {
    const unsigned char* got = nullptr;
    c_.read(n, [&](const unsigned char* p, uint32_t, uint32_t) {
        got = p;
        return true;
    });
    return got;
}

namespace {

// The command's opcode, size and arguments, after a data frame's header for
// the host peer; bare for a renderer.
uint32_t headSize(const Record& r, bool bare) {
    // Opcode and size take 8 bytes and each argument 4: a bare command of 3 arguments has a head
    // of 20 bytes.
    return (bare ? 0 : hostpeer::kFrameHeader) + 8 + 4 * r.argc;
}

// Fills the headSize() bytes at p. r.size also covers the pieces, so both sizes written here
// announce bytes that piece() sends afterwards.
void writeHead(unsigned char* p, const Record& r, const uint32_t* args, bool bare) {
    if (!bare) {
        hostpeer::putFrameHeader(p, hostpeer::kOpData, r.size);
        p += hostpeer::kFrameHeader;
    }
    hostpeer::putLe32(p, r.opcode);
    hostpeer::putLe32(p + 4, r.size);
    for (uint32_t i = 0; i < r.argc; ++i)
        hostpeer::putLe32(p + 8 + size_t{4} * i, args[r.firstArg + i]);
}

// The config attributes a context's in-band command carries, in its order:
// red, green, blue, alpha, depth, stencil sizes and samples; and the sizes
// apitrace's replay draws with whatever the program asked, the reference's.
constexpr uint32_t kConfigAttributes[] = {0x3024, 0x3023, 0x3022, 0x3021, 0x3025, 0x3026, 0x3031};
// In step with kConfigAttributes by index: context() looks up a place there and changes the size
// at the same place here.
constexpr uint32_t kReplaySizes[] = {8, 8, 8, 8, 24, 8, 0};

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

}  // namespace

// Reads the whole stream once to work out the sums, so that play() can hand them over without
// reading the bytes again. The player keeps references to the stream and the transport: both must
// outlive it, and the records and pieces must stay as they are, since the sums are found by index.
Player::Player(const Stream& s, Transport& t, RenderCheck* render, FrameSink sink)
    : s_(s),
      t_(t),
      render_(render),
      sink_(std::move(sink)),
      headRuns_(s.records.size()),
      pieceRuns_(s.pieces.size()) {
    passFrameNs_.reserve(s.frames);
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < s.records.size(); ++i) {
        const Record& r = s.records[i];
        if (r.kind != Kind::Command) continue;
        // render_ as a bool says whether the head is bare. command() must choose the same way, or
        // the sum would belong to other bytes than those sent.
        bytes.resize(headSize(r, render_));
        writeHead(bytes.data(), r, s.args.data(), render_);
        headRuns_[i] = hostpeer::checksumUpdate(0, bytes.data(), bytes.size());
    }
    // Indexed by the number of padding bytes. Entry 0 stays unused, as piece() sends no padding of
    // length 0.
    for (uint32_t n = 1; n < 4; ++n) {
        const unsigned char zeros[3] = {};
        padRuns_[n] = hostpeer::checksumUpdate(0, zeros, n);
    }
    for (size_t i = 0; i < s.pieces.size(); ++i) {
        const Piece& p = s.pieces[i];
        const unsigned char* src = s.blobs[p.blob].data() + p.offset;
        // The sum is that of the bytes on the wire, so a client array is packed into scratch space
        // first; summing its source would take in the gaps that a stride leaves.
        if (p.components != 0) {
            bytes.resize(p.total);
            glUtilsPackPointerData(bytes.data(), src, int(p.components), p.type, p.stride, p.total);
            src = bytes.data();
        }
        pieceRuns_[i] = hostpeer::checksumUpdate(0, src, p.total);
    }
}

bool Player::fail(const std::string& what) {
    // The first failure stays: when inBand() finds no space at a frame's end, endFrame() fails
    // too, but its vaguer message is dropped.
    if (problem_.empty()) problem_ = what;
    return false;
}

// The state of one pass is reset here, while stats_, sections_ and seed_ carry on, so repeated
// passes add up.
bool Player::play() {
    using Clock = std::chrono::steady_clock;
    // Sized before the first record because section_ points into this vector. Entries of earlier
    // passes keep their counts. Until a section record comes, section_ is null and counts go to
    // the totals alone.
    sections_.resize(s_.labels.size());
    section_ = nullptr;
    // Indexed by surface number, with 0 standing for no surface, hence the extra entry.
    sizes_.assign(kMaxSurfaces + 1, {0, 0});
    current_ = {0, 0, 0};
    waiting_ = false;
    passFrameNs_.clear();
    Clock::time_point frameStart = Clock::now(), last = frameStart;
    // Adds the time since the last lap to the totals and to the section that is current at the
    // call.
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
                if (!endFrame(r)) return false;
                Clock::time_point now = Clock::now();
                const auto ns = uint64_t(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now - frameStart).count());
                // Taken before any wait for the display, so a paced frame's time is that of its
                // work and of the host taking it.
                add([&](PlayStats& st) { st.frameTimes.record(ns); });
                passFrameNs_.push_back(ns);
                // With a period of 16 ms, a frame done after 10 ms waits 6 ms more; one that took
                // 20 ms is followed at once, and the next period counts from its late end. A
                // period of 0 puts `next` at the frame's start, so there is no wait.
                const Clock::time_point next = frameStart + std::chrono::nanoseconds(periodNs_);
                if (next > now) {
                    // Waiting for the display is no time spent playing.
                    lap(now);
                    std::this_thread::sleep_until(next);
                    // The next frame starts at the planned time and not at the wake-up, so a late
                    // wake-up counts in that frame and does not shift the frames after it. Moving
                    // `last` along keeps the wait out of the playing time.
                    now = last = next;
                }
                frameStart = now;
                break;
            }
            case Kind::Section:
                // The lap comes before the switch, so that the time goes to the section that ends
                // here.
                lap(Clock::now());
                section_ = &sections_[r.opcode];
                break;
            case Kind::Context:
            case Kind::Current:
            case Kind::Surface:
            case Kind::ContextEnd:
            case Kind::Answer:
                // For a host that renders; the host peer checks bytes only.
                if (render_ && !renderRecord(r)) return false;
                break;
        }
    }
    // Counts what came after the last lap, such as records behind the last section mark.
    lap(Clock::now());
    return true;
}

// A frame end pushes the frame out, as a swap does; paced, it waits until
// the host has taken it.
bool Player::endFrame(const Record& r) {
    // When the host renders, the frame ends with a swap whose answer is waited for; otherwise a
    // flush is enough.
    if (render_ ? !drawFrame(r) : !t_.flush()) return fail("the frame's end failed");
    if (periodNs_ != 0 && !t_.sync()) return fail("sync at a frame's end failed");
    return true;
}

bool Player::command(const Record& r, uint64_t headRun) {
    const uint32_t head = headSize(r, render_);
    unsigned char* p = t_.alloc(head);
    if (!p) return fail("no space for call " + std::to_string(r.call));
    writeHead(p, r, s_.args.data(), render_);
    // The head is counted before the pieces go, so the running checksum takes the bytes in the
    // order they are sent.
    t_.count(p, head, headRun);
    for (uint32_t i = 0; i < r.pieces; ++i)
        if (!piece(s_.pieces[r.firstPiece + i], pieceRuns_[r.firstPiece + i]))
            return fail("a piece of call " + std::to_string(r.call) + " failed");
    add([&](PlayStats& st) {
        ++st.commands;
        st.bytes += hostpeer::kFrameHeader + r.size;
    });
    if (render_ && r.reply != 0) {
        // The renderer answers what its GL gave, unasked; the answers that
        // must agree with the recording's follow as records.
        reply_ = t_.recv(r.reply);
        // The stream's reader accepts an answer record only behind its command or another answer
        // to it, so answer() reads reply_ before another command uses the transport.
        replied_ = &r;
        if (!reply_) return fail("the answer of call " + std::to_string(r.call) + " did not come");
        add([&](PlayStats& st) {
            ++st.roundTrips;
            st.replyBytes += r.reply;
            st.bytes += r.reply;
        });
        return true;
    }
    if (r.reply == 0 || roundTrip(r.reply)) return true;
    // roundTrip() has set the problem already. The call is appended here because fail() would keep
    // the first text and drop this one.
    problem_ += " (call " + std::to_string(r.call) + " " + s_.names[r.name] + ")";
    return false;
}

bool Player::renderRecord(const Record& r) {
    const uint32_t* v = &s_.args[r.firstArg];
    switch (r.kind) {
        case Kind::Context:
            return context(r);
        case Kind::Current:
            return current(v);
        case Kind::Surface:
            return surface(v);
        case Kind::ContextEnd:
            return inBand(glapi::kOp_eglDestroyContext, {v[0]});
        default:
            answer(r);
            return true;
    }
}

// v: context, draw, read, as the record has them.
bool Player::current(const uint32_t* v) {
    // Kept even when the command is held back, so that surface() can send it later.
    current_ = {v[0], v[1], v[2]};
    const auto made = [&](uint32_t s) { return s == 0 || sizes_[s].first != 0; };
    // Surface 0 means none and needs no making. Waiting is no failure: the function returns true
    // and sends nothing.
    waiting_ = !made(v[1]) || !made(v[2]);
    // The record has the context first, the command has it last.
    return waiting_ || inBand(glapi::kOp_eglMakeCurrent, {v[1], v[2], v[0]});
}

// A surface made, or made again at a new size; a make-current that waited
// for it, or that it was part of, goes (again) once it is there.
bool Player::surface(const uint32_t* v) {
    // A repeated size needs no new surface and no new make-current.
    if (sizes_[v[0]] == std::make_pair(v[1], v[2])) return true;
    if (!inBand(glapi::kOp_eglCreatePbufferSurface, {v[0], v[1], v[2]})) return false;
    // Set before current() is called, which looks here to see whether the surface is made. If a
    // make-current waits for surfaces 2 and 3, making 2 tries it and it waits on; making 3 sends
    // it.
    sizes_[v[0]] = {v[1], v[2]};
    const bool bound = current_[1] == v[0] || current_[2] == v[0];
    return !(waiting_ || bound) || current(current_.data());
}

bool Player::inBand(uint32_t opcode, std::initializer_list<uint32_t> values) {
    // Opcode and size take 8 bytes, so three values make a command of 20.
    const uint32_t n = 8 + 4 * uint32_t(values.size());
    unsigned char* p = t_.alloc(n);
    if (!p) return fail("no space for an in-band command");
    hostpeer::putLe32(p, opcode);
    hostpeer::putLe32(p + 4, n);
    size_t at = 8;
    for (uint32_t v : values) {
        hostpeer::putLe32(p + at, v);
        at += 4;
    }
    // Summed on the spot: which of these commands are sent, and when, depends on the state of the
    // pass, so the constructor prepares no sums for them.
    t_.count(p, n, hostpeer::checksumUpdate(0, p, n));
    add([&](PlayStats& st) { st.bytes += n; });
    return true;
}

// The context's number, its share group's, its GL ES version and its
// config's sizes: none where the program asked none, else at least what it
// asked, as EGL gives, and where it asked less or nothing, those of
// apitrace's replay, whose frames are the reference.
bool Player::context(const Record& r) {
    const uint32_t* v = &s_.args[r.firstArg];
    uint32_t config[std::size(kConfigAttributes)];
    std::copy(std::begin(kReplaySizes), std::end(kReplaySizes), config);
    // v[4] counts the values from v[5] on, taken as pairs of attribute and value; attributes
    // outside the table are passed over. Asking for depth 16, stencil 0 and 4 samples gives 24, 0
    // and 4.
    for (uint32_t i = 0; i + 1 < v[4]; i += 2)
        for (size_t k = 0; k < std::size(kConfigAttributes); ++k)
            if (v[5 + i] == kConfigAttributes[k])
                config[k] = v[6 + i] == 0 ? 0 : std::max(config[k], v[6 + i]);
    return inBand(glapi::kOp_eglCreateContext,
                  {v[0], v[1], v[2], v[3], config[0], config[1], config[2], config[3], config[4],
                   config[5], config[6]});
}

bool Player::drawFrame(const Record& r) {
    using Clock = std::chrono::steady_clock;
    const FrameRef f = s_.frameOf(r);
    // A sink needs the pixels, three bytes each: 640x480 asks for 921600 bytes. Without one the
    // host answers with its 4-byte digest, which keeps the transfer small.
    const uint32_t reply = sink_ ? f.width * f.height * 3 : 4;
    const Clock::time_point sent = Clock::now();
    if (!inBand(glapi::kOp_eglSwapBuffers, {f.surface, f.width, f.height, reply})) return false;
    const unsigned char* got = t_.recv(reply);
    if (!got) return fail("frame of call " + std::to_string(f.call) + " did not come");
    render_->drawnTimes.record(uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count()));
    // With a sink the digest is worked out here from the pixels, so the comparison below is the
    // same in both modes.
    const uint32_t digest = sink_ ? crc32(0, got, reply) : hostpeer::getLe32(got);
    ++render_->frames;
    // A frame that differs is noted and the pass goes on; only a failed transfer ends it.
    if (digest == f.digest)
        ++render_->identical;
    else
        render_->differences.push_back("call " + std::to_string(f.call) + ": the frame (" +
                                       std::to_string(f.width) + "x" + std::to_string(f.height) +
                                       ") differs from apitrace's: digest " + hex(digest) +
                                       ", apitrace's " + hex(f.digest));
    // The sink gets frames that differ as well. It must run before the next transport call, which
    // may reuse the bytes at `got`.
    if (sink_) sink_(f, got);
    return true;
}

// The answer's bytes against the recording's, `unit` at a time; the first
// that differs is reported.
void Player::answer(const Record& r) {
    const uint32_t* v = &s_.args[r.firstArg];
    const uint32_t offset = v[0], unit = v[1], stride = v[2];
    const std::vector<unsigned char>& want = s_.blobs[v[3]];
    ++render_->answers;
    // The blob holds the wanted units back to back, while in the reply they lie `stride` apart.
    // With offset 16, unit 4, stride 32 and a blob of 12 bytes, reply bytes 16 to 19, 48 to 51 and
    // 80 to 83 are compared.
    for (size_t k = 0; k * unit < want.size(); ++k)
        for (uint32_t i = 0; i < unit; ++i) {
            const size_t at = offset + k * stride + i;
            const unsigned char got = reply_[at], wanted = want[k * unit + i];
            if (got == wanted) continue;
            render_->differences.push_back("call " + std::to_string(replied_->call) + " " +
                                           s_.names[replied_->name] + ": answer byte " +
                                           std::to_string(at) + " is " + std::to_string(got) +
                                           ", the recording's " + std::to_string(wanted));
            // One entry per answer, so a wholly different reply does not flood the list.
            return;
        }
}

bool Player::piece(const Piece& p, uint64_t run) {
    const unsigned char* src = s_.blobs[p.blob].data() + p.offset;
    // An encoder copies nothing for empty pointer data; an append of 0 bytes
    // is a failure on the slot pipe.
    const bool sent = p.components == 0
                          ? p.total == 0 || t_.copy(src, p.total, run)
                          : t_.pack(src, int(p.components), p.type, p.stride, p.total, run);
    // The padding is part of the size that the command's head announced, so leaving it out would
    // shift the commands that follow.
    const uint32_t pad = s_.version >= kRenderVersion ? uint32_t(padded(p.total) - p.total) : 0;
    static const unsigned char zeros[3] = {};
    return sent && (pad == 0 || t_.copy(zeros, pad, padRuns_[pad]));
}

bool Player::roundTrip(uint32_t reply) {
    unsigned char* p = t_.alloc(hostpeer::kReplyFrameSize);
    if (!p) return fail("no space for a reply request");
    // A new seed for each request, so that bytes left from an earlier reply do not pass for this
    // one.
    const uint32_t seed = ++seed_;
    // The payload is two values of 4 bytes: the reply's length and the seed.
    hostpeer::putFrameHeader(p, hostpeer::kOpReply, 8);
    hostpeer::putLe32(p + 8, reply);
    hostpeer::putLe32(p + 12, seed);
    t_.count(p, hostpeer::kReplyFrameSize,
             hostpeer::checksumUpdate(0, p, hostpeer::kReplyFrameSize));
    const unsigned char* got = t_.recv(reply);
    if (!got) return fail("the reply of " + std::to_string(reply) + " bytes did not come");
    // Gives the index of the first wrong byte, or `reply` when there is none.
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
