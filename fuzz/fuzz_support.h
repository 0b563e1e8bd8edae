// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the fuzz targets: the library's fatal end caught as an
// outcome and records with inaccessible pages on both sides of the region
// (both the test kit's), a reader of the fuzz input.
#ifndef FUZZ_FUZZ_SUPPORT_H
#define FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>

#include "DruLogger.h"
#include "tests/kit/record.h"

namespace fuzz {

using kit::runGuarded;

// Consumes the fuzz input front to back; past its end every read gives 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
    // A value in [0, n), n > 0.
    uint32_t below(uint32_t n) { return u32() % n; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A fresh device for each case; the tracing level from the input's first
// byte, so that the trace lines' formatting is fuzzed too.
void beginCase(Input& in);

// Writes the command stream's bytes at positions at to at + n - 1 to dst, so
// that a target can compare what the host took with what it handed over.
void fillStream(unsigned char* dst, size_t at, size_t n);

// A guarded record whose slot ring the input picks.
class Rig : public kit::GuardedRecord {
public:
    using kit::GuardedRecord::openSlot;
    // Slot pipe on a ring of the full 1022 slots or of a few (where the
    // wrap cases come quickly), chosen by the input; the header laid out as
    // the host leaves it, and returned.
    HppHeader* openSlot(Input& in);
};

}  // namespace fuzz

#endif
