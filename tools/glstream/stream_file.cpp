// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "DruLogger.h"
#include "hostpeer/framing.h"
#include "tools/glstream/glstream.h"

namespace glstream {
namespace {

// The bytes of one array element: three components of 4 bytes make 12. The packed types hold four
// components in one word, so there the product is divided by 4.
uint32_t elementSize(const Piece& p) {
    const uint32_t size = uint32_t(glSizeof(p.type)) * p.components;
    const bool packed = p.type == 0x8368 || p.type == 0x8D9F;  // 2_10_10_10 types
    return packed ? size / 4 : size;
}

// Walks the file's bytes; every read is bounds-checked and the first
// failure keeps its offset.
class Cursor {
public:
    // Holds references to the bytes and the path, not copies, so both must outlive the cursor.
    Cursor(const std::vector<unsigned char>& bytes, const std::string& path)
        : b_(bytes), path_(path) {}

    // On failure neither v nor the position changes.
    bool u32(uint32_t& v, const char* what) {
        if (!need(4, what)) return false;
        v = hostpeer::getLe32(&b_[at_]);
        at_ += 4;
        return true;
    }
    // A length-prefixed entry padded to 4 bytes; `max` bounds its length.
    bool entry(std::vector<unsigned char>& out, uint32_t max, const char* what) {
        uint32_t n;
        // A length that is too large is reported at the length itself, not behind it.
        const size_t start = at_;
        if (!u32(n, what)) return false;
        if (n > max)
            return failAt(start, std::string(what) + " of " + std::to_string(n) + " bytes");
        // Rounds up to a multiple of 4: 5 bytes take 8 in the file.
        const size_t padded = (size_t(n) + 3) & ~size_t(3);
        if (!need(padded, what)) return false;
        // The entry gets its n bytes without the padding, whose values are not looked at.
        out.assign(b_.begin() + std::ptrdiff_t(at_), b_.begin() + std::ptrdiff_t(at_ + n));
        at_ += padded;
        return true;
    }
    bool need(size_t n, const char* what) {
        // at_ stays within the file, so the subtraction cannot wrap; comparing at_ + n with the
        // size could overflow for a large n.
        if (b_.size() - at_ >= n) return true;
        return failAt(at_, std::string("truncated: ") + what + " runs past the end (" +
                               std::to_string(b_.size()) + " bytes)");
    }
    // Returns false so that a reader can report and leave in one statement. The first message is
    // kept, as it is closest to the cause.
    bool failAt(size_t offset, const std::string& what) {
        if (error_.empty()) error_ = path_ + ": offset " + std::to_string(offset) + ": " + what;
        return false;
    }
    // Does no check of its own: the caller must know that n bytes are there.
    void skip(size_t n) { at_ += n; }
    size_t at() const { return at_; }
    bool atEnd() const { return at_ == b_.size(); }
    const std::string& error() const { return error_; }

private:
    const std::vector<unsigned char>& b_;
    const std::string& path_;
    size_t at_ = 0;
    std::string error_;
};

// Reads a piece's six values and checks them against the blobs, which must be loaded by then. The
// player later uses the offsets without checking them again.
bool readPiece(Cursor& c, const Stream& s, Piece& p) {
    const size_t start = c.at();
    if (!c.u32(p.blob, "a piece") || !c.u32(p.offset, "a piece") ||
        !c.u32(p.components, "a piece") || !c.u32(p.type, "a piece") ||
        !c.u32(p.stride, "a piece") || !c.u32(p.total, "a piece"))
        return false;
    // Must come before the span check below, which indexes the blobs with this number.
    if (p.blob >= s.blobs.size())
        return c.failAt(start, "piece names blob " + std::to_string(p.blob) + " of " +
                                   std::to_string(s.blobs.size()));
    if (p.components > 4)
        return c.failAt(start, "client array of " + std::to_string(p.components) + " components");
    // The element size is tested for 0 first, as the remainder would otherwise divide by it.
    if (p.components && (elementSize(p) == 0 || p.total % elementSize(p) != 0))
        return c.failAt(start, "client array of " + std::to_string(p.total) +
                                   " bytes is no whole number of elements");
    // In 64 bits, so that an offset near the top of the 32-bit range does not wrap to a small end
    // and pass.
    const uint64_t end = uint64_t(p.offset) + pieceSpan(p);
    if (end > s.blobs[p.blob].size())
        return c.failAt(start, "piece reaches byte " + std::to_string(end) + " of a blob of " +
                                   std::to_string(s.blobs[p.blob].size()));
    return true;
}

// Finds the command's name: from version 3 on by the wire's opcode, which
// the name table gives each name; before, the opcode is the name's index.
bool nameOf(const Stream& s, Record& r) {
    if (s.version < kRenderVersion) {
        r.name = r.opcode;
        return r.opcode < s.names.size();
    }
    // Needs the opcodes sorted, as readNames() leaves them. lower_bound gives the first entry not
    // below the wanted one, which may be a larger opcode or the end, so equality is checked next.
    const auto at = std::lower_bound(s.opcodes.begin(), s.opcodes.end(), r.opcode);
    if (at == s.opcodes.end() || *at != r.opcode) return false;
    r.name = s.nameAt[size_t(at - s.opcodes.begin())];
    return true;
}

// start: where the record begins, for messages.
bool readCommand(Cursor& c, Stream& s, Record& r, size_t start) {
    if (!c.u32(r.opcode, "a command") || !c.u32(r.size, "a command") ||
        !c.u32(r.reply, "a command") || !c.u32(r.call, "a command") ||
        !c.u32(r.argc, "a command") || !c.u32(r.pieces, "a command"))
        return false;
    const std::string call = " (call " + std::to_string(r.call) + ")";
    // Checked before the later messages, one of which looks up the command's name.
    if (!nameOf(s, r)) return c.failAt(start, "unknown opcode " + std::to_string(r.opcode) + call);
    // Refused before the loops below, so a corrupt count does not make them grow the tables.
    if (r.argc > kMaxArgs || r.pieces > kMaxPieces)
        return c.failAt(start, "command of " + std::to_string(r.argc) + " arguments and " +
                                   std::to_string(r.pieces) + " pieces" + call);
    if (r.reply > kMaxReply)
        return c.failAt(start, "reply of " + std::to_string(r.reply) + " bytes" + call);
    // An index and not a pointer, since the vector may move as later records add to it.
    r.firstArg = uint32_t(s.args.size());
    for (uint32_t i = 0; i < r.argc; ++i) {
        uint32_t v;
        if (!c.u32(v, "an argument")) return false;
        s.args.push_back(v);
    }
    r.firstPiece = uint32_t(s.pieces.size());
    // The size is worked out again from the parts. With 2 arguments and a piece of 5 bytes it is 8
    // + 8 + 8 = 24 from version 3 on, where pieces are padded, and 21 before.
    uint64_t size = 8 + 4 * uint64_t(r.argc);
    for (uint32_t i = 0; i < r.pieces; ++i) {
        Piece p;
        if (!readPiece(c, s, p)) return false;
        size += s.version >= kRenderVersion ? padded(p.total) : p.total;
        s.pieces.push_back(p);
    }
    // The player writes the recorded size into the command's head and then sends the parts, so the
    // two must agree or the host would lose its place in the stream.
    if (size != r.size || size > kMaxCommand)
        return c.failAt(start, "command " + s.names[r.name] + call + " says " +
                                   std::to_string(r.size) + " bytes, its payload makes " +
                                   std::to_string(size));
    // Counted once the command has passed its checks. roundTrips goes up by one per command with a
    // reply, whatever the reply's length.
    ++s.commands;
    s.commandBytes += size;
    s.roundTrips += r.reply > 0;
    return true;
}

bool readSection(Cursor& c, Stream& s, Record& r) {
    std::vector<unsigned char> label;
    if (!c.entry(label, kMaxName, "a section's label")) return false;
    // A section has no opcode, so the field holds its label's index, by which the player finds the
    // section's statistics.
    r.opcode = uint32_t(s.labels.size());
    s.labels.emplace_back(label.begin(), label.end());
    return true;
}

// Version 3's rendering records are checked against what came before them:
// contexts made before use, a frame of the size its surface has, an answer
// inside its command's reply.
struct RenderState {
    // Indexed by context number. Numbers start at 1, hence the extra entry.
    std::vector<bool> live = std::vector<bool>(kMaxContexts + 1);
    std::vector<std::pair<uint32_t, uint32_t>> sizes =
        std::vector<std::pair<uint32_t, uint32_t>>(kMaxSurfaces + 1);
    uint32_t reply = 0;  // of the last command, while answers may follow
};

// n u32 values into s.args.
bool readValues(Cursor& c, Stream& s, Record& r, uint32_t n, const char* what) {
    // Appends the values to the shared argument table and leaves their place and count in the
    // record. The bounds of the values are left to the caller.
    r.firstArg = uint32_t(s.args.size());
    r.argc = n;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t v;
        if (!c.u32(v, what)) return false;
        s.args.push_back(v);
    }
    return true;
}

bool isContext(uint32_t v) {
    return v >= 1 && v <= kMaxContexts;
}

bool isSurface(uint32_t v) {
    return v >= 1 && v <= kMaxSurfaces;
}

bool readContext(Cursor& c, Stream& s, Record& r, RenderState& st, size_t start) {
    // Five fixed values come first; the last says how many config values follow.
    if (!readValues(c, s, r, 5, "a context")) return false;
    const uint32_t* v = &s.args[r.firstArg];
    // Copied out because the config values are appended to s.args below, which may move it and
    // leave v pointing at freed memory.
    const uint32_t context = v[0], share = v[1], n = v[4];
    // The range is tested first, as the number is then used as an index.
    if (!isContext(context) || st.live[context])
        return c.failAt(start, "context " + std::to_string(context) + " made twice or beyond " +
                                   std::to_string(kMaxContexts));
    // Tested before the new context is marked live, so a context cannot share with itself.
    if (share != 0 && (!isContext(share) || !st.live[share]))
        return c.failAt(start, "context " + std::to_string(context) + " shares with context " +
                                   std::to_string(share) + ", which is not there");
    // The config values are pairs of attribute and value, so an odd count is refused.
    if (n > kMaxArgs || n % 2 != 0)
        return c.failAt(start, "context " + std::to_string(context) + " with " + std::to_string(n) +
                                   " config values");
    st.live[context] = true;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t value;
        if (!c.u32(value, "a context's config")) return false;
        s.args.push_back(value);
    }
    // The record's arguments are the fixed five and the config values: with three pairs, 11.
    r.argc += n;
    return true;
}

