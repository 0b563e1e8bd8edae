// SPDX-License-Identifier: Apache-2.0
#include "tests/diag/registry.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

// Collects constant definitions from an XML file and two C headers into one map, then answers
// lookups by name. Loading appends to the map, so a name defined several times keeps all its
// values. The lookup normalises the row name and reduces those values to one, or to none when they
// conflict.
std::optional<std::string> attribute(const std::string& tag, const char* name) {
    const std::string key = std::string(" ") + name + "=\"";
    const size_t at = tag.find(key);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + key.size();
    return tag.substr(start, tag.find('"', start) - start);
}

}  // namespace

bool Registry::load(const std::string& glXml, const std::string& eglDir) {
    std::ifstream gl(glXml);
    if (!gl) return false;
    // gl.xml keeps each <enum .../> definition on one line.
    for (std::string line; std::getline(gl, line);) {
        const size_t at = line.find("<enum ");
        if (at == std::string::npos) continue;
        const std::string tag = line.substr(at, line.find('>', at) - at);
        const auto name = attribute(tag, "name"), value = attribute(tag, "value");
        if (!name || !value) continue;
        const auto api = attribute(tag, "api");
        // Base 0 accepts both hex and decimal text. An entry counts as desktop-only when its api
        // is present and lacks the "gles" prefix: "gl" does, "gles2" or no api does not.
        defs_[*name].push_back({static_cast<unsigned int>(std::stoull(*value, nullptr, 0)),
                                api && api->rfind("gles", 0) != 0});
    }
    const std::regex define(R"(^#define\s+(EGL_\w+)\s+(0x[0-9A-Fa-f]+|\d+)\s*$)");
    for (const char* header : {"/egl.h", "/eglext.h"}) {
        std::ifstream in(eglDir + header);
        if (!in) return false;
        std::smatch m;
        for (std::string line; std::getline(in, line);) {
            if (std::regex_match(line, m, define))
                defs_[m[1]].push_back(
                    {static_cast<unsigned int>(std::stoull(m[2], nullptr, 0)), false});
        }
    }
    return true;
}

std::optional<unsigned int> Registry::value(const std::string& rowName) const {
    // Without a slash, find gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    std::string name = rowName.substr(rowName.find('/') + 1);
    if (name.rfind("GL_", 0) != 0 && name.rfind("EGL_", 0) != 0) name = "GL_" + name;
    const auto it = defs_.find(name);
    if (it == defs_.end()) return std::nullopt;
    std::set<unsigned int> all, es;
    for (const Def& d : it->second) {
        all.insert(d.value);
        if (!d.desktopOnly) es.insert(d.value);
    }
    // One distinct value wins even if it is desktop-only. With 1 for "gl" and 2 for "gles2", all
    // holds two values and es = {2} decides.
    const std::set<unsigned int>& pick = all.size() == 1 ? all : es;
    if (pick.size() != 1) return std::nullopt;
    return *pick.begin();
}
