// SPDX-License-Identifier: Apache-2.0
// The GL helpers with fuzzed enums, counts, strides, totals and shader
// source arrays. Every destination and source is a heap buffer exactly as
// long as the callers' contract makes it, so a byte written past the total
// (or read past the source) is a sanitizer report; the packer that appends
// to a connection must stage the same bytes as the one into a buffer.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hostsim/hostsim.h"

namespace {

constexpr GLenum kTypes[] = {0x1400, 0x1401, 0x1402, 0x1403, 0x1404, 0x1405, 0x1406,
                             0x140B, 0x140C, 0x8368, 0x8D9F, 0x8B52, 0x8B5C, 0x8D61};
constexpr uint64_t kMaxSource = 1 << 20;  // larger sources are skipped, not packed

GLenum fuzzType(fuzz::Input& in) {
    const uint8_t b = in.u8();
    return b < 224 ? kTypes[b % (sizeof kTypes / sizeof kTypes[0])] : in.u32();
}

int fuzzCount(fuzz::Input& in) {
    const uint8_t b = in.u8();
    return b < 240 ? 1 + b % 4 : static_cast<int>(b) - 245;  // -5 .. 10
}

// Bytes of the source that packing total bytes reads, from the contract:
// whole elements at every stride step, the last cut to what the total
// leaves; a tight source is read as one piece.
uint64_t sourceLength(int count, GLenum type, unsigned stride, unsigned total) {
    uint32_t elem = static_cast<uint32_t>(glSizeof(type)) * static_cast<uint32_t>(count);
    if (type == 0x8368 || type == 0x8D9F) elem /= 4;
    const uint32_t step = stride ? stride : elem;
    if (step == elem) return total;
    if (elem == 0 || total == 0) return 0;
    // With a stride below the element size the last whole element may reach
    // further than the cut one behind it.
    const uint64_t elements = (uint64_t(total) + elem - 1) / elem;
    const uint64_t last = (elements - 1) * step + (total - (elements - 1) * elem);
    const uint64_t lastWhole = elements >= 2 ? (elements - 2) * step + elem : 0;
    return last > lastWhole ? last : lastWhole;
}

void packPointers(fuzz::Input& in) {
    const int count = fuzzCount(in);
    const GLenum type = fuzzType(in);
    const unsigned stride = in.u8() < 64 ? 0 : in.below(512);
    const unsigned total = in.below(8192);
    const uint64_t srcLen = sourceLength(count, type, stride, total);
    if (srcLen > kMaxSource) return;
    std::unique_ptr<unsigned char[]> src(new unsigned char[srcLen ? srcLen : 1]);
    for (uint64_t i = 0; i < srcLen; ++i)
        src[i] = static_cast<unsigned char>(i * 29 + 3);
    std::unique_ptr<unsigned char[]> dst(new unsigned char[total ? total : 1]);
    glUtilsPackPointerData(dst.get(), src.get(), count, type, stride, total);
    if (in.u8() & 1) return;

    // The same through a connection: the host must take exactly the packed
    // bytes (none when an empty element leaves nothing to gather).
    const uint64_t written = sourceLength(count, type, stride, total) == 0 && stride ? 0 : total;
    hostsim::reset();
    fuzz::Rig rig;
    rig.openClassic(4096);
    glUtilsWritePackPointerData(rig.hst, src.get(), count, type, stride, total);
    hstFlush(rig.hst);
    std::vector<unsigned char> staged;
    for (const auto& s : hostsim::sends())
        staged.insert(staged.end(), s.bytes.begin(), s.bytes.end());
    if (staged.size() != written) abort();
    if (written && memcmp(staged.data(), dst.get(), staged.size()) != 0) abort();
}

void packStrings(fuzz::Input& in) {
    const int count = static_cast<int>(in.below(10)) - 1;
    const int n = count > 0 ? count : 0;
    std::vector<std::unique_ptr<char[]>> owned(static_cast<size_t>(n));
    std::vector<const char*> strings(static_cast<size_t>(n), nullptr);
    std::vector<int> lengths(static_cast<size_t>(n), -1);
    const bool withLengths = in.u8() & 1;
    for (int i = 0; i < n; ++i) {
        const uint8_t kind = in.u8();
        const size_t len = in.below(64);
        if (kind % 5 != 0) {
            owned[i].reset(new char[len + 1]);
            for (size_t j = 0; j < len; ++j)
                owned[i][j] = static_cast<char>('a' + in.below(26));
            owned[i][len] = '\0';
            strings[i] = owned[i].get();
        }
        // A counted length may run past the NUL; the sum stays an int.
        lengths[i] = kind & 0x80 ? -1 : static_cast<int>(in.below(80));
    }
    const int* lens = withLengths ? lengths.data() : nullptr;
    const char* const* strs = n ? strings.data() : nullptr;
    const int total = glUtilsCalcShaderSourceLen(strs, lens, count);
    if (total < 0) abort();
    std::unique_ptr<char[]> dst(new char[static_cast<size_t>(total) + 1]);
    glUtilsPackStrings(dst.get(), strs, lens, count);
    if (strlen(dst.get()) > static_cast<size_t>(total)) abort();
}

void lookups(fuzz::Input& in) {
    const GLenum a = in.u32();
    const GLenum b = in.u32();
    glUtilsParamSize(a);
    glUtilsPixelBitSize(a, b);
    glSizeof(a);
    if (glUtilsColorAttachmentIndex(glUtilsColorAttachmentName(a)) != (a < 16 ? int(a) : -1))
        abort();
    glUtilsIndirectStructSize(a);
    // A name, when there is one, must be a terminated string.
    if (const char* name = DruUtilsEnumToStr(a)) {
        if (strlen(name) == 0) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    hostsim::reset();
    for (int ops = 0; ops < 16 && !in.empty(); ++ops) {
        switch (in.below(3)) {
            case 0:
                packPointers(in);
                break;
            case 1:
                packStrings(in);
                break;
            default:
                lookups(in);
                break;
        }
    }
    return 0;
}
