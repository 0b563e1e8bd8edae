// SPDX-License-Identifier: Apache-2.0
// The generated command table against the registry, read here on its own
// (line by line, no XML library) so that the generator and the test cannot
// share a mistake.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tools/glapi/gles_table.h"

using glapi::commandInfo;
using glapi::kCommands;
using glapi::Kind;
using glapi::ObjectClass;
using glapi::Ret;

namespace {

struct RegParam {
    std::string name, ctype, cls, len;
};
struct RegCommand {
    std::string ret, retClass;
    std::vector<RegParam> params;
};

std::string attr(const std::string& tag, const std::string& key) {
    const std::regex re(" " + key + "=\"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(tag, m, re) ? m[1].str() : "";
}

// The C type of a <proto> or <param> line's text: the tags dropped, up to the name.
std::string ctypeOf(const std::string& inner) {
    const std::string text = std::regex_replace(inner, std::regex("<[^>]*>"), "");
    const std::string name =
        std::regex_replace(inner, std::regex(".*<name>([^<]*)</name>.*"), "$1");
    std::string t = text.substr(0, text.rfind(name));
    t.erase(t.find_last_not_of(' ') + 1);
    return t;
}

struct Registry {
    std::map<std::string, RegCommand> commands;
    std::map<std::string, std::vector<std::string>> required;  // feature or extension -> commands

    bool load(const char* path) {
        std::ifstream in(path);
        if (!in) return false;
        const std::regex proto("<proto([^>]*)>(.*)</proto>"), param("<param([^>]*)>(.*)</param>");
        const std::regex nameTag("<name>([^<]*)</name>"), group("<(feature|extension) ([^>]*)>");
        const std::regex req("<require( [^>]*)?>"), cmd("<command name=\"([^\"]*)\"");
        std::string current, block;
        bool gles = false, apiOk = true;
        std::smatch m;
        for (std::string line; std::getline(in, line);) {
            if (std::regex_search(line, m, proto)) {
                std::smatch n;
                std::string inner = m[2];
                std::regex_search(inner, n, nameTag);
                current = n[1];
                commands[current] = {ctypeOf(inner), attr(m[1], "class"), {}};
            } else if (std::regex_search(line, m, param) && !current.empty()) {
                std::smatch n;
                std::string inner = m[2];
                std::regex_search(inner, n, nameTag);
                commands[current].params.push_back(
                    {n[1], ctypeOf(inner), attr(m[1], "class"), attr(m[1], "len")});
            } else if (line.find("</command>") != std::string::npos) {
                current.clear();
            } else if (std::regex_search(line, m, group)) {
                const std::string api = attr(" " + m[2].str(), "api");
                const std::string supported = attr(" " + m[2].str(), "supported");
                block = attr(" " + m[2].str(), "name");
                gles = m[1] == "feature"
                           ? api == "gles2"
                           : ("|" + supported + "|").find("|gles2|") != std::string::npos;
            } else if (std::regex_search(line, m, req)) {
                const std::string api = attr(line, "api");
                apiOk = api.empty() || api == "gles2";
            } else if (gles && apiOk && std::regex_search(line, m, cmd)) {
                required[block].push_back(m[1]);
            }
        }
        return !commands.empty();
    }
};

const Registry& registry() {
    static Registry r;
    static const bool loaded = r.load(DRU_GL_XML);
    EXPECT_TRUE(loaded) << DRU_GL_XML;
    return r;
}

const char* const kGroups[] = {"GL_ES_VERSION_2_0", "GL_ES_VERSION_3_0",
                               "GL_ES_VERSION_3_1", "GL_ES_VERSION_3_2",
                               "GL_OES_mapbuffer",  "GL_EXT_disjoint_timer_query"};

std::vector<const glapi::CommandInfo*> glCommands() {
    std::vector<const glapi::CommandInfo*> out;
    for (const auto& c : kCommands)
        if (!c.inBand) out.push_back(&c);
    return out;
}

}  // namespace

// Each group's new commands in name order, opcodes without gaps from the
// first GL opcode on: a later group never moves an earlier opcode.
TEST(GlesTable, NumbersEachGroupsNewCommandsInNameOrder) {
    std::set<std::string> seen;
    std::vector<std::string> expected;
    for (const char* g : kGroups) {
        ASSERT_TRUE(registry().required.count(g)) << g;
        std::set<std::string> fresh;
        for (const auto& name : registry().required.at(g))
            if (!seen.count(name)) fresh.insert(name);
        expected.insert(expected.end(), fresh.begin(), fresh.end());
        seen.insert(fresh.begin(), fresh.end());
    }
    const auto table = glCommands();
    ASSERT_EQ(table.size(), expected.size());
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i]->name, expected[i]);
        EXPECT_EQ(table[i]->opcode, glapi::kFirstGlOpcode + i);
        EXPECT_EQ(commandInfo(table[i]->opcode), table[i]);
    }
    EXPECT_EQ(commandInfo(0), nullptr);
    EXPECT_EQ(commandInfo(glapi::kFirstGlOpcode - 1), nullptr);
    EXPECT_EQ(commandInfo(glapi::kFirstGlOpcode + uint32_t(table.size())), nullptr);
    EXPECT_EQ(commandInfo(0xFFFFFFFF), nullptr);
}

