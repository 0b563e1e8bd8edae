// SPDX-License-Identifier: Apache-2.0
// The shared stream client in the tests: a random mix of pieces and reads
// on top of it, and its verdicts as gtest assertions.
#ifndef TESTS_KIT_STREAM_CLIENT_H
#define TESTS_KIT_STREAM_CLIENT_H

#include <algorithm>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "streamclient/device_peer.h"
#include "streamclient/stream_client.h"

namespace kit {

// No problem so far.
inline ::testing::AssertionResult clean(const streamclient::Client& c) {
    if (c.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << c.problem();
}

// No problem, and the host peer decoded exactly the client's stream.
inline ::testing::AssertionResult sawStream(streamclient::Client& c) {
    streamclient::hostSawStream(c);
    return clean(c);
}

// Frames staged in pieces that pieceLen() picks and flushed now and then;
// replies read whole or in random pieces of at most maxReadPiece bytes.
class RandomStream : public streamclient::Client {
public:
    RandomStream(Hst* hst, uint32_t seed, uint32_t maxReadPiece)
        : streamclient::Client(hst), rng_(seed), maxReadPiece_(maxReadPiece) {}

protected:
    virtual int pieceLen() = 0;

    int pickIn(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    void sendFrame(uint32_t op, const unsigned char* payload, uint32_t len) {
        frame(op, payload, len);
        if (pickIn(0, 3) == 0) flush();
    }

    std::mt19937 rng_;

private:
    streamclient::Piece nextPiece(size_t left) override {
        return {std::min(left, size_t(pieceLen())), streamclient::Route::Alloc};
    }
    uint32_t nextRead(uint32_t got, uint32_t len) override {
        return pickIn(0, 2) == 0 ? len - got
                                 : std::min<uint32_t>(len - got, pickIn(1, int(maxReadPiece_)));
    }

    const uint32_t maxReadPiece_;
};

}  // namespace kit

#endif
