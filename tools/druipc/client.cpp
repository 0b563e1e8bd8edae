#include "tools/druipc/client.h"

#include <chrono>
#include <cstring>

#include "hostsim/hostsim.h"
#include "hostpeer/framing.h"

namespace druipc {
namespace {

constexpr GLenum kGlFloat = 0x1406;
// Preset region size for a channel class other than 2 or 3.
constexpr int kPresetMapSize = 0x40000;

uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

void putHeader(unsigned char* p, uint32_t op, uint32_t size) {
    hostsim::putLe32(p, op);
    hostsim::putLe32(p + 4, size);
}

}  // namespace

Pools::Pools() : bytes(kTextureMax + 4096), vertices(size_t(kVertices) * kVertexStride) {
    uint64_t s = 1;
    for (auto& b : bytes)
        b = static_cast<unsigned char>(splitmix(s));
    for (auto& b : vertices)
        b = static_cast<unsigned char>(splitmix(s));
}

Client::~Client() {
    if (!hst_)
        return;
    hstDestroy(hst_);
    delete hst_;
}

bool Client::fail(const std::string& what) {
    if (problem_.empty())
        problem_ = what;
    return false;
}

uint32_t Client::random(uint32_t lo, uint32_t hi) {
    return lo + uint32_t(splitmix(rng_) % (uint64_t(hi) - lo + 1));
}

bool Client::connect(bool wantSlotPipe) {
    hst_ = new Hst();
    hst_->mapSize = kPresetMapSize;
    if (hstInit(hst_) != 0)
        return fail("the device did not open");
    if (hstInitClient(hst_) != 0)
        return fail("connection set-up failed");
    if (bool(hst_->hppEnabled) != wantSlotPipe)
        return fail(wantSlotPipe ? "the slot pipe was not chosen" : "the slot pipe was chosen");
    sum_ = hostsim::kChecksumInit;
    return true;
}

void Client::count(const unsigned char* p, uint32_t n) {
    sum_ = hostsim::checksumUpdate(sum_, p, n);
    bytes_ += n;
    progress_.store(bytes_ + replyBytes_, std::memory_order_relaxed);
}

unsigned char* Client::alloc(uint32_t size) {
    unsigned char* p = hstAlloc(hst_, int(size));
    if (!p)
        fail("hstAlloc gave no space");
    return p;
}

bool Client::sendData(uint32_t size) {
    unsigned char* p = alloc(size);
    if (!p)
        return false;
    uint32_t payload = size - hostsim::kFrameHeader;
    putHeader(p, hostsim::kOpData, size);
    std::memcpy(p + hostsim::kFrameHeader, &pools_.bytes[random(0, 4095)], payload);
    count(p, size);
    ++commands_;
    return true;
}

bool Client::sendVertices(int components, unsigned stride, uint32_t vertices) {
    uint32_t total = 4u * uint32_t(components) * vertices;
    unsigned char* p = alloc(hostsim::kFrameHeader);
    if (!p)
        return false;
    putHeader(p, hostsim::kOpData, hostsim::kFrameHeader + total);
    count(p, hostsim::kFrameHeader);
    glUtilsWritePackPointerData(hst_, pools_.vertices.data(), components, kGlFloat, stride, total);
    // The same packing into our own buffer gives the bytes to count.
    packed_.resize(total);
    glUtilsPackPointerData(packed_.data(), pools_.vertices.data(), components, kGlFloat, stride,
                           total);
    count(packed_.data(), total);
    ++commands_;
    return true;
}

bool Client::roundTrip(uint32_t size, uint32_t reply) {
    auto t0 = std::chrono::steady_clock::now();
    if (size > hostsim::kReplyFrameSize && !sendData(size - hostsim::kReplyFrameSize))
        return false;
    unsigned char* p = alloc(hostsim::kReplyFrameSize);
    if (!p)
        return false;
    uint32_t seed = ++seed_;
    putHeader(p, hostsim::kOpReply, hostsim::kReplyFrameSize);
    hostsim::putLe32(p + 8, reply);
    hostsim::putLe32(p + 12, seed);
    count(p, hostsim::kReplyFrameSize);
    ++commands_;
    unsigned char* got = nullptr;
    if (hstRecv(hst_, int(reply), &got) != 0 || !got)
        return fail("hstRecv failed");
    auto t1 = std::chrono::steady_clock::now();
    rtNs_.push_back(uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    for (uint32_t i = 0; i < reply; ++i)
        if (got[i] != hostsim::replyByte(seed, i))
            return fail("reply byte " + std::to_string(i) + " differs");
    replyBytes_ += reply;
    progress_.store(bytes_ + replyBytes_, std::memory_order_relaxed);
    return true;
}

bool Client::flush() {
    return hstFlush(hst_) == 0 || fail("hstFlush failed");
}

bool Client::sync() {
    return hstSync(hst_) == 0 || fail("hstSync failed");
}

bool Client::finish() {
    if (!sync() || !roundTrip(hostsim::kReplyFrameSize, 4))
        return false;
    std::shared_ptr<hostsim::Connection> peer = hostsim::connection(hst_->fd);
    if (!peer)
        return fail("the device lost the connection");
    if (peer->decodeFailed())
        return fail("the host peer lost the framing");
    if (peer->byteCount() != bytes_)
        return fail("the host peer counted " + std::to_string(peer->byteCount()) + " bytes, " +
                    std::to_string(bytes_) + " were sent");
    if (peer->checksum() != sum_)
        return fail("the host peer's checksum differs");
    return true;
}

}  // namespace druipc
