// SPDX-License-Identifier: Apache-2.0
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
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DruLogger.h"
#include "hostpeer/framing.h"
#include "streamclient/stream_client.h"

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

// The shared stream client through the copying calls: hstAllocCopy for
// every frame, hstRecvCopy for replies in up to three calls.
class Client : public streamclient::Client {
public:
    Client() : rng_(7) {}

    bool run() {
        const int region = hst()->mapSize;
        while (bytes() < kStreamBytes && ok()) {
            const int pick = pickIn(0, 9);
            if (pick < 5) {
                const std::vector<unsigned char> p = payload(size(region));
                frame(hostpeer::kOpData, p.data(), uint32_t(p.size()));
            } else if (pick < 8) {
                const std::vector<unsigned char> p =
                    payload(pickIn(0, 3) == 0 ? size(region) : pickIn(0, 5000));
                echo(p.data(), uint32_t(p.size()));
            } else {
                const uint32_t n = pickIn(0, 3) == 0 ? pickIn(0, 3 * region) : pickIn(0, 2000);
                askReply(n, static_cast<uint32_t>(rng_()));
            }
        }
        return ok() && checkStats();
    }

private:
    streamclient::Piece nextPiece(size_t left) override {
        return {left, streamclient::Route::AllocCopy};
    }
    uint32_t nextRead(uint32_t got, uint32_t len) override {
        return got == 0 && len > 2 ? len / 3 + 1 : len - got;
    }
    bool copiesReplies() const override { return true; }

    int pickIn(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // 1 byte to three times the region, mostly small.
    int size(int region) {
        const int pick = pickIn(0, 19);
        return pick < 14   ? pickIn(1, 4000)
               : pick < 19 ? pickIn(4000, region)
                           : pickIn(region, 3 * region);
    }

    std::vector<unsigned char> payload(int n) {
        std::vector<unsigned char> p(n);
        for (auto& b : p)
            b = static_cast<unsigned char>(rng_());
        return p;
    }

    std::mt19937 rng_;
};

bool sameAsStored(const char* path, uint64_t sum) {
    FILE* f = fopen(path, "r");
    if (!f) return false;
    char text[32] = {};
    const bool read = fgets(text, sizeof text, f) != nullptr;
    fclose(f);
    char* end = nullptr;
    const uint64_t stored = strtoull(text, &end, 16);
    return read && end != text && stored == sum;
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
    Client client;
    if (!client.connect(strcmp(argv[1], "slot") == 0) || !client.run())
        return fail(client.problem().c_str());
    const bool kept = strcmp(argv[3], "write") == 0 ? store(argv[2], client.checksum())
                                                    : sameAsStored(argv[2], client.checksum());
    if (!kept) return fail("the stream's checksum differs between the pipes");
    printf("%s pipe: %" PRIu64 " bytes, checksum %016" PRIx64 ", every reply intact\n", argv[1],
           client.bytes(), client.checksum());
    return 0;
}