bool readCurrent(Cursor& c, Stream& s, Record& r, const RenderState& st, size_t start) {
    if (!readValues(c, s, r, 3, "a current record")) return false;
    const uint32_t* v = &s.args[r.firstArg];
    // Context 0 stands for none and needs no earlier record.
    if (v[0] != 0 && (!isContext(v[0]) || !st.live[v[0]]))
        return c.failAt(start, "context " + std::to_string(v[0]) + " made current, not there");
    // Just the range is checked: a surface may be named before its own record comes, and the
    // player then holds the make-current back.
    for (int i = 1; i < 3; ++i)
        if (v[i] > kMaxSurfaces)
            return c.failAt(start, "surface " + std::to_string(v[i]) + " made current");
    return true;
}

bool readSurface(Cursor& c, Stream& s, Record& r, RenderState& st, size_t start) {
    if (!readValues(c, s, r, 3, "a surface")) return false;
    const uint32_t* v = &s.args[r.firstArg];
    // Sides of 0 are refused, since the player takes a width of 0 to mean that a surface is not
    // made yet.
    if (!isSurface(v[0]) || v[1] == 0 || v[2] == 0 || v[1] > kMaxSide || v[2] > kMaxSide)
        return c.failAt(start, "surface " + std::to_string(v[0]) + " of " + std::to_string(v[1]) +
                                   "x" + std::to_string(v[2]));
    // A later record for the same surface replaces its size, and frames after it are checked
    // against the new one.
    st.sizes[v[0]] = {v[1], v[2]};
    return true;
}