TEST(GlesTable, ParametersAndReturnsAreTheRegistrys) {
    for (const auto* c : glCommands()) {
        SCOPED_TRACE(c->name);
        const RegCommand& r = registry().commands.at(c->name);
        ASSERT_EQ(c->paramCount, r.params.size());
        for (size_t i = 0; i < r.params.size(); ++i) {
            const auto& p = c->params[i];
            EXPECT_EQ(p.name, r.params[i].name);
            EXPECT_EQ(p.ctype, r.params[i].ctype);
            EXPECT_EQ(p.len ? std::string(p.len) : "", r.params[i].len);
            EXPECT_EQ(p.cls != ObjectClass::None, !r.params[i].cls.empty()) << p.name;
        }
        EXPECT_EQ(c->ret == Ret::None, r.ret == "void");
        EXPECT_EQ(c->ret == Ret::Made, !r.retClass.empty());
    }
}

// The wire's classing of a few parameters of each kind, and the words each
// takes: 64-bit values and sync handles two, everything else one.
TEST(GlesTable, ClassesParametersByHowTheWireCarriesThem) {
    struct Case {
        const char* command;
        size_t param;
        Kind kind;
        ObjectClass cls;
        uint8_t words;
    };
    const Case cases[] = {
        {"glGenBuffers", 1, Kind::Made, ObjectClass::Buffer, 1},
        {"glDeleteTextures", 1, Kind::Objects, ObjectClass::Texture, 1},
        {"glBindTexture", 1, Kind::Object, ObjectClass::Texture, 1},
        {"glUniform4fv", 0, Kind::Location, ObjectClass::None, 1},
        {"glUniform4fv", 2, Kind::In, ObjectClass::None, 1},
        {"glShaderSource", 2, Kind::Strings, ObjectClass::None, 1},
        {"glGetUniformLocation", 1, Kind::Text, ObjectClass::None, 1},
        {"glReadPixels", 6, Kind::OutOrOffset, ObjectClass::None, 1},
        {"glTexImage2D", 8, Kind::InOrOffset, ObjectClass::None, 1},
        {"glDrawElements", 3, Kind::InOrOffset, ObjectClass::None, 1},
        {"glGetIntegerv", 1, Kind::Out, ObjectClass::None, 1},
        {"glClientWaitSync", 0, Kind::Object, ObjectClass::Sync, 2},
        {"glClientWaitSync", 2, Kind::Value, ObjectClass::None, 2},
        {"glBufferData", 1, Kind::Value, ObjectClass::None, 2},
    };
    std::map<std::string, const glapi::CommandInfo*> byName;
    for (const auto& c : kCommands)
        byName[c.name] = &c;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.command) + " parameter " + std::to_string(k.param));
        const auto& p = byName.at(k.command)->params[k.param];
        EXPECT_EQ(p.kind, k.kind);
        EXPECT_EQ(p.cls, k.cls);
        EXPECT_EQ(p.words, k.words);
    }
    EXPECT_EQ(byName.at("glCreateProgram")->ret, Ret::Made);
    EXPECT_EQ(byName.at("glCreateProgram")->extraWords, 1);
    EXPECT_EQ(byName.at("glFenceSync")->extraWords, 2);
    EXPECT_EQ(byName.at("glGetUniformLocation")->ret, Ret::Location);
    EXPECT_EQ(byName.at("glGetString")->ret, Ret::String);
    EXPECT_EQ(byName.at("glIsBuffer")->retBytes, 1);
    EXPECT_EQ(byName.at("glGetError")->retBytes, 4);
    EXPECT_FALSE(byName.at("glDebugMessageCallback")->carried);
}
