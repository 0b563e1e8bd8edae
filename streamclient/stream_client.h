// SPDX-License-Identifier: Apache-2.0
// A client of the public calls on one connection, free of any test
// framework so that the tests, druipc and the benchmarks share it: frames of
// the host peer's test framing handed to the library in pieces, a running
// byte count and checksum of the stream, replies read in pieces and checked
// byte for byte. Subclasses choose the pieces; the first problem is kept.
// The stream file's player (tools/glstream) plays through it as well.
#ifndef STREAMCLIENT_STREAM_CLIENT_H
#define STREAMCLIENT_STREAM_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DruLogger.h"
#include "hostpeer/framing.h"
#include "lib/wire/device_wire.h"

namespace streamclient {

// Releases a record that a client made: hstDestroy, then delete.
struct RecordRelease {
    void operator()(Hst* hst) const;
};
// A record that a client made and owns.
using Record = std::unique_ptr<Hst, RecordRelease>;

// A value-initialised record with mapSize preset, as a client makes it.
Record newRecord(int mapSize);

// hstInit and hstInitClient on hst: null when both succeeded and the
// connection is on the pipe asked for, else what went wrong.
const char* setUpProblem(Hst* hst, bool slotPipe);

// How a piece of the stream reaches the library.
enum class Route { Alloc, AllocCopy, WriteDirect };

struct Piece {
    size_t len;
    Route route;
};

// A stream's byte count and checksum, as the host peer keeps them.
struct Tally {
    uint64_t bytes = 0;
    uint64_t sum = hostpeer::kChecksumInit;
    void add(const void* p, size_t n) {
        sum = hostpeer::checksumUpdate(sum, p, n);
        bytes += n;
    }
    // n bytes whose own sum (hostpeer::checksumUpdate from 0) is run.
    void addRun(uint64_t run, uint64_t n) {
        sum = hostpeer::checksumAppend(sum, run, n);
        bytes += n;
    }
};

class Client {
public:
    // On a record set up elsewhere (not released here), or on none until
    // connect() makes one.
    explicit Client(Hst* hst = nullptr) : hst_(hst) {}
    virtual ~Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // hstInit and hstInitClient on a new record with mapSize preset; false
    // when either fails or the connection is not on the pipe asked for.
    bool connect(bool slotPipe, int mapSize = kHstSmallMapSize);
    Hst* hst() const { return hst_; }

    // Space for n bytes that the caller fills and then passes to count().
    unsigned char* alloc(uint32_t n);
    // Bytes that reached the stream, by alloc() or through another call.
    void count(const void* p, size_t n);
    // The same for bytes whose own sum is known (Tally::addRun).
    void countRun(uint64_t run, size_t n) { sent_.addRun(run, n); }
    // n bytes handed over in the pieces nextPiece() chooses.
    bool put(const void* src, size_t n);
    // One frame: header and payload handed over as one run of pieces.
    bool frame(uint32_t op, const void* payload, uint32_t len);
    // n bytes handed over by hstAllocCopy in one call.
    bool copy(const void* src, uint32_t n);
    // The same for bytes whose own sum is run: they are not read again.
    bool copy(const void* src, uint32_t n, uint64_t run);
    // A client array packed tight into the stream by
    // glUtilsWritePackPointerData, `total` bytes.
    void pack(const unsigned char* src, int components, GLenum type, unsigned stride,
              unsigned total);
    // The same for a packing whose bytes' own sum is run: it is not packed twice.
    void pack(const unsigned char* src, int components, GLenum type, unsigned stride,
              unsigned total, uint64_t run);

    // Reads len reply bytes in the pieces nextRead() chooses; check(piece,
    // offset, length) sees each piece while it is valid.
    using Check = std::function<bool(const unsigned char*, uint32_t, uint32_t)>;
    bool read(uint32_t len, const Check& check);
    // len reply bytes equal to want.
    bool expect(const unsigned char* want, uint32_t len);
    // A reply frame, then its len bytes generated from seed.
    bool askReply(uint32_t len, uint32_t seed);
    // An echo frame, then the payload back.
    bool echo(const void* payload, uint32_t len);
    // A stats frame: the host's own count and checksum must be ours.
    bool checkStats();

    bool flush();
    bool sync();

    uint64_t bytes() const { return sent_.bytes; }
    uint64_t checksum() const { return sent_.sum; }
    bool ok() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }
    // Keeps the first problem; returns false.
    bool fail(const std::string& what);

protected:
    virtual Piece nextPiece(size_t left) { return {left, Route::Alloc}; }
    // The length of the next read of a reply of len bytes, got read so far.
    virtual uint32_t nextRead(uint32_t got, uint32_t len) { return len - got; }
    // Replies are copied out by hstRecvCopy instead of read in place.
    virtual bool copiesReplies() const { return false; }
    // The last piece of a reply has come; it is checked after this.
    virtual void replied() {}

    Hst* hst_;

private:
    bool putRun(const unsigned char* const* src, const size_t* len, int spans);
    bool handOver(const unsigned char* const* src, const size_t* len, int spans, size_t skip,
                  Piece piece);

    Record own_;
    Tally sent_;
    std::vector<unsigned char> copied_;
    std::string problem_;
};

}  // namespace streamclient

#endif