bool readContextEnd(Cursor& c, Stream& s, Record& r, RenderState& st, size_t start) {
    if (!readValues(c, s, r, 1, "a context's end")) return false;
    const uint32_t context = s.args[r.firstArg];
    if (!isContext(context) || !st.live[context])
        return c.failAt(start, "context " + std::to_string(context) + " ends, not there");
    // The number is free again: a later context record may reuse it.
    st.live[context] = false;
    return true;
}

bool readFrame(Cursor& c, Stream& s, Record& r, const RenderState& st, size_t start) {
    if (!readValues(c, s, r, 5, "a frame")) return false;
    const FrameRef f = s.frameOf(r);
    // The call number comes among the frame's values and is copied to the field where commands
    // have theirs.
    r.call = f.call;
    // The size must be the one that the surface's latest record gave; a frame at an older size is
    // refused.
    if (!isSurface(f.surface) || st.sizes[f.surface] != std::make_pair(f.width, f.height))
        return c.failAt(start, "frame of call " + std::to_string(f.call) + " shows surface " +
                                   std::to_string(f.surface) + " at " + std::to_string(f.width) +
                                   "x" + std::to_string(f.height) + ", not its size");
    return true;
}

bool readAnswer(Cursor& c, Stream& s, Record& r, const RenderState& st, size_t start) {
    if (!readValues(c, s, r, 4, "an answer")) return false;
    const uint32_t* v = &s.args[r.firstArg];
    const uint32_t offset = v[0], unit = v[1], stride = v[2], blob = v[3];
    if (blob >= s.blobs.size())
        return c.failAt(start, "answer names blob " + std::to_string(blob) + " of " +
                                   std::to_string(s.blobs.size()));
    const uint64_t bytes = s.blobs[blob].size();
    // A stride below the unit would make units overlap, and a blob that is no whole number of
    // units would leave a part over. An empty blob is refused too, as the next line takes 1 from
    // the number of units.
    const bool shaped = unit != 0 && stride >= unit && bytes != 0 && bytes % unit == 0;
    // The end of the last unit in the reply. With offset 16, unit 4, stride 32 and 12 bytes it is
    // 16 + 2 * 32 + 4 = 84, so the reply must have at least 84 bytes.
    const uint64_t end = shaped ? offset + (bytes / unit - 1) * uint64_t(stride) + unit : 0;
    if (!shaped || end > st.reply)
        return c.failAt(start, "answer of " + std::to_string(bytes) + " bytes at " +
                                   std::to_string(offset) + " is not inside a reply of " +
                                   std::to_string(st.reply));
    ++s.answers;
    return true;
}

