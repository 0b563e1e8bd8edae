// SPDX-License-Identifier: Apache-2.0
// What the renderer keeps beside the host's GL for each guest context: the
// guest's names of every kind of object against the host's (per share group
// for the kinds GL shares, per context for the others), uniform and
// attribute locations per program, the pixel-store state that sizes
// images, client arrays until the draw that reads them, and mapped ranges.
#ifndef HOSTRENDER_STATE_H
#define HOSTRENDER_STATE_H

#include <EGL/egl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tools/glapi/gles_table.h"

namespace hostrender {

// A host name the host's GL never gives out (it counts names up from 1):
// a guest name never made is handed to GL as this, and GL answers it as it
// answers any name it does not know.
constexpr uint32_t kNeverMade = 0xFFFFFF00u;

class NameMap {
public:
    // The host's name of a guest name; 0 stays 0.
    bool find(uint64_t guest, uint64_t& host) const;
    void keep(uint64_t guest, uint64_t host);
    void forget(uint64_t guest);
    // The guest's name of a host name, for queries that answer names.
    bool guestOf(uint64_t host, uint64_t& guest) const;

private:
    std::unordered_map<uint64_t, uint64_t> toHost_, toGuest_;
};

// Locations of one program: the guest's as the recording knows them, the host's.
using LocationMap = std::unordered_map<int32_t, int32_t>;

struct ShareGroup {
    std::array<NameMap, glapi::kObjectClasses> names;
    std::unordered_map<uint32_t, LocationMap> uniforms;  // by host program
    std::unordered_map<uint32_t, LocationMap> attribs;
};

struct PixelStore {
    int32_t alignment = 4, rowLength = 0, imageHeight = 0, skipPixels = 0, skipRows = 0,
            skipImages = 0;
};

struct ClientArray {
    bool integer = false;
    int32_t size = 0;
    uint32_t type = 0;
    bool normalized = false;
    std::vector<unsigned char> data;  // elements packed tight from the draw's first
};

struct Mapping {
    unsigned char* at = nullptr;
    uint64_t offset = 0, length = 0;
};

struct Context {
    EGLContext egl = EGL_NO_CONTEXT;
    EGLConfig config = nullptr;
    uint32_t major = 2, minor = 0;
    std::shared_ptr<ShareGroup> share;
    std::array<NameMap, glapi::kObjectClasses> own;  // the kinds GL does not share
    PixelStore pack, unpack;
    std::unordered_map<uint32_t, ClientArray> arrays;  // by attribute index
    std::unordered_map<uint32_t, Mapping> maps;        // by target

    NameMap& names(glapi::ObjectClass cls);
};

struct Surface {
    EGLSurface egl = EGL_NO_SURFACE;
    EGLConfig config = nullptr;  // the config it was made with, once made
    uint32_t width = 0, height = 0;
};

}  // namespace hostrender

#endif
