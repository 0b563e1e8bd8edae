// SPDX-License-Identifier: Apache-2.0
// Control interface of the user-space host IPC device (libhostsim).
//
// The device takes over open/open64, ioctl, mmap/mmap64, munmap and close for
// "/dev/kyrdruipc" and the descriptors it hands out; everything else goes on
// to libc. Each open is one connection backed by a memfd whose descriptor is
// the one handed out; the host maps the same memfd at another address, so a
// guest pointer that leaks into shared memory points nowhere useful on the
// host side. It also takes over getuid and fopen/fopen64 of this process's
// /proc/<pid>/cmdline when a test sets them.
//
// Behind the device sits the host peer: the first 256 bytes of a connection's
// command stream are its handshake block, the rest is decoded as the
// test framing in hostpeer/framing.h. SEND feeds the bytes at offset 0 of the region to
// the peer; RECV writes the peer's next reply bytes at offset 0.
//
// Everything here is thread-safe. Fault injection, overrides, records and
// counts are process-wide and cleared by reset().
#ifndef HOSTSIM_HOSTSIM_H
#define HOSTSIM_HOSTSIM_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostpeer/stream_decoder.h"

namespace hostpeer {
struct Slice;
}

namespace hostsim {

namespace detail {
class HostLink;
}
namespace latch {
struct Page;
}

// Kinds of device requests, for fault injection and counting.
enum class Op { Open, GetCid, Map, Unmap, Send, Recv, Wait, Kick, Enable, Close, kCount };

// A cache line of the machines the simulator runs on.
constexpr size_t kCacheLine = 64;

// The host's side of one open of the device. Aligned to a cache line, and
// so a whole number of them in size: the slot host takes its lock on every
// pass, and a guest's record allocated beside it must not share a line with
// it. make_shared places its counts on a line of their own before it.
class alignas(kCacheLine) Connection {
public:
    int fd() const { return fd_; }
    // The host's own mapping of the region (null until the guest maps it),
    // at a different address from the guest's.
    unsigned char* hostRegion() const;
    uint32_t regionSize() const;
    // True once the guest closed the descriptor; a slot host thread ends then.
    // Lock-free: the slot host asks on every pass.
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // Blocks until the guest has kicked, then takes the kick. Kicks are
    // latched (at most one pending) until taken. False once closed.
    bool waitKick();
    // Takes a pending kick without blocking; false when none was pending.
    bool pollKick();
    // Wakes the guest's HPP_IOCTL_WAIT. Binary: at most one wake pending; a
    // WAIT returns at once when one is pending, and takes it.
    void wakeGuest();
    // True while a wake is pending (given and not yet taken by a WAIT).
    bool wakePending() const;

    // Hands command-stream bytes to the host peer: the handshake block
    // first, then the decoder. The reply calls, feed and the handshake are
    // the host's own: in the guest's process they answer only while the
    // host runs there. The stream's counts below answer in both modes.
    void feed(const unsigned char* data, size_t n);
    // The same for the slots of one pass of the slot host, under one lock.
    void feed(const hostpeer::Slice* slices, uint32_t count);
    // Reply stream of the peer.
    size_t replyAvailable() const;
    size_t takeReply(unsigned char* dst, size_t max);
    // Appends every reply byte the peer has to out, under one lock.
    void takeReply(std::vector<unsigned char>& out);
    void queueReply(const void* data, size_t n);

