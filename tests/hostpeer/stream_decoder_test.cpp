// SPDX-License-Identifier: Apache-2.0
// The host peer's stream decoder: the same frames, checksum and replies
// whatever the split, and bad frames stop the decoding but not the count.
#include <stdint.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "hostpeer/framing.h"
#include "hostpeer/stream_decoder.h"

namespace {

// Feeds one stream of five frames to the decoder in pieces of several sizes and expects the same
// counts, checksum and replies each time. sampleStream makes the input, and expectedReplies builds
// the wanted output without the decoder. A second test feeds headers that must be refused, then a
// good frame, to show that the failure lasts while bytes are still counted.
std::vector<unsigned char> sampleStream() {
    std::vector<unsigned char> s;
    const char data[] = "opaque payload";
    auto add = [&](const std::vector<unsigned char>& f) { s.insert(s.end(), f.begin(), f.end()); };
    add(hostpeer::dataFrame(data, sizeof data));
    add(hostpeer::replyFrame(37, 99));
    add(hostpeer::echoFrame("echo", 4));
    add(hostpeer::dataFrame(nullptr, 0));
    add(hostpeer::replyFrame(0, 1));
    return s;
}

// The reply of 37 bytes filled from 99, then the echo's 4, make 41; the data frames and the
// zero-length reply add nothing.
std::vector<unsigned char> expectedReplies() {
    std::vector<unsigned char> r(37);
    hostpeer::fillReply(99, 0, r.data(), r.size());
    r.insert(r.end(), {'e', 'c', 'h', 'o'});
    return r;
}

class DecoderSplit : public ::testing::TestWithParam<size_t> {};

TEST_P(DecoderSplit, SameResultWhateverTheSplit) {
    std::vector<unsigned char> s = sampleStream();
    hostpeer::StreamDecoder d;
    // The last piece is cut to what is left, so a step longer than the stream feeds it whole.
    for (size_t at = 0; at < s.size(); at += GetParam())
        d.feed(&s[at], std::min(GetParam(), s.size() - at));
    EXPECT_FALSE(d.failed());
    EXPECT_EQ(d.frames(), 5u);
    EXPECT_EQ(d.byteCount(), s.size());
    EXPECT_EQ(d.checksum(), hostpeer::checksumUpdate(hostpeer::kChecksumInit, s.data(), s.size()));
    std::vector<unsigned char> out(d.replyAvailable());
    EXPECT_EQ(d.takeReply(out.data(), out.size()), out.size());
    EXPECT_EQ(out, expectedReplies());
}

INSTANTIATE_TEST_SUITE_P(Splits, DecoderSplit, ::testing::Values(1, 3, 7, 8, 16, 1000));

TEST(Decoder, BadFramesStopDecodingButKeepCounting) {
    struct Case {
        uint32_t op, size;
    } cases[] = {
        {9, 8}, {hostpeer::kOpData, 7}, {hostpeer::kOpReply, 12}, {hostpeer::kOpReply, 20}};
    for (const Case& c : cases) {
        // All 16 bytes go in whatever size the header claims; the echo after them would add a
        // reply byte if decoding went on.
        unsigned char frame[16] = {};
        hostpeer::putLe32(frame, c.op);
        hostpeer::putLe32(frame + 4, c.size);
        hostpeer::StreamDecoder d;
        d.feed(frame, sizeof frame);
        std::vector<unsigned char> next = hostpeer::echoFrame("x", 1);
        d.feed(next.data(), next.size());
        EXPECT_TRUE(d.failed()) << c.op << "/" << c.size;
        EXPECT_EQ(d.byteCount(), sizeof frame + next.size());
        EXPECT_EQ(d.replyAvailable(), 0u);
    }
    hostpeer::StreamDecoder huge;
    // The smallest length over the limit, in a frame built the normal way.
    std::vector<unsigned char> f = hostpeer::replyFrame(hostpeer::kMaxReply + 1, 0);
    huge.feed(f.data(), f.size());
    EXPECT_TRUE(huge.failed());
    EXPECT_EQ(huge.replyAvailable(), 0u);
}

}  // namespace