// The records of version 3's rendering, and a version 3 frame.
bool readRender(Cursor& c, Stream& s, Record& r, RenderState& st, size_t start) {
    switch (r.kind) {
        case Kind::Frame:
            return readFrame(c, s, r, st, start);
        case Kind::Context:
            return readContext(c, s, r, st, start);
        case Kind::Current:
            return readCurrent(c, s, r, st, start);
        case Kind::Surface:
            return readSurface(c, s, r, st, start);
        case Kind::ContextEnd:
            return readContextEnd(c, s, r, st, start);
        case Kind::Answer:
            return readAnswer(c, s, r, st, start);
        default:
            return c.failAt(start, "unknown record kind " + std::to_string(uint32_t(r.kind)));
    }
}

// Version 1 files have no sections; versions before 3 no rendering records
// and frames without values.
bool readRecords(Cursor& c, Stream& s, uint32_t count, uint32_t version) {
    // Lives for one file, so contexts and surfaces do not carry over to the next.
    RenderState st;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t start = c.at();
        uint32_t kind;
        if (!c.u32(kind, "a record")) return false;
        Record r{Kind(kind)};
        const uint32_t reply = st.reply;
        // Cleared for each record and put back for an answer. So a command may be followed by
        // several answers, but an answer behind a flush finds a reply of 0 bytes and is refused.
        st.reply = 0;
        if (kind == uint32_t(Kind::Command)) {
            if (!readCommand(c, s, r, start)) return false;
            st.reply = r.reply;
        } else if (kind == uint32_t(Kind::Section) && version >= 2) {
            if (!readSection(c, s, r)) return false;
        } else if (kind >= uint32_t(Kind::Frame) && kind <= uint32_t(Kind::Answer) &&
                   version >= kRenderVersion) {
            if (kind == uint32_t(Kind::Answer)) st.reply = reply;  // one command's follow it
            if (!readRender(c, s, r, st, start)) return false;
        } else if (kind != uint32_t(Kind::Flush) && kind != uint32_t(Kind::Sync) &&
                   kind != uint32_t(Kind::Frame)) {
            return c.failAt(start, "unknown record kind " + std::to_string(kind));
        }
        // Counted here for both forms of frame; parse() compares the sum with the header's count.
        s.frames += kind == uint32_t(Kind::Frame);
        s.records.push_back(r);
    }
    return true;
}

