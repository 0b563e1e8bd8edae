// SPDX-License-Identifier: Apache-2.0
// The host that renders for `druipc replay --render`: a druhost of the
// 64-bit tree, whatever this guest's word size, as a 32-bit guest reaches
// a 64-bit host on a real machine. It listens at a socket in a folder of
// its own, which the device reaches through DRU_HOSTSIM_HOST, and ends
// with this object.
#ifndef TOOLS_DRUIPC_RENDER_HOST_H
#define TOOLS_DRUIPC_RENDER_HOST_H

#include <sys/types.h>

#include <string>

namespace druipc {

class RenderHost {
public:
    RenderHost() = default;
    ~RenderHost();
    RenderHost(const RenderHost&) = delete;
    RenderHost& operator=(const RenderHost&) = delete;

    // Starts it and waits until it listens; false with problem() set.
    bool start();
    const std::string& problem() const { return problem_; }

private:
    bool fail(const std::string& what);

    std::string dir_, socket_, problem_;
    pid_t pid_ = -1;
};

}  // namespace druipc

#endif
