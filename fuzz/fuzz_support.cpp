// SPDX-License-Identifier: Apache-2.0
// The fuzz targets' case set-up, stream bytes and ring choice.
#include "fuzz/fuzz_support.h"

#include "hostsim/hostsim.h"
#include "lib/wire/ring_wire.h"

// The targets script the device call by call: their host runs in this
// process, where the guarded records and the host's view reach it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hostsim::setHostMode(hostsim::HostMode::InProcess);
    return 0;
}

namespace fuzz {

void beginCase(Input& in) {
    hostsim::reset();
    _DruTracingConfig = in.u8() & 1;
}

// Left out of the coverage: the loop is the harness's own, and instrumented
// it took most of each run.
__attribute__((no_sanitize("coverage"))) void fillStream(unsigned char* dst, size_t at, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const size_t k = at + i;
        dst[i] = static_cast<unsigned char>(k * 131 + (k >> 9));
    }
}

HppHeader* Rig::openSlot(Input& in) {
    constexpr uint32_t kSlotCounts[] = {1022, 2, 3, 5, 8};
    return openSlot(kSlotCounts[in.below(sizeof kSlotCounts / sizeof kSlotCounts[0])]);
}

}  // namespace fuzz
