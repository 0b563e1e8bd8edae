// SPDX-License-Identifier: Apache-2.0
// The renderer's decoder under libFuzzer: each input is the command stream
// of a fresh connection whose context and surface are current, executed on
// the host's GL. A refusal is a normal end; a crash, a sanitizer report or
// a read outside the command is a finding.
#include <cstdlib>
#include <vector>

#include "hostrender/renderer.h"
#include "tools/glapi/gles_writer.h"

namespace {

hostrender::Display& display() {
    static hostrender::Display d;
    static const bool opened = [] {
        // Rasterise on the fuzzer's thread: no workers to start per context.
        setenv("LP_NUM_THREADS", "0", 0);
        return d.open();
    }();
    if (!opened) std::abort();
    return d;
}

std::vector<unsigned char> setUp() {
    using glapi::CommandWriter;
    std::vector<unsigned char> out;
    for (const CommandWriter& c :
         {CommandWriter(glapi::kOp_eglCreateContext)
              .u(1)
              .u(0)
              .u(3)
              .u(0)
              .u(8)
              .u(8)
              .u(8)
              .u(8)
              .u(24)
              .u(8)
              .u(0),
          CommandWriter(glapi::kOp_eglCreatePbufferSurface).u(1).u(16).u(16),
          CommandWriter(glapi::kOp_eglMakeCurrent).u(1).u(1).u(1)}) {
        const auto b = c.bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<unsigned char> start = setUp();
    hostrender::Connection conn(display());
    if (!conn.feed(start.data(), start.size())) std::abort();
    conn.feed(data, size);
    std::vector<unsigned char> reply(conn.replyAvailable());
    conn.takeReply(reply.data(), reply.size());
    return 0;
}
