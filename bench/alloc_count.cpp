// SPDX-License-Identifier: Apache-2.0
// A small driver for counting the instructions of one allocation that fits
// (under callgrind, see scripts/bench.sh): a million calls of hstAlloc(32)
// on the classic pipe or hppAlloc(16) on the slot pipe, with a flush and a
// sync after each batch that fills the region or the open slot.
#include <cstdio>
#include <cstring>

#include "DruLogger.h"
#include "bench/bench_util.h"
#include "streamclient/stream_client.h"

int main(int argc, char** argv) {
    const bool slot = argc > 1 && std::strcmp(argv[1], "slot") == 0;
    const int calls = 1000000;
    const int batch = slot ? 255 : 4096;
    bench::prepareDevice(slot);
    streamclient::Client client;
    if (!client.connect(slot)) {
        std::fprintf(stderr, "dru_alloc_count: connection set-up failed\n");
        return 1;
    }
    Hst* h = client.hst();
    for (int i = 0; i < calls; ++i) {
        unsigned char* p = slot ? hppAlloc(h, 16) : hstAlloc(h, 32);
        asm volatile("" : : "r"(p) : "memory");
        if ((i + 1) % batch == 0) {
            hstFlush(h);
            hstSync(h);
        }
    }
    std::printf("%d calls of %s\n", calls, slot ? "hppAlloc(16)" : "hstAlloc(32)");
    return 0;
}
