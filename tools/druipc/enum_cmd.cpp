// SPDX-License-Identifier: Apache-2.0
// druipc enum: the name of a GL/EGL value, or the value of a name, from the
// library's enum table, for a reader of trace logs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DruLogger.h"
#include "tools/druipc/druipc.h"
#include "tools/druipc/options.h"

namespace druipc {
namespace {

constexpr unsigned kTerminator = 0xFFFF;

// The row of a value, or null. Checked before asking DruUtilsEnumToStr so
// that an unknown value gives our one error line and not the library's log.
const DruUtilsEnumEntry* rowOfValue(unsigned long value) {
    for (const DruUtilsEnumEntry* e = gDruUtilsEnums; e->name; ++e)
        if (e->value == value) return e;
    return nullptr;
}

// Exact names first; "GL_POINTS" also finds the row "0/GL_POINTS".
const DruUtilsEnumEntry* rowOfName(const char* name) {
    for (const DruUtilsEnumEntry* e = gDruUtilsEnums; e->name; ++e)
        if (std::strcmp(e->name, name) == 0) return e;
    for (const DruUtilsEnumEntry* e = gDruUtilsEnums; e->name; ++e) {
        const char* slash = std::strchr(e->name, '/');
        if (slash && std::strcmp(slash + 1, name) == 0) return e;
    }
    return nullptr;
}

// 0x-prefixed hexadecimal or plain decimal; false for anything else.
bool parseValue(const char* text, unsigned long& value) {
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text + 2 : text;
    if (*digits == '\0' ||
        std::strspn(digits, hex ? "0123456789abcdefABCDEF" : "0123456789") != std::strlen(digits))
        return false;
    errno = 0;
    value = std::strtoul(digits, nullptr, hex ? 16 : 10);
    return errno == 0;
}

void printRow(unsigned value, const char* name) {
    std::printf("0x%04X  %u  %s\n", value, value, name);
}

}  // namespace

int runEnum(const EnumOptions& o) {
    const char* text = o.valueOrName.c_str();
    unsigned long value = 0;
    if (parseValue(text, value)) {
        if (value > 0xFFFFFFFFul) return fail("%s does not fit a 32-bit GL enumerant", text);
        if (value == kTerminator || !rowOfValue(value))
            return fail("0x%lX is not in the enum table", value);
        printRow(unsigned(value), DruUtilsEnumToStr(unsigned(value)));
        return 0;
    }
    const DruUtilsEnumEntry* row = rowOfName(text);
    if (!row) return fail("no enum named %s in the table", text);
    printRow(row->value, row->name);
    return 0;
}

}  // namespace druipc
