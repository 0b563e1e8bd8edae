// SPDX-License-Identifier: Apache-2.0
// Writes one command of the GL ES wire (tools/glapi/glapi.py): each
// parameter's words in order as the caller gives them, the pieces after
// them, each padded to 4 bytes, and the command's size in its header.
#ifndef TOOLS_GLAPI_GLES_WRITER_H
#define TOOLS_GLAPI_GLES_WRITER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/glapi/gles_table.h"

namespace glapi {

class CommandWriter {
public:
    explicit CommandWriter(uint32_t opcode) : words_{opcode, 0} {}

    CommandWriter& u(uint32_t v) {
        words_.push_back(v);
        return *this;
    }
    CommandWriter& u64(uint64_t v) { return u(uint32_t(v)).u(uint32_t(v >> 32)); }
    CommandWriter& f(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return u(bits);
    }
    // A pointer's word with its piece.
    CommandWriter& data(const void* p, uint32_t n) {
        u(n);
        const auto* b = static_cast<const unsigned char*>(p);
        pieces_.insert(pieces_.end(), b, b + n);
        pieces_.resize((pieces_.size() + 3) & ~size_t{3}, 0);
        return *this;
    }
    template <class T>
    CommandWriter& array(const std::vector<T>& v) {
        return data(v.data(), uint32_t(v.size() * sizeof(T)));
    }
    CommandWriter& text(const std::string& s) { return data(s.c_str(), uint32_t(s.size() + 1)); }
    CommandWriter& null() { return u(glapi::kNullPointer); }
    CommandWriter& offset(uint64_t at) {
        u(glapi::kBufferOffset);
        for (int i = 0; i < 8; ++i)
            pieces_.push_back(static_cast<unsigned char>(at >> (8 * i)));
        return *this;
    }
    // An output's word: the reply bytes asked for it.
    CommandWriter& out(uint32_t n) { return u(n); }

    std::vector<unsigned char> bytes() const {
        std::vector<unsigned char> b(words_.size() * 4);
        std::memcpy(b.data(), words_.data(), b.size());
        b.insert(b.end(), pieces_.begin(), pieces_.end());
        const auto size = static_cast<uint32_t>(b.size());
        std::memcpy(b.data() + 4, &size, sizeof size);
        return b;
    }

private:
    std::vector<uint32_t> words_;
    std::vector<unsigned char> pieces_;
};

}  // namespace glapi

#endif