// The name table; from version 3 on each name with its opcode on the wire,
// kept sorted for the commands' look-up.
bool readNames(Cursor& c, Stream& s, uint32_t names) {
    s.names.resize(names);
    std::vector<std::pair<uint32_t, uint32_t>> byOpcode;
    for (uint32_t i = 0; i < names; ++i) {
        const size_t start = c.at();
        // Before version 3 a name's opcode is its index, so the table below has the same form for
        // all versions.
        uint32_t opcode = i;
        if (s.version >= kRenderVersion && !c.u32(opcode, "a name's opcode")) return false;
        std::vector<unsigned char> raw;
        if (!c.entry(raw, kMaxName, "a name")) return false;
        s.names[i].assign(raw.begin(), raw.end());
        byOpcode.emplace_back(opcode, i);
        if (s.version >= kRenderVersion && opcode == 0)
            return c.failAt(start, "name " + s.names[i] + " with opcode 0");
    }
    // Sorting puts equal opcodes side by side, so comparing neighbours finds duplicates. Names
    // with opcodes 30, 10 and 20 give opcodes 10, 20, 30 and nameAt 1, 2, 0.
    std::sort(byOpcode.begin(), byOpcode.end());
    for (size_t i = 0; i < byOpcode.size(); ++i) {
        if (i > 0 && byOpcode[i].first == byOpcode[i - 1].first)
            return c.failAt(kHeaderSize,
                            "opcode " + std::to_string(byOpcode[i].first) + " named twice");
        s.opcodes.push_back(byOpcode[i].first);
        s.nameAt.push_back(byOpcode[i].second);
    }
    return true;
}

// Reads in the file's order: header, names, blobs, records. The order matters, as commands are
// looked up among the names and their pieces among the blobs. On failure s may be partly filled.
bool parse(const std::vector<unsigned char>& bytes, const std::string& path, Stream& s,
           std::string& error) {
    Cursor c(bytes, path);
    // The length is tested first, so that the comparison and the header reads below stay inside
    // the file.
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        error = path + ": offset 0: not a stream file (no DRUGLS1 header)";
        return false;
    }
    // The header is there whole: these reads cannot fail.
    uint32_t version = 0, names = 0, blobs = 0, records = 0, frames = 0, crc = 0;
    c.skip(sizeof kMagic);
    c.u32(version, "");
    c.u32(names, "");
    c.u32(blobs, "");
    c.u32(records, "");
    c.u32(frames, "");
    c.u32(crc, "");
    if (version == 0 || version > kVersion) {
        error = path + ": offset 8: version " + std::to_string(version) + ", not 1 to " +
                std::to_string(kVersion);
        return false;
    }
    // Set before the tables are read: readNames(), readCommand() and nameOf() go by it.
    s.version = version;
    // Each entry takes at least 4 bytes: counts beyond the file are corrupt,
    // and are refused before anything is reserved for them.
    if (uint64_t(names) + blobs + records > (bytes.size() - kHeaderSize) / 4) {
        error = path + ": offset 12: tables larger than the file";
        return false;
    }
    if (!readNames(c, s, names)) {
        error = c.error();
        return false;
    }
    s.blobs.resize(blobs);
    for (auto& b : s.blobs) {
        if (!c.entry(b, kMaxCommand, "a blob")) {
            error = c.error();
            return false;
        }
    }
    if (!readRecords(c, s, records, version)) {
        error = c.error();
        return false;
    }
    // The counts in the header must use up the file exactly.
    if (!c.atEnd()) {
        error = path + ": offset " + std::to_string(c.at()) + ": bytes after the last record";
        return false;
    }
    if (s.frames != frames) {
        error = path + ": offset 24: header says " + std::to_string(frames) +
                " frames, the records hold " + std::to_string(s.frames);
        return false;
    }
    // Comes last, so that damage which breaks the structure is reported with its own offset, and
    // this check finds the changes that still parse.
    if (crc32(0, bytes.data() + kHeaderSize, bytes.size() - kHeaderSize) != crc) {
        error = path + ": offset 28: corrupt (the CRC-32 of the contents differs)";
        return false;
    }
    return true;
}

}  // namespace

