// A client as an encoder library would be one: only the public header, no
// link to the host simulator, which is preloaded under it. It streams mixed
// framed requests and checks every reply byte, then asks the host for its
// byte count and checksum (the stats frame) and compares them with its own.
//
//   preload_stream slot|classic <file> write|compare
//
// The first word is the pipe the connection must get; "write" stores the
// stream's checksum in <file>, "compare" checks it against the one there, so
// that both pipes are shown to carry the same stream.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DruLogger.h"
#include "hostpeer/framing.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kStreamBytes = 64u << 20;
#else
constexpr uint64_t kStreamBytes = 400u << 20;
#endif

int fail(const char* what) {
    fprintf(stderr, "preload_stream: %s\n", what);
    return 1;
}

class Client {
public:
    Client(Hst* hst) : hst_(hst), rng_(7) {}

    bool run() {
        const int region = hst_->mapSize;
        while (bytes_ < kStreamBytes && ok_) {
            const int pick = pickIn(0, 9);
            if (pick < 5)
                data(size(region));
            else if (pick < 8)
                echo(pickIn(0, 3) == 0 ? size(region) : pickIn(0, 5000));
            else
                reply(pickIn(0, 3) == 0 ? pickIn(0, 3 * region) : pickIn(0, 2000));
        }
        return ok_ && checkStats();
    }

    uint64_t checksum() const { return sum_; }
    uint64_t bytes() const { return bytes_; }

private:
    int pickIn(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // 1 byte to three times the region, mostly small.
    int size(int region) {
        const int pick = pickIn(0, 19);
        return pick < 14   ? pickIn(1, 4000)
               : pick < 19 ? pickIn(4000, region)
                           : pickIn(region, 3 * region);
    }

    void put(const unsigned char* src, size_t n) {
        if (n == 0) return;
        if (hstAllocCopy(hst_, src, static_cast<int>(n)) != 0) ok_ = false;
        bytes_ += n;
        sum_ = hostsim::checksumUpdate(sum_, src, n);
    }

    void frame(uint32_t op, const unsigned char* payload, uint32_t len) {
        unsigned char head[hostsim::kFrameHeader];
        hostsim::putFrameHeader(head, op, len);
        put(head, sizeof head);
        put(payload, len);
    }

    std::vector<unsigned char> payload(int n) {
        std::vector<unsigned char> p(n);
        for (auto& b : p)
            b = static_cast<unsigned char>(rng_());
        return p;
    }

    void data(int n) {
        const std::vector<unsigned char> p = payload(n);
        frame(hostsim::kOpData, p.data(), n);
    }

    // Reads len reply bytes in up to three calls.
    std::vector<unsigned char> read(uint32_t len) {
        std::vector<unsigned char> got(len);
        uint32_t at = 0;
        while (at < len && ok_) {
            const uint32_t n = at == 0 && len > 2 ? len / 3 + 1 : len - at;
            if (hstRecvCopy(hst_, got.data() + at, static_cast<int>(n)) != 0) ok_ = false;
            at += n;
        }
        return got;
    }

    void echo(int n) {
        const std::vector<unsigned char> p = payload(n);
        frame(hostsim::kOpEcho, p.data(), n);
        if (read(n) != p) ok_ = !fail("echo differs");
    }

    void reply(int n) {
        unsigned char args[8];
        const uint32_t seed = static_cast<uint32_t>(rng_());
        hostsim::putLe32(args, n);
        hostsim::putLe32(args + 4, seed);
        frame(hostsim::kOpReply, args, sizeof args);
        const std::vector<unsigned char> got = read(n);
        for (int i = 0; i < n && ok_; ++i)
            if (got[i] != hostsim::replyByte(seed, i)) ok_ = !fail("reply differs");
    }

    bool checkStats() {
        frame(hostsim::kOpStats, nullptr, 0);
        const std::vector<unsigned char> s = read(hostsim::kStatsReplySize);
        const uint64_t count = hostsim::getLe32(&s[0]) | uint64_t(hostsim::getLe32(&s[4])) << 32;
        const uint64_t sum = hostsim::getLe32(&s[8]) | uint64_t(hostsim::getLe32(&s[12])) << 32;
        if (count != bytes_ || sum != sum_) return !fail("host's count or checksum differs");
        return ok_;
    }

    Hst* hst_;
    std::mt19937 rng_;
    uint64_t bytes_ = 0;
    uint64_t sum_ = hostsim::kChecksumInit;
    bool ok_ = true;
};

bool sameAsStored(const char* path, uint64_t sum) {
    FILE* f = fopen(path, "r");
    if (!f) return false;
    uint64_t stored = 0;
    const bool read = fscanf(f, "%" SCNx64, &stored) == 1;
    fclose(f);
    return read && stored == sum;
}

bool store(const char* path, uint64_t sum) {
    FILE* f = fopen(path, "w");
    if (!f) return false;
    fprintf(f, "%" PRIx64 "\n", sum);
    return fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: preload_stream slot|classic <file> write|compare");
    const bool slot = strcmp(argv[1], "slot") == 0;
    Hst* hst = new Hst();
    hst->mapSize = 0x40000;
    if (hstInit(hst) != 0 || hstInitClient(hst) != 0) return fail("no connection");
    if (hst->hppEnabled != (slot ? 1 : 0)) return fail("the connection is on the other pipe");
    Client client(hst);
    if (!client.run()) return 1;
    hstDestroy(hst);
    delete hst;
    const bool kept = strcmp(argv[3], "write") == 0 ? store(argv[2], client.checksum())
                                                    : sameAsStored(argv[2], client.checksum());
    if (!kept) return fail("the stream's checksum differs between the pipes");
    printf("%s pipe: %" PRIu64 " bytes, checksum %016" PRIx64 ", every reply intact\n", argv[1],
           client.bytes(), client.checksum());
    return 0;
}
