// SPDX-License-Identifier: Apache-2.0
#include "streamclient/stream_client.h"

#include <algorithm>
#include <cstring>

#include "hostpeer/framing.h"

namespace streamclient {

void RecordRelease::operator()(Hst* hst) const {
    // hstDestroy still works on the record, so it has to come before the delete.
    hstDestroy(hst);
    delete hst;
}

Record newRecord(int mapSize) {
    Record hst(new Hst());
    hst->mapSize = mapSize;
    return hst;
}

const char* setUpProblem(Hst* hst, bool slotPipe) {
    if (hstInit(hst) != 0) return "the device did not open";
    if (hstInitClient(hst) != 0) return "connection set-up failed";
    if (bool(hst->hppEnabled) != slotPipe)
        return slotPipe ? "the slot pipe was not chosen" : "the slot pipe was chosen";
    return nullptr;
}

bool Client::fail(const std::string& what) {
    if (problem_.empty()) problem_ = what;
    return false;
}

bool Client::connect(bool slotPipe, int mapSize) {
    // A record from an earlier connect is released by this assignment. The new one stays owned
    // when set-up fails, so hst_ remains valid for a look at its state.
    own_ = newRecord(mapSize);
    hst_ = own_.get();
    const char* problem = setUpProblem(hst_, slotPipe);
    return !problem || fail(problem);
}

unsigned char* Client::alloc(uint32_t n) {
    unsigned char* p = hstAlloc(hst_, int(n));
    if (!p) fail("hstAlloc gave no space");
    return p;
}

void Client::count(const void* p, size_t n) {
    sent_.add(p, n);
}

bool Client::put(const void* src, size_t n) {
    const unsigned char* s = static_cast<const unsigned char*>(src);
    return putRun(&s, &n, 1);
}

bool Client::frame(uint32_t op, const void* payload, uint32_t len) {
    unsigned char head[hostpeer::kFrameHeader];
    hostpeer::putFrameHeader(head, op, len);
    // A null payload is fine with len 0: handOver skips empty spans and putRun does not count
    // them.
    const unsigned char* src[] = {head, static_cast<const unsigned char*>(payload)};
    const size_t lens[] = {sizeof head, len};
    return putRun(src, lens, 2);
}

bool Client::copy(const void* src, uint32_t n) {
    return copy(src, n, hostpeer::checksumUpdate(0, src, n));
}

bool Client::copy(const void* src, uint32_t n, uint64_t run) {
    if (hstAllocCopy(hst_, src, n) != 0) return fail("hstAllocCopy failed");
    countRun(run, n);
    return true;
}

void Client::pack(const unsigned char* src, int components, GLenum type, unsigned stride,
                  unsigned total) {
    // The same packing into our own buffer gives the bytes to count.
    copied_.resize(total);
    glUtilsPackPointerData(copied_.data(), src, components, type, stride, total);
    pack(src, components, type, stride, total, hostpeer::checksumUpdate(0, copied_.data(), total));
}

void Client::pack(const unsigned char* src, int components, GLenum type, unsigned stride,
                  unsigned total, uint64_t run) {
    glUtilsWritePackPointerData(hst_, src, components, type, stride, total);
    // The packing call's result is not looked at, so the bytes are counted without a check.
    countRun(run, total);
}

// The spans of one run, handed over in pieces that may straddle them.
bool Client::putRun(const unsigned char* const* src, const size_t* len, int spans) {
    size_t total = 0;
    for (int i = 0; i < spans; ++i)
        total += len[i];
    // A piece of length 0 moves nothing and the next one is asked for, so nextPiece has to give a
    // positive length sooner or later.
    for (size_t at = 0; at < total;) {
        Piece piece = nextPiece(total - at);
        piece.len = std::min(piece.len, total - at);
        if (!handOver(src, len, spans, at, piece)) return false;
        at += piece.len;
    }
    // Counted once the whole run is handed over, in stream order; a run that fails midway leaves
    // the tally as it was.
    for (int i = 0; i < spans; ++i)
        if (len[i]) count(src[i], len[i]);
    return true;
}

// Bytes [skip, skip + piece.len) of the run, gathered when they straddle
// spans or go through a call that takes a source.
bool Client::handOver(const unsigned char* const* src, const size_t* len, int spans, size_t skip,
                      Piece piece) {
    unsigned char* dst = nullptr;
    // On this route the bytes are gathered straight into the library's space and no call follows.
    // The other routes take a source, so they gather into copied_ first.
    if (piece.route == Route::Alloc) {
        dst = alloc(uint32_t(piece.len));
        if (!dst) return false;
    } else {
        copied_.resize(piece.len);
        dst = copied_.data();
    }
    size_t done = 0;
    // With spans of 8 and 100 bytes and pieces of 50, the first piece takes 8 + 42. The second
    // starts with skip 50, passes the first span, and copies 50 bytes from offset 42 of the
    // second.
    for (int i = 0; i < spans && done < piece.len; ++i) {
        if (skip >= len[i]) {
            skip -= len[i];
            continue;
        }
        const size_t n = std::min(len[i] - skip, piece.len - done);
        std::memcpy(dst + done, src[i] + skip, n);
        done += n;
        skip = 0;
    }
    if (piece.route == Route::AllocCopy && hstAllocCopy(hst_, dst, unsigned(piece.len)) != 0)
        return fail("hstAllocCopy failed");
    if (piece.route == Route::WriteDirect && hstWriteAllDirect(hst_, dst, int(piece.len)) != 0)
        return fail("hstWriteAllDirect failed");
    return true;
}

bool Client::read(uint32_t len, const Check& check) {
    for (uint32_t got = 0; got < len;) {
        // nextRead has to give at least 1, or got would not advance.
        const uint32_t n = std::min(nextRead(got, len), len - got);
        const unsigned char* out = nullptr;
        if (copiesReplies()) {
            copied_.resize(n);
            if (hstRecvCopy(hst_, copied_.data(), int(n)) != 0) return fail("hstRecvCopy failed");
            out = copied_.data();
        } else {
            unsigned char* in = nullptr;
            if (hstRecv(hst_, int(n), &in) != 0 || !in) return fail("hstRecv failed");
            out = in;
        }
        // Reached once for a reply read to its end, and not at all when len is 0.
        if (got + n == len) replied();
        if (!check(out, got, n)) return false;
        got += n;
    }
    return true;
}

bool Client::expect(const unsigned char* want, uint32_t len) {
    return read(len, [&](const unsigned char* p, uint32_t at, uint32_t n) {
        if (std::memcmp(p, want + at, n) == 0) return true;
        // Needs no bound: memcmp has just found a difference among these n bytes.
        for (uint32_t i = 0;; ++i)
            if (p[i] != want[at + i])
                return fail("reply byte " + std::to_string(at + i) + " differs");
    });
}

bool Client::askReply(uint32_t len, uint32_t seed) {
    unsigned char args[8];
    hostpeer::putLe32(args, len);
    hostpeer::putLe32(args + 4, seed);
    if (!frame(hostpeer::kOpReply, args, sizeof args)) return false;
    return read(len, [&](const unsigned char* p, uint32_t at, uint32_t n) {
        // A result of n means that no byte differed; a smaller one is an index into this piece, so
        // at is added for the message.
        const size_t bad = hostpeer::replyMismatch(seed, at, p, n);
        return bad == n || fail("reply byte " + std::to_string(at + bad) + " differs");
    });
}

bool Client::echo(const void* payload, uint32_t len) {
    return frame(hostpeer::kOpEcho, payload, len) &&
           expect(static_cast<const unsigned char*>(payload), len);
}

bool Client::checkStats() {
    if (!frame(hostpeer::kOpStats, nullptr, 0)) return false;
    unsigned char s[hostpeer::kStatsReplySize];
    if (!read(sizeof s, [&](const unsigned char* p, uint32_t at, uint32_t n) {
            std::memcpy(s + at, p, n);
            return true;
        }))
        return false;
    // Both numbers are 64 bits with the low word first: words 5 and 1 make 2^32 + 5.
    const uint64_t count = hostpeer::getLe32(&s[0]) | uint64_t(hostpeer::getLe32(&s[4])) << 32;
    const uint64_t sum = hostpeer::getLe32(&s[8]) | uint64_t(hostpeer::getLe32(&s[12])) << 32;
    // frame() has already added the stats request to sent_, so the host's totals must include that
    // request too.
    if (count != sent_.bytes || sum != sent_.sum)
        return fail("the host's count or checksum differs");
    return true;
}

bool Client::flush() {
    return hstFlush(hst_) == 0 || fail("hstFlush failed");
}

bool Client::sync() {
    return hstSync(hst_) == 0 || fail("hstSync failed");
}

}  // namespace streamclient
