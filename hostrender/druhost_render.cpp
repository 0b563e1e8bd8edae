// SPDX-License-Identifier: Apache-2.0
// druhost on a 64-bit host, which has the host's GL: the host process of
// the user-space device, and with --render the host that draws every
// connection's GL ES stream with the renderer (the wire of
// tools/glapi/glapi.py) instead of decoding the test framing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "hostrender/render_peer.h"
#include "hostsim/host_server.h"
#include "hostsim/hostsim.h"

namespace {

hostrender::Display& display() {
    static hostrender::Display d;
    return d;
}

std::unique_ptr<hostpeer::Peer> renderPeer() {
    return std::make_unique<hostrender::RenderPeer>(display());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    const auto render = std::find_if(args.begin() + 1, args.end(),
                                     [](const char* a) { return std::strcmp(a, "--render") == 0; });
    if (render != args.end()) {
        args.erase(render);
        if (!display().open()) {
            std::fprintf(stderr, "druhost: %s\n", display().error().c_str());
            return 1;
        }
        hostsim::setPeerFactory(renderPeer);
    }
    return hostsim::runHost(static_cast<int>(args.size()), args.data());
}
