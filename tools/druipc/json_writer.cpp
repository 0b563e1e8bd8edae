// SPDX-License-Identifier: Apache-2.0
#include "tools/druipc/json_writer.h"

#include <cinttypes>
#include <cmath>

namespace druipc {

JsonWriter::~JsonWriter() {
    std::fputc('\n', out_);
    // Flushed but not closed: the FILE stays open for whoever passed it in.
    std::fflush(out_);
}

void JsonWriter::next(const char* key) {
    // With no level open, no separator is written. Inside one, the first entry gets a newline and
    // later ones a comma before it, then two spaces per open level: a member two levels deep is
    // indented by 4.
    if (!empty_.empty()) {
        std::fputs(empty_.back() ? "\n" : ",\n", out_);
        empty_.back() = false;
        std::fprintf(out_, "%*s", int(2 * empty_.size()), "");
    }
    if (!key) return;
    string(key);
    std::fputs(": ", out_);
}

void JsonWriter::begin(const char* key, char open) {
    next(key);
    std::fputc(open, out_);
    empty_.push_back(true);
}

void JsonWriter::end(char close) {
    const bool wasEmpty = empty_.back();
    // Popped before the indent is worked out, so the bracket lines up with the line that opened
    // its level. An empty level closes on the same line, as {} or [].
    empty_.pop_back();
    if (!wasEmpty) std::fprintf(out_, "\n%*s", int(2 * empty_.size()), "");
    std::fputc(close, out_);
}

void JsonWriter::string(const char* s) {
    std::fputc('"', out_);
    for (; *s; ++s) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare as below 0x20 and
        // pass through unchanged.
        const auto c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\')
            std::fprintf(out_, "\\%c", c);
        else if (c < 0x20)
            std::fprintf(out_, "\\u%04x", c);
        else
            std::fputc(c, out_);
    }
    std::fputc('"', out_);
}

void JsonWriter::member(const char* key, const char* v) {
    next(key);
    string(v);
}

void JsonWriter::member(const char* key, double v) {
    next(key);
    if (std::isfinite(v))
        std::fprintf(out_, "%.15g", v);
    else
        std::fputs("null", out_);
}

void JsonWriter::member(const char* key, uint64_t v) {
    next(key);
    std::fprintf(out_, "%" PRIu64, v);
}

void JsonWriter::member(const char* key, bool v) {
    next(key);
    std::fputs(v ? "true" : "false", out_);
}

}  // namespace druipc
