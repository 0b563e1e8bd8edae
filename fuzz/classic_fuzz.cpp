// SPDX-License-Identifier: Apache-2.0
// The classic pipe against a device whose SEND and RECV answers come from
// the input: counts inside and outside the bounds of each request, and
// failures. Requests and reads of fuzzed sizes, in any order. When no answer
// ended the connection, the host must have taken exactly the staged stream
// and every reply byte must have been handed out once, in order.
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hostsim/hostsim.h"

namespace {

using hostsim::Op;

struct Run {
    fuzz::Rig rig;
    int mapSize = 0;
    uint32_t seed = 0;
    std::vector<unsigned char> sent;  // the stream handed to the library
    uint64_t replyQueued = 0;         // reply bytes given to the host
    uint64_t replyTaken = 0;          // reply bytes handed out
    std::vector<unsigned char> scratch;
    std::unique_ptr<unsigned char[]> dst;  // exactly one read long
};

int fuzzSize(fuzz::Input& in, int mapSize) {
    const uint16_t s = in.u16();
    if (s == 0xFFFF) return -1 - in.u8();
    return static_cast<int>(s % static_cast<uint32_t>(3 * mapSize + 1));
}

// Appends n stream bytes at p and to the model.
void fill(Run& r, unsigned char* p, int n) {
    if (n <= 0) return;
    fuzz::fillStream(p, r.sent.size(), static_cast<size_t>(n));
    r.sent.insert(r.sent.end(), p, p + n);
}

// Keeps the host's reply stream ahead of any receive of len bytes: one
// receive takes at most len bytes plus one region-load of surplus.
void topUpReplies(Run& r, int len) {
    const uint64_t want = r.replyTaken + static_cast<uint64_t>(len) + uint64_t{2} * r.mapSize;
    if (r.replyQueued >= want) return;
    const size_t n = static_cast<size_t>(want - r.replyQueued);
    r.scratch.resize(n);
    hostpeer::fillReply(r.seed, static_cast<uint32_t>(r.replyQueued), r.scratch.data(), n);
    hostsim::scriptReply(r.rig.fd, r.scratch.data(), n);
    r.replyQueued = want;
}

void checkReply(Run& r, const unsigned char* p, int len) {
    for (int i = 0; i < len; ++i) {
        const uint8_t want = hostpeer::replyByte(r.seed, static_cast<uint32_t>(r.replyTaken + i));
        if (p[i] != want) abort();  // a reply byte lost or reordered
    }
    r.replyTaken += static_cast<uint64_t>(len);
}

void armAnswer(fuzz::Input& in, int mapSize) {
    const int value = static_cast<int>(in.below(static_cast<uint32_t>(mapSize) + 2)) -
                      (in.u8() == 0xFF ? 0x10000 : 0);
    switch (in.below(4)) {
        case 0:
            hostsim::pushSendCount(value);
            break;
        case 1:
            hostsim::pushRecvCount(value);
            break;
        case 2:
            hostsim::failCall(Op::Send, 1 + static_cast<int>(in.below(3)), EIO);
            break;
        default:
            hostsim::failCall(Op::Recv, 1 + static_cast<int>(in.below(3)), EINTR);
            break;
    }
}

// Reply bytes left in the region sit where the next request is staged:
// clients read them before they stage, and so does this one.
void readRegionRest(Run& r) {
    Hst* hst = r.rig.hst;
    const int rest = hst->readAvail - hst->readPos;
    if (rest <= 0 || hst->recvBufLen > hst->recvBufPos) return;
    unsigned char* p = nullptr;
    hstRecv(hst, rest, &p);
    checkReply(r, p, rest);
}

void step(Run& r, fuzz::Input& in) {
    Hst* hst = r.rig.hst;
    const uint32_t op = in.below(9);
    if (op <= 2) readRegionRest(r);
    switch (op) {
        case 0: {
            const int n = fuzzSize(in, r.mapSize);
            if (unsigned char* p = hstAlloc(hst, n)) fill(r, p, n);
            break;
        }
        case 1:
        case 2: {
            const int n = fuzzSize(in, r.mapSize);
            r.scratch.resize(n > 0 ? static_cast<size_t>(n) : 0);
            const size_t at = r.sent.size();
            fuzz::fillStream(r.scratch.data(), at, r.scratch.size());
            const int ret = in.u8() & 1 ? hstWriteAllDirect(hst, r.scratch.data(), n)
                                        : hstAllocCopy(hst, r.scratch.data(), n);
            if (ret == 0) r.sent.insert(r.sent.end(), r.scratch.begin(), r.scratch.end());
            break;
        }
        case 3:
            hstFlush(hst);
            break;
        case 4: {
            const int len = fuzzSize(in, r.mapSize);
            topUpReplies(r, len);
            unsigned char* p = nullptr;
            hstRecv(hst, len, &p);
            if (len > 0) checkReply(r, p, len);
            break;
        }
        case 5: {
            const int len = fuzzSize(in, r.mapSize);
            topUpReplies(r, len);
            r.dst.reset(new unsigned char[len > 0 ? len : 1]);
            hstRecvCopy(hst, r.dst.get(), len);
            if (len > 0) checkReply(r, r.dst.get(), len);
            break;
        }
        case 6:
            armAnswer(in, r.mapSize);
            break;
        case 7:
            // Untaken reassembled bytes are dropped from the reply stream.
            if (hst->recvBufLen > hst->recvBufPos)
                r.replyTaken += hst->recvBufLen - hst->recvBufPos;
            hstFreeRecvBuf(hst);
            break;
        default:
            // An unsent overflow block is dropped from the stream.
            if (hst->sendLen > 0) r.sent.resize(r.sent.size() - hst->sendLen);
            hstFreeSendBuf(hst);
            hstSync(hst);
            break;
    }
}

// The bytes the host took, in order, must be the stream handed over.
void checkSent(const Run& r) {
    std::vector<unsigned char> taken;
    for (const auto& s : hostsim::sends())
        if (s.fd == r.rig.fd) taken.insert(taken.end(), s.bytes.begin(), s.bytes.end());
    if (taken != r.sent) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::beginCase(in);
    Run r;
    r.mapSize = 4096 * static_cast<int>(1 + in.below(3));
    r.seed = in.u8();
    r.rig.openClassic(r.mapSize);
    const bool healthy = fuzz::runGuarded(r.rig.hst, [&] {
        for (int ops = 0; ops < 64 && !in.empty(); ++ops)
            step(r, in);
        hstFlush(r.rig.hst);
    });
    if (healthy) checkSent(r);
    r.rig.close();
    _DruTracingConfig = 0;
    return 0;
}
