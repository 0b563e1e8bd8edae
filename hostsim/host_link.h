// The guest's side of the host process: reaching it (the druhost this
// process starts, or the one listening at DRU_HOSTSIM_HOST) and one link
// per open of the device, over which each request crosses.
#ifndef HOSTSIM_HOST_LINK_H
#define HOSTSIM_HOST_LINK_H

#include <cstdint>
#include <memory>
#include <mutex>

#include "hostsim/channel.h"
#include "hostsim/latch_page.h"

// Of the device's own, though a member of the exported Connection.
namespace hostsim::detail {

class HostLink {
public:
    // Links a new connection, backed by memfd, to the host process; null
    // (errno set) when no host can be reached.
    static std::unique_ptr<HostLink> open(int memfd);
    ~HostLink();
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

    // The host maps a view of its own of the region's len bytes.
    bool map(uint32_t len);
    // One device request: the host's result, with errno and *value (when
    // given) as the host left them. Once the host is gone, or the link hung
    // up, every request fails as on a closed device (EBADF). KICK and WAIT
    // are answered in the latch page, the rest over the socket.
    int request(unsigned long req, int* value);
    // The host peer's view of the stream; all zero once the host is gone.
    channel::Answer peer();
    // Ends a request blocked on the host (a WAIT) and fails every later
    // one: the descriptor was closed. The host sees the hang-up at once.
    void hangUp();

private:
    explicit HostLink(int sock) : sock_(sock) {}
    bool call(const channel::Ask& ask, channel::Answer& answer, int fd = -1, int* fdBack = nullptr);
    bool mapLatches(int fd);
    int kick();
    int wait();

    std::mutex mu_;  // one request at a time: a socket carries one answer
    const int sock_;
    latch::Page* latches_ = nullptr;  // the host's, mapped here too
};

}  // namespace hostsim::detail

#endif