    // The handshake block as received so far (up to 256 bytes).
    std::vector<unsigned char> handshake() const;
    uint64_t byteCount() const;  // bytes decoded after the handshake block
    uint64_t checksum() const;   // their checksum (hostpeer/framing.h)
    uint64_t frames() const;
    bool decodeFailed() const;
    bool enabled() const;  // HPP_IOCTL_ENABLE was issued

    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

private:
    friend struct Device;
    void feedLocked(const unsigned char* data, size_t n);
    const int fd_;
    mutable std::mutex mu_;
    std::condition_variable kickCv_;
    std::condition_variable wakeCv_;
    // Stored under mu_, so that the waits on the two conditions see it.
    std::atomic<bool> closed_{false};
    bool kickPending_ = false;
    bool wakePending_ = false;
    bool enabled_ = false;
    unsigned char* guestBase_ = nullptr;
    unsigned char* hostBase_ = nullptr;
    uint32_t size_ = 0;
    std::vector<unsigned char> handshake_;
    std::unique_ptr<hostpeer::Peer> decoder_;
    std::thread slotHost_;
    // Set in the guest's process while the host runs in its own: every
    // request crosses over it.
    std::unique_ptr<detail::HostLink> link_;
    // Set in the host process: the kick and the wake live in the page the
    // guest's process maps too, not in the two conditions above.
    latch::Page* latches_ = nullptr;
    // The descriptor is the kernel driver's (HostMode::Driver).
    bool driver_ = false;
};

// Where the host of the connections opened from now on runs. By default in
// a process of its own: the druhost beside this library, which the device
// starts at the first open (a child of a fork starts its own), or the one
// listening at the socket path that the environment's DRU_HOSTSIM_HOST
// names. The host maps the region at an address of its own, and each
// request crosses to it; once it is gone, every request fails as on a
// closed device. DRU_HOSTSIM_HOST=inprocess, or InProcess here, keeps the
// host in this process, where a test scripts the device call by call (the
// faults below work in both modes; overrides, scripted replies, records,
// hooks and the host's view of the region only in this one).
// DRU_HOSTSIM_HOST=driver, or Driver here, in a guest whose kernel has the
// device's driver: open, map and every request but GET_CID go to the
// kernel's device, counted and faulted here; the channel class set here is
// handed to the driver's parameter, and the host peer's view comes from the
// driver.
enum class HostMode { Process, InProcess, Driver };
void setHostMode(HostMode mode);

// What each connection opened from now on feeds its command stream to, in
// the process its host runs in: the test framing's decoder unless set.
using PeerFactory = std::unique_ptr<hostpeer::Peer> (*)();
void setPeerFactory(PeerFactory make);
HostMode hostMode();
// The pid of the host process this process started, or -1.
pid_t hostPid();

// Resets fault injection, overrides, records, counts, the channel class,
// the user id, the process name and the manual host. Open connections and
// the slot host registration stay.
void reset();

// The connection behind a device descriptor, or null.
std::shared_ptr<Connection> connection(int fd);
// The descriptor of the most recent successful open, or -1.
int lastFd();

// GET_CID answers this class whatever was asked. By default it answers the
// class named by the environment's DRU_HOSTSIM_CLASS (a number, e.g. 3 so
// that a preloaded program gets the 4 MiB region whatever its uid), and
// without it 3 when a GROUP2 channel is asked for, else 2.
void setChannelClass(int cls);
// The value that the last GET_CID was given (1 asks for GROUP2).
int lastCidRequest();

// The nth call of op from now (1 = the next) fails with errno err and a
// negative result. Several may be armed at once.
void failCall(Op op, int nth, int err);

// The next SEND reports taken as the count of bytes taken, whatever it was
// given; the host takes that many of them (none when taken <= 0). Queued:
// each call overrides one more SEND.
void pushSendCount(int taken);
// The next RECV reports delivered, whatever it was asked; the host writes
// that many of its reply bytes (at most the region and what it has). Queued.
void pushRecvCount(int delivered);
// Appends bytes to the reply stream of connection fd.
void scriptReply(int fd, const void* data, size_t n);

// Without an override a RECV for n bytes delivers all the reply bytes the
// host has, up to the region size; it fails with ENODATA when the host has
// fewer than n, since the simulated host would never produce more.

struct SendRecord {
    int fd;
    int asked;                         // n passed in
    int taken;                         // count written back
    std::vector<unsigned char> bytes;  // bytes the host took
};
struct RecvRecord {
    int fd;
    int asked;
    int delivered;
};
struct MapRecord {
    void* addr;
    size_t len;
    int prot;
    int flags;
    long long offset;
};
std::vector<SendRecord> sends();
// Whether SEND and RECV keep their records (and SEND its bytes) for sends()
// and recvs() (on by default and after reset()); a long stream turns it off
// to keep memory flat.
void setRecordSends(bool on);
std::vector<RecvRecord> recvs();
// Flags of the last open of the device path, and the last device mmap.
int lastOpenFlags();
MapRecord lastMap();
// Requests of each kind since reset(), failed ones included.
int count(Op op);

// Each device request also costs one real system call, as a driver would
// at least, unless the environment's DRU_HOSTSIM_REQUEST_COST says "none" or
// a number of nanoseconds to spin instead. The cost in use, for reports.
std::string requestCostName();

// Off, the host takes what it is sent without reading it: a SEND is taken
// whole and uncopied, and the slot host frees each committed slot unread.
// The stream is then no longer decoded, so a connection that streamed
// unread bytes gets no replies. For measuring the guest's own cost; on by
// default and after reset().
void setHostReads(bool on);

// getuid() answers uid; nullopt gives the real one back.
void setUid(std::optional<uid_t> uid);
// fopen of /proc/<this pid>/cmdline reads these bytes (arguments separated
// by NUL); nullopt gives the real file back.
void setCmdline(std::optional<std::string> bytes);
// fopen of /proc/<this pid>/cmdline fails with ENOENT (until reset or
// setCmdline).
void hideCmdline();

using HostHook = std::function<void(Connection&)>;
// The slot host: run on a thread of its own that the device starts at
// HPP_IOCTL_ENABLE. On close the device marks the connection closed, wakes
// waitKick (which then returns false) and joins the thread before it unmaps
// the host's view, so the body must return soon after closed() turns true.
// Registered by default with the threaded slot host (slot_host.h).
// Null: ENABLE starts nothing. prepare, if given, runs in the guest's thread
// inside ENABLE before the thread starts, so that the host's layout of the
// region is in place when ENABLE returns.
void setSlotHost(HostHook run, HostHook prepare = nullptr);
// Manual host for single-threaded tests: onKick runs in the guest's thread
// at each KICK, onWait at each WAIT, before the request's normal handling
// (latching the kick; taking a wake, blocking until one is given), and
// onWoken after a WAIT has taken its wake, before it returns to the guest:
// the moment between the guest's wake-up and its next store. While a manual
// host is set, ENABLE starts no slot host thread. Null hooks are skipped;
// reset() clears them.
void setManualHost(HostHook onKick, HostHook onWait, HostHook onWoken = nullptr);

}  // namespace hostsim

#endif
