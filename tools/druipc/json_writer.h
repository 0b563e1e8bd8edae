// SPDX-License-Identifier: Apache-2.0
// One JSON document written as it goes, for druipc's --json: objects,
// arrays and members of strings, numbers and booleans, with the commas,
// indentation and escapes done here.
#ifndef TOOLS_DRUIPC_JSON_WRITER_H
#define TOOLS_DRUIPC_JSON_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace druipc {

class JsonWriter {
public:
    explicit JsonWriter(FILE* out) : out_(out) {}
    ~JsonWriter();  // ends the document's line
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    // An object or array as the next array element (key null) or member.
    void beginObject(const char* key = nullptr) { begin(key, '{'); }
    void endObject() { end('}'); }
    void beginArray(const char* key) { begin(key, '['); }
    void endArray() { end(']'); }

    void member(const char* key, const char* v);
    void member(const char* key, const std::string& v) { member(key, v.c_str()); }
    void member(const char* key, double v);  // null when not finite
    void member(const char* key, uint64_t v);
    void member(const char* key, bool v);

private:
    void begin(const char* key, char open);
    void end(char close);
    void next(const char* key);  // the comma, the line's indent, the key
    void string(const char* s);

    FILE* out_;
    std::vector<bool> empty_;  // per open level: nothing in it yet
};

}  // namespace druipc

#endif
