// SPDX-License-Identifier: Apache-2.0
#include "tools/druipc/png_file.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "tools/glstream/glstream.h"

namespace druipc {
namespace {

using Bytes = std::vector<unsigned char>;

// Shifts of 24, 16, 8 and 0 put the highest byte first, so a width of 640 (0x280) becomes 00 00 02
// 80.
void be32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A chunk: length, type, data, the CRC-32 of type and data.
void chunk(Bytes& out, const char* type, const Bytes& data) {
    be32(out, uint32_t(data.size()));
    // Taken after the length is written, so that the CRC below leaves the length out.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    be32(out, glstream::crc32(0, &out[start], out.size() - start));
}

// The rows, top first, each after filter byte 0, as a zlib stream of
// stored blocks.
Bytes imageData(uint32_t width, uint32_t height, const unsigned char* rgb) {
    Bytes raw;
    const size_t row = size_t{width} * 3;
    raw.reserve((row + 1) * height);
    // Walks from the last row in memory to the first, which turns GL's bottom-up rows into PNG's
    // top-down ones.
    for (uint32_t y = height; y-- > 0;) {
        raw.push_back(0);
        raw.insert(raw.end(), rgb + y * row, rgb + (y + 1) * row);
    }
    Bytes z = {0x78, 0x01};
    uint32_t a = 1, b = 0;  // Adler-32
    // Reducing at each byte keeps both sums below 65521, so each fits its 16-bit half of the
    // checksum.
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    constexpr size_t kBlock = 65535;
    // A stored block's length field has 16 bits: 100000 raw bytes make a block of 65535 flagged 0,
    // then a last one of 34465 flagged 1. The at == 0 test gives empty input its one final block.
    for (size_t at = 0; at == 0 || at < raw.size(); at += kBlock) {
        const size_t n = std::min(kBlock, raw.size() - at);
        z.push_back(at + n == raw.size() ? 1 : 0);
        z.push_back(static_cast<unsigned char>(n));
        z.push_back(static_cast<unsigned char>(n >> 8));
        // Deflate wants the length repeated as its ones' complement, low byte first like the
        // length itself.
        z.push_back(static_cast<unsigned char>(~n));
        z.push_back(static_cast<unsigned char>(~n >> 8));
        z.insert(z.end(), raw.begin() + std::ptrdiff_t(at), raw.begin() + std::ptrdiff_t(at + n));
    }
    be32(z, (b << 16) | a);
    return z;
}

}  // namespace

bool writePng(const std::string& path, uint32_t width, uint32_t height, const unsigned char* rgb) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    be32(header, width);
    be32(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", imageData(width, height, rgb));
    chunk(out, "IEND", {});
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // Closing comes first so that the file is closed after a short write too, and an error in
    // flushing buffered bytes still counts as failure.
    return std::fclose(f) == 0 && written;
}

}  // namespace druipc
