// Plays a loaded stream file through a transport, the way an encoder's
// thread would: each command wrapped in a data frame of the host peer's test
// framing (hostpeer/framing.h), client arrays packed into the stream by the
// library's packer, a reply request after every command that has a reply,
// and flushes, syncs and frame ends where the application had them. Every
// byte handed to the transport goes into a running count and checksum, so
// that the host peer's view can be compared; every reply byte is checked.
#ifndef TOOLS_GLSTREAM_PLAYER_H
#define TOOLS_GLSTREAM_PLAYER_H

#include <cstdint>
#include <string>
#include <vector>

#include "DruLogger.h"
#include "tools/glstream/glstream.h"

namespace glstream {

// What went to the host: byte count and checksum as the host peer keeps them.
struct Tally {
    uint64_t bytes = 0;
    uint64_t sum;
    Tally();
    void add(const unsigned char* p, size_t n);
};

// Where the commands go. alloc's space is valid until the next call.
class Transport {
public:
    virtual ~Transport() = default;
    virtual unsigned char* alloc(uint32_t n) = 0;
    virtual void copy(const unsigned char* p, uint32_t n) = 0;
    // A client array packed tight into the stream (glUtilsWritePackPointerData).
    virtual void pack(const unsigned char* src, int components, GLenum type, unsigned stride,
                      unsigned total) = 0;
    virtual bool flush() = 0;
    virtual bool sync() = 0;
    // The next n reply bytes, or null when they did not come.
    virtual const unsigned char* recv(uint32_t n) = 0;

    Tally tally;
};

// The library's public calls on one connection record.
class HstTransport : public Transport {
public:
    explicit HstTransport(Hst* hst) : hst_(hst) {}
    unsigned char* alloc(uint32_t n) override { return hstAlloc(hst_, int(n)); }
    void copy(const unsigned char* p, uint32_t n) override { hstAllocCopy(hst_, p, n); }
    void pack(const unsigned char* src, int components, GLenum type, unsigned stride,
              unsigned total) override {
        glUtilsWritePackPointerData(hst_, src, components, type, stride, total);
    }
    bool flush() override { return hstFlush(hst_) == 0; }
    bool sync() override { return hstSync(hst_) == 0; }
    const unsigned char* recv(uint32_t n) override {
        unsigned char* got = nullptr;
        return hstRecv(hst_, int(n), &got) == 0 ? got : nullptr;
    }

private:
    Hst* hst_;
};

struct PlayStats {
    uint64_t commands = 0;
    uint64_t roundTrips = 0;
    uint64_t replyBytes = 0;
    std::vector<uint32_t> frameNs;  // each frame's time, end to end
};

class Player {
public:
    Player(const Stream& s, Transport& t) : s_(s), t_(t) {}
    // One pass over the stream; false with problem() set when a transfer
    // failed or a reply byte was wrong.
    bool play();
    // A request for `reply` bytes of its own, checked like the stream's.
    bool roundTrip(uint32_t reply);
    const PlayStats& stats() const { return stats_; }
    const std::string& problem() const { return problem_; }

private:
    bool command(const Record& r);
    void piece(const Piece& p);
    bool fail(const std::string& what);

    const Stream& s_;
    Transport& t_;
    PlayStats stats_;
    uint32_t seed_ = 0;
    std::vector<unsigned char> packed_;
    std::string problem_;
};

}  // namespace glstream

#endif
