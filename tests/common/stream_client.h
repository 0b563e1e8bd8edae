// A test client of the public calls on one connection: frames of the host
// peer's protocol staged in pieces through hstAlloc, with a running byte
// count and checksum of the stream, and replies read in pieces through
// hstRecv and checked byte for byte. Subclasses choose the mix and the
// sizes; the connection's set-up is the fixture's.
#ifndef TESTS_COMMON_STREAM_CLIENT_H
#define TESTS_COMMON_STREAM_CLIENT_H

#include <algorithm>
#include <cstdint>
#include <random>

#include <string>

#include <gtest/gtest.h>
#include <kyr/KyrFilterAppsStub.h>

#include "DruLogger.h"
#include "hostsim/hostsim.h"
#include "hostpeer/framing.h"

class StreamClient {
public:
    // Replies are read in pieces of at most maxReadPiece bytes.
    StreamClient(Hst* hst, uint32_t seed, int maxReadPiece)
        : hst_(hst), rng_(seed), maxReadPiece_(maxReadPiece) {}
    virtual ~StreamClient() = default;

    uint64_t bytes() const { return bytes_; }
    uint64_t checksum() const { return sum_; }

    // The host peer decoded exactly this client's stream.
    void expectHostSaw() const {
        auto conn = hostsim::connection(hst_->fd);
        ASSERT_NE(conn, nullptr);
        EXPECT_FALSE(conn->decodeFailed());
        EXPECT_EQ(conn->byteCount(), bytes_);
        EXPECT_EQ(conn->checksum(), sum_);
    }

protected:
    // The length of the next piece a frame is staged in.
    virtual int pieceLen() = 0;

    int pickIn(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // One frame in pieces, as an encoder writes its calls; flushed now and
    // then.
    void sendFrame(uint32_t op, const unsigned char* payload, uint32_t len) {
        unsigned char head[hostsim::kFrameHeader];
        hostsim::putFrameHeader(head, op, len);
        put(head, sizeof head);
        put(payload, len);
        if (pickIn(0, 3) == 0) hstFlush(hst_);
    }

    // The payload sent back by the host peer.
    void exchangeEcho(const unsigned char* payload, uint32_t len) {
        sendFrame(hostsim::kOpEcho, payload, len);
        read(len, [&](const unsigned char* out, uint32_t at, uint32_t n) {
            if (!std::equal(out, out + n, payload + at))
                ADD_FAILURE() << "echo of " << len << " differs in [" << at << ", " << at + n
                              << ")";
        });
    }

    // len bytes that the host peer generates from a seed.
    void exchangeReply(uint32_t len) {
        const uint32_t seed = static_cast<uint32_t>(rng_());
        unsigned char args[8];
        hostsim::putLe32(args, len);
        hostsim::putLe32(args + 4, seed);
        sendFrame(hostsim::kOpReply, args, sizeof args);
        read(len, [&](const unsigned char* out, uint32_t at, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i)
                if (out[i] != hostsim::replyByte(seed, at + i)) {
                    ADD_FAILURE() << "reply of " << len << " differs at " << at + i;
                    return;
                }
        });
    }

    Hst* const hst_;
    std::mt19937 rng_;

private:
    void put(const unsigned char* src, size_t n) {
        for (size_t at = 0; at < n;) {
            const size_t piece = std::min(n - at, size_t(pieceLen()));
            unsigned char* dst = hstAlloc(hst_, static_cast<int>(piece));
            ASSERT_NE(dst, nullptr);
            std::copy_n(src + at, piece, dst);
            at += piece;
        }
        bytes_ += n;
        sum_ = hostsim::checksumUpdate(sum_, src, n);
    }

    // Reads len reply bytes in random pieces; check(out, at, n).
    template <typename Check>
    void read(uint32_t len, Check check) {
        for (uint32_t got = 0; got < len;) {
            const uint32_t want = pickIn(0, 2) == 0
                                      ? len - got
                                      : std::min<uint32_t>(len - got, pickIn(1, maxReadPiece_));
            unsigned char* out = nullptr;
            ASSERT_EQ(hstRecv(hst_, static_cast<int>(want), &out), 0);
            ASSERT_NE(out, nullptr);
            check(out, got, want);
            got += want;
        }
    }

    const int maxReadPiece_;
    uint64_t bytes_ = 0;
    uint64_t sum_ = hostsim::kChecksumInit;
};

// Lets the process named name use the slot pipe, as the policy service
// would for an allowed application with an application's uid.
class SlotPipePolicy {
public:
    explicit SlotPipePolicy(const char* name) : file_(std::string("isHppEnabled ") + name + "\n") {
        EXPECT_TRUE(file_.ok()) << "cannot write policy file";
        hostsim::setUid(10123);
        hostsim::setCmdline(std::string(name) + '\0');
    }

private:
    kyrstub::PolicyFile file_;
};

#endif