// How many bytes of the blob a piece reaches over, which for an array with a stride is more than
// its packed total. A total of 36 with elements of 12 and a stride of 20 spans 2 * 20 + 12 = 52
// bytes.
uint64_t pieceSpan(const Piece& p) {
    if (p.components == 0) return p.total;
    const uint32_t elem = elementSize(p);
    if (p.total == 0 || elem == 0) return 0;
    // A stride of 0 means elements back to back, as in GL.
    const uint64_t step = p.stride ? p.stride : elem;
    // The last element counts with its own size, not a full stride, so an array may end right at
    // the blob's end.
    return (p.total / elem - 1) * step + elem;
}

// The common reflected CRC-32: the digits 123456789 give cbf43926. Start with 0; passing an
// earlier result as `crc` goes on from there, because the inversion at the end is undone at the
// start.
uint32_t crc32(uint32_t crc, const unsigned char* p, size_t n) {
    // Built on the first call and kept for the later ones.
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < n; ++i)
        crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

namespace {

// What a path names when it is not a regular file, for the message.
const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

// The whole of a regular file of at most kMaxFile bytes. Opened without
// blocking, so that a pipe with no writer is refused instead of waited on,
// and checked on the descriptor it is read from.
bool readFile(const std::string& path, std::vector<unsigned char>& bytes, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": cannot open it (" + std::strerror(errno) + ")";
        return false;
    }
    struct stat st {};
    // From here on failures set `ok` and do not return, so that each path reaches the close at the
    // end.
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        error = path + ": cannot read it (" + std::strerror(errno) + ")";
    } else if (!S_ISREG(st.st_mode)) {
        error = path + ": " + fileKind(st.st_mode) + ", not a stream file";
        // Refused before the size is used, as st_size tells the length of the contents for a
        // regular file.
        ok = false;
    } else if (uint64_t(st.st_size) > kMaxFile) {
        error = path + ": " + std::to_string(st.st_size) + " bytes, more than a stream file's " +
                std::to_string(kMaxFile >> 20) + " MiB";
        ok = false;
    }
    if (ok) {
        bytes.resize(size_t(st.st_size));
        size_t got = 0;
        // Starts above 0 so that an empty file, for which the loop does not read at all, is not
        // taken for a read error.
        ssize_t n = 1;
        // A read may give fewer bytes than asked, so it goes on until the buffer is full, the file
        // ends (0) or a read fails (below 0).
        while (got < bytes.size() && (n = read(fd, bytes.data() + got, bytes.size() - got)) > 0)
            got += size_t(n);
        bytes.resize(got);  // a file cut short while read shows as truncated
        if (n < 0) {
            error = path + ": cannot read it (" + std::strerror(errno) + ")";
            ok = false;
        }
    }
    // Comes after the messages are made, since close may change errno.
    close(fd);
    return ok;
}

}  // namespace

bool parseStream(const std::vector<unsigned char>& bytes, const std::string& name, Stream& out,
                 std::string& error) {
    // Parsed into a stream of its own and moved out on success, so a failure leaves the caller's
    // `out` as it was.
    Stream s;
    if (!parse(bytes, name, s, error)) return false;
    out = std::move(s);
    return true;
}

bool loadStream(const std::string& path, Stream& out, std::string& error) {
    std::vector<unsigned char> bytes;
    // Parsing is skipped when the read fails, so `error` keeps the reason the file could not be
    // read.
    return readFile(path, bytes, error) && parseStream(bytes, path, out, error);
}

}  // namespace glstream
