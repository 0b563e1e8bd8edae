// SPDX-License-Identifier: Apache-2.0
// Reads enumerant values from the Khronos registry as installed on this
// machine: gl.xml and the EGL headers. Independent of the table generator,
// so the two cannot share a mistake.
#ifndef TESTS_DIAG_REGISTRY_H
#define TESTS_DIAG_REGISTRY_H

#include <map>
#include <optional>
#include <string>
#include <vector>

class Registry {
public:
    // False if either source cannot be read.
    bool load(const std::string& glXml, const std::string& eglDir);

    // The value of a row name: "N/NAME" reads NAME, an unprefixed name reads
    // its "GL_" form; a name defined apart for desktop GL and GL ES takes the
    // GL ES value. Empty if the registry does not define the name or cannot
    // decide between values.
    std::optional<unsigned int> value(const std::string& rowName) const;

private:
    struct Def {
        unsigned int value;
        bool desktopOnly;
    };
    std::map<std::string, std::vector<Def>> defs_;
};

#endif
