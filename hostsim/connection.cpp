// SPDX-License-Identifier: Apache-2.0
// The host's side of one open of the device: its latches, its region and
// its host peer's stream.
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>

#include "hostpeer/ring_host.h"
#include "hostsim/host_link.h"
#include "hostsim/hostsim.h"
#include "hostsim/latch_page.h"
#include "hostsim/libc_next.h"
#include "lib/wire/doorbell_wire.h"

namespace hostsim {

namespace {

// The host peer's view as the kernel driver hands it; all zero when the
// driver cannot reach the host.
dru_vm_peer driverPeer(int fd) {
    dru_vm_peer view = {};
    // A failed ioctl may have left view partly filled, so it is zeroed again.
    if (detail::libc().ioctl(fd, DRU_VM_IOCTL_PEER, &view) != 0) view = {};
    return view;
}

std::atomic<PeerFactory> peerFactory{nullptr};

std::unique_ptr<hostpeer::Peer> makePeer() {
    const PeerFactory make = peerFactory.load(std::memory_order_acquire);
    return make ? make() : std::make_unique<hostpeer::StreamDecoder>();
}

}  // namespace

void setPeerFactory(PeerFactory make) {
    peerFactory.store(make, std::memory_order_release);
}

Connection::Connection(int fd) : fd_(fd), decoder_(makePeer()) {}

// Destroying a std::thread that is still joinable ends the process, hence the detach.
Connection::~Connection() {
    if (slotHost_.joinable())
        slotHost_.detach();  // only reached if the descriptor was never closed
}

unsigned char* Connection::hostRegion() const {
    std::lock_guard<std::mutex> g(mu_);
    return hostBase_;
}

uint32_t Connection::regionSize() const {
    std::lock_guard<std::mutex> g(mu_);
    return size_;
}

// Waits on the latch page when there is one, otherwise on kickPending_ under mu_. The flag keeps a
// kick given before the wait began, and several kicks given before one is taken count as one.
bool Connection::waitKick() {
    // The host process's watcher closes the page when the guest hangs up.
    if (latches_ != nullptr) return latch::take(*latches_, latches_->kick, -1);
    std::unique_lock<std::mutex> lk(mu_);
    kickCv_.wait(lk, [&] { return kickPending_ || closed_; });
    // Closing wins over a pending kick: the caller gets false and the kick is not taken.
    if (closed_) return false;
    kickPending_ = false;
    return true;
}

bool Connection::pollKick() {
    if (latches_ != nullptr) return latch::poll(latches_->kick);
    std::lock_guard<std::mutex> g(mu_);
    // Read and cleared in one locked section, so one kick cannot satisfy two callers.
    bool had = kickPending_;
    kickPending_ = false;
    return had;
}

void Connection::wakeGuest() {
    if (latches_ != nullptr) return latch::give(latches_->wake);
    std::lock_guard<std::mutex> g(mu_);
    // A notification with no waiter is lost, so the flag records the wake.
    wakePending_ = true;
    wakeCv_.notify_all();
}

bool Connection::wakePending() const {
    // Only looks at the latch; the wake stays pending.
    if (latches_ != nullptr) return latches_->wake.load() == latch::kGiven;
    std::lock_guard<std::mutex> g(mu_);
    return wakePending_;
}

void Connection::feedLocked(const unsigned char* data, size_t n) {
    size_t block = std::min(n, hostpeer::kHandshakeSize - handshake_.size());
    handshake_.insert(handshake_.end(), data, data + block);
    decoder_->feed(data + block, n - block);
}

void Connection::feed(const unsigned char* data, size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    feedLocked(data, n);
}

// One lock covers the whole pass, so no other feed or takeReply comes between its slices.
void Connection::feed(const hostpeer::Slice* slices, uint32_t count) {
    std::lock_guard<std::mutex> g(mu_);
    for (uint32_t i = 0; i < count; ++i)
        feedLocked(slices[i].data, slices[i].len);
}

size_t Connection::replyAvailable() const {
    std::lock_guard<std::mutex> g(mu_);
    return decoder_->replyAvailable();
}

size_t Connection::takeReply(unsigned char* dst, size_t max) {
    std::lock_guard<std::mutex> g(mu_);
    return decoder_->takeReply(dst, max);
}

void Connection::takeReply(std::vector<unsigned char>& out) {
    std::lock_guard<std::mutex> g(mu_);
    const size_t at = out.size();
    out.resize(at + decoder_->replyAvailable());
    decoder_->takeReply(out.data() + at, out.size() - at);
}

void Connection::queueReply(const void* data, size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    decoder_->queueReply(static_cast<const unsigned char*>(data), n);
}

std::vector<unsigned char> Connection::handshake() const {
    std::lock_guard<std::mutex> g(mu_);
    return handshake_;
}

uint64_t Connection::byteCount() const {
    if (driver_) return driverPeer(fd_).bytes;
    if (link_) return link_->peer().bytes;
    std::lock_guard<std::mutex> g(mu_);
    return decoder_->byteCount();
}

uint64_t Connection::checksum() const {
    if (driver_) return driverPeer(fd_).checksum;
    if (link_) return link_->peer().checksum;
    std::lock_guard<std::mutex> g(mu_);
    return decoder_->checksum();
}

uint64_t Connection::frames() const {
    if (driver_) return driverPeer(fd_).frames;
    if (link_) return link_->peer().frames;
    std::lock_guard<std::mutex> g(mu_);
    return decoder_->frames();
}

bool Connection::decodeFailed() const {
    if (driver_) return driverPeer(fd_).failed != 0;
    if (link_) return link_->peer().failed != 0;
    std::lock_guard<std::mutex> g(mu_);
    return decoder_->failed();
}

bool Connection::enabled() const {
    std::lock_guard<std::mutex> g(mu_);
    return enabled_;
}

}  // namespace hostsim
