// SPDX-License-Identifier: Apache-2.0
// The stream file: a recorded GL ES application's command stream as an
// encoder lays it out, with its flush, sync and frame points and the size
// of every reply, so that it can be played through the transport without
// the application, its GL or its window system. tools/glstream/trace2stream.py
// writes it from an apitrace recording; loadStream reads and checks it.
//
// Everything is little-endian; every field is a u32 unless said otherwise,
// and every section starts on a 4-byte boundary.
//
//   Header (32 bytes)
//     0  magic    8 bytes "DRUGLS1\n"
//     8  version  3 (1: no section records, 2: no rendering records; both
//                 read and played all the same, but not rendered)
//     12 names    number of entries in the name table
//     16 blobs    number of entries in the blob table
//     20 records  number of records
//     24 frames   number of frame records among them
//     28 crc      CRC-32 (the IEEE polynomial, as zlib's crc32) of every
//                 byte after the header
//   Name table: `names` entries {u32 length, bytes, zero padding to 4};
//     opcode i is the GL function names[i].
//   Blob table: `blobs` entries {u32 length, bytes, zero padding to 4}: the
//     pointer data of the calls, each distinct content once.
//   Records: `records` records, each led by a u32 kind.
//     kind 1, command: u32 opcode, u32 size, u32 reply, u32 call,
//       u32 argc, u32 pieces, then argc u32 scalar arguments (floats as
//       their IEEE bits), then `pieces` pieces of six u32:
//         blob, offset, components, type, stride, total
//       A piece with components 0 is `total` bytes of the blob from offset.
//       Otherwise it is a client array: elements of `components` values of
//       GL type `type`, `stride` bytes apart (0: tight) from the blob's
//       offset, packed tight as glUtilsPackPointerData does, `total` bytes.
//       On the wire the command is: opcode, size, the arguments, then the
//       pieces' bytes in order; size = 8 + 4 * argc + the pieces' totals.
//       Version 3: the arguments are the words glapi.py lays out for the
//       command, and each piece goes padded with zero bytes to a multiple
//       of 4, which size counts.
//       reply is the number of bytes the host answers (0: no round trip);
//       call is the call's number in the recording, for messages.
//     kind 2, flush (glFlush): the commands go to the host.
//     kind 3, sync (glFinish): the host has taken every command.
//     kind 4, frame: the application's frame ends (eglSwapBuffers, or the
//       glFinish or glReadPixels that ends a frame of an application that
//       does not swap). Version 3: u32 call, surface, width, height, digest:
//       the surface shown, its size then, and the CRC-32 (crc32 below) of
//       its pixels as apitrace's own replay of the recording drew them, RGB
//       bytes (alpha dropped), the bottom row first as glReadPixels gives
//       them.
//     kind 5, section (version 2): a program, or a scene of one, starts
//       here; u32 length, its label's bytes, zero padding to 4.
//   Version 3 adds what a host needs to render the stream; contexts and
//   surfaces are numbered from 1 in the order the recording made them:
//     kind 6, context: u32 context, share (0: none, or the context whose
//       objects it shares), major, minor (its GL ES version), n, then n u32:
//       the EGL config attributes the program chose it by, as pairs.
//     kind 7, current: u32 context, draw surface, read surface (0: none).
//     kind 8, surface: u32 surface, width, height: its size from here on.
//     kind 9, context end: u32 context.
//     kind 10, answer: u32 offset, unit, stride, blob: bytes of the reply
//       of the command before it (or before its other answers) that the
//       host's GL must give as the recording's did (errors, statuses,
//       pixels read back): the blob's bytes, `unit` at a time, at offset,
//       offset + stride, ...
#ifndef TOOLS_GLSTREAM_GLSTREAM_H
#define TOOLS_GLSTREAM_GLSTREAM_H

#include <cstdint>
#include <string>
#include <vector>

namespace glstream {

constexpr char kMagic[8] = {'D', 'R', 'U', 'G', 'L', 'S', '1', '\n'};
constexpr uint32_t kVersion = 3;
constexpr uint32_t kRenderVersion = 3;  // the first a host can render
constexpr uint32_t kHeaderSize = 32;
// Bounds that no real call comes near; a larger value is a corrupt file.
constexpr uint32_t kMaxCommand = 64u << 20;
constexpr uint32_t kMaxReply = 64u << 20;
constexpr uint32_t kMaxArgs = 64;
constexpr uint32_t kMaxPieces = 16;
constexpr uint32_t kMaxName = 255;
// Contexts, surfaces and surface sides beyond these are a corrupt file.
constexpr uint32_t kMaxContexts = 4096;
constexpr uint32_t kMaxSurfaces = 4096;
constexpr uint32_t kMaxSide = 16384;
// The largest file the reader takes: far above any stored recording, and
// small enough to hold in memory at 32 bits.
constexpr uint64_t kMaxFile = 256u << 20;

enum class Kind : uint32_t {
    Command = 1,
    Flush = 2,
    Sync = 3,
    Frame = 4,
    Section = 5,
    Context = 6,
    Current = 7,
    Surface = 8,
    ContextEnd = 9,
    Answer = 10,
};

struct Piece {
    uint32_t blob, offset, components, type, stride, total;
};

// A version 3 frame's values, in Stream::args from its firstArg.
struct FrameRef {
    uint32_t call, surface, width, height, digest;
};

struct Record {
    Kind kind;
    uint32_t opcode = 0, size = 0, reply = 0, call = 0;  // a section's label is `opcode`
    uint32_t name = 0;                                   // a command's, in Stream::names
    // Into Stream::args: a command's arguments; the values of version 3's
    // other records, in their order above (a context's attributes after n).
    uint32_t firstArg = 0, argc = 0;
    uint32_t firstPiece = 0, pieces = 0;  // into Stream::pieces
};

struct Stream {
    std::vector<std::string> names;
    // Version 3: the names' opcodes, sorted, and the name of each.
    std::vector<uint32_t> opcodes, nameAt;
    std::vector<std::vector<unsigned char>> blobs;
    std::vector<Record> records;
    std::vector<uint32_t> args;
    std::vector<Piece> pieces;
    std::vector<std::string> labels;  // the sections', in order
    uint32_t version = 0;
    uint32_t frames = 0;
    uint32_t commands = 0;
    uint64_t commandBytes = 0;  // the commands' sizes added up
    uint32_t roundTrips = 0;
    uint32_t answers = 0;
    // A version 3 frame record's values.
    FrameRef frameOf(const Record& r) const {
        const uint32_t* v = &args[r.firstArg];
        return {v[0], v[1], v[2], v[3], v[4]};
    }
};

// Reads and checks the whole file before anything is played: a regular
// file of at most kMaxFile bytes. On failure returns false with one line in
// `error` naming the file and the offset (or the record's call) where it
// went wrong.
bool loadStream(const std::string& path, Stream& out, std::string& error);

// The same checks on a file's bytes already in memory; `name` is the file's
// name in messages.
bool parseStream(const std::vector<unsigned char>& bytes, const std::string& name, Stream& out,
                 std::string& error);

// n rounded up to a multiple of 4: a version 3 piece's bytes on the wire.
inline uint64_t padded(uint64_t n) {
    return (n + 3) & ~uint64_t(3);
}

// The bytes of a client-array piece in the blob: from the first element's
// start to the last element's end.
uint64_t pieceSpan(const Piece& p);

// CRC-32 of n bytes, continuing from crc (0 to start).
uint32_t crc32(uint32_t crc, const unsigned char* p, size_t n);

}  // namespace glstream

#endif
