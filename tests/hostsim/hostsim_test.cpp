// SPDX-License-Identifier: Apache-2.0
// The user-space device: its bounds, fault injection, the shared mapping, the
// kick and wake latches, the manual host and the slot host thread, and the
// identity take-overs.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hostpeer/framing.h"
#include "hostsim/hostsim.h"
#include "lib/wire/device_wire.h"

namespace {

using hostsim::Op;

// One device connection, opened and mapped.
class Device : public ::testing::Test {
protected:
    // Both the mapping length and the upper bound the device holds SEND and RECV to: tests probe
    // it with kSize + 1, which is 65537.
    static constexpr int kSize = 0x10000;
    // reset() has to come before the open, because the counts, call records and planned faults
    // belong to the process and not to one connection. A test that expects count(Op::Send) to be 2
    // relies on starting from zero.
    void SetUp() override {
        hostsim::reset();
        fd_ = open(kHstDevicePath, O_RDWR);
        ASSERT_GT(fd_, 0);
        void* base = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        ASSERT_NE(base, MAP_FAILED);
        base_ = static_cast<unsigned char*>(base);
        conn_ = hostsim::connection(fd_);
        ASSERT_TRUE(conn_);
    }
    // A test that unmaps or closes for itself sets base_ to null or fd_ to -1, so nothing is
    // released twice here. The last reset() drops hooks and overrides before the next test.
    void TearDown() override {
        if (base_) munmap(base_, kSize);
        if (fd_ > 0) close(fd_);
        hostsim::reset();
    }
    // The device reads the request's value from v and writes its answer over it, so one int
    // carries both directions. out receives v even when the call failed, and then says nothing
    // about success; errno is left as the ioctl set it.
    int req(unsigned long code, int value, int* out = nullptr) {
        int v = value;
        int r = ioctl(fd_, code, &v);
        if (out) *out = v;
        return r;
    }

    int fd_ = -1;
    unsigned char* base_ = nullptr;
    // Shared ownership keeps the host's state alive after close(), which lets tests ask for
    // closed() or hostRegion() on a connection whose descriptor is gone.
    std::shared_ptr<hostsim::Connection> conn_;
};

TEST_F(Device, HostSeesTheSameBytesAtAnotherAddress) {
    EXPECT_NE(conn_->hostRegion(), base_);
    EXPECT_EQ(conn_->regionSize(), static_cast<uint32_t>(kSize));
    // Written through the guest's mapping and read through the host's: equal bytes at unequal
    // addresses show one memory mapped twice.
    base_[5] = 42;
    EXPECT_EQ(conn_->hostRegion()[5], 42);
}

// The host's state of a connection covers whole cache lines: no guest
// record allocated beside it shares one with the lock the slot host takes.
TEST_F(Device, HostStateLiesOnCacheLinesOfItsOwn) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(conn_.get()) % hostsim::kCacheLine, 0u);
    // An aligned start alone is not enough: the size must also be a multiple of the line, or the
    // next object could begin on this one's last line.
    EXPECT_EQ(sizeof(hostsim::Connection) % hostsim::kCacheLine, 0u);
}

TEST_F(Device, SendFeedsHandshakeThenDecoderAndRecvDeliversReplies) {
    // The first 256 bytes of a stream are the handshake, whatever they hold; only what follows
    // reaches the frame decoder. The frame asks for a reply of 300 bytes with seed 4, the same
    // seed that fillReply gets below. Hence byteCount() equals the frame's size and leaves out the
    // 256.
    std::vector<unsigned char> stream(256, 'h');
    std::vector<unsigned char> frame = hostpeer::replyFrame(300, 4);
    stream.insert(stream.end(), frame.begin(), frame.end());
    memcpy(base_, stream.data(), stream.size());
    int taken = 0;
    ASSERT_EQ(req(HST_IOCTL_SEND, static_cast<int>(stream.size()), &taken), 0);
    EXPECT_EQ(taken, static_cast<int>(stream.size()));
    EXPECT_EQ(conn_->handshake(), std::vector<unsigned char>(256, 'h'));
    EXPECT_EQ(conn_->byteCount(), frame.size());

    int delivered = 0;
    // RECV's value is no upper limit on the delivery: 10 are asked for and all 300 waiting bytes
    // come. They land at the region's start, over the bytes just sent.
    ASSERT_EQ(req(HST_IOCTL_RECV, 10, &delivered), 0);
    EXPECT_EQ(delivered, 300);  // all it has, within the region
    std::vector<unsigned char> want(300);
    hostpeer::fillReply(4, 0, want.data(), want.size());
    EXPECT_EQ(std::vector<unsigned char>(base_, base_ + 300), want);
    errno = 0;
    // With the reply drained, a RECV fails at once with ENODATA and does not block.
    EXPECT_EQ(req(HST_IOCTL_RECV, 1), -1);
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(Device, HostThatReadsNothingTakesSendsWholeUntilReset) {
    // The handshake must be complete first, or the frame below would count as part of it and
    // byteCount() would stay 0 for the wrong reason.
    memset(base_, 0, 256);
    ASSERT_EQ(req(HST_IOCTL_SEND, 256), 0);
    std::vector<unsigned char> frame = hostpeer::replyFrame(8, 1);
    memcpy(base_, frame.data(), frame.size());
    // The guest sees no difference, since SEND still reports the full count; only the decoder goes
    // unfed, so no reply is produced either.
    hostsim::setHostReads(false);
    int taken = 0;
    ASSERT_EQ(req(HST_IOCTL_SEND, static_cast<int>(frame.size()), &taken), 0);
    EXPECT_EQ(taken, static_cast<int>(frame.size()));
    EXPECT_EQ(conn_->byteCount(), 0u);
    EXPECT_EQ(conn_->replyAvailable(), 0u);
    // Only the process-wide settings go back to their defaults. The open connection survives, and
    // the region still holds the frame, so it can be sent again without another copy.
    hostsim::reset();  // reads again
    ASSERT_EQ(req(HST_IOCTL_SEND, static_cast<int>(frame.size())), 0);
    EXPECT_EQ(conn_->byteCount(), frame.size());
    EXPECT_EQ(conn_->replyAvailable(), 8u);
}

// A long stream turns recording off: the requests still feed the host and
// deliver, but neither kind leaves a record behind (memory stays flat).
TEST_F(Device, RecordsOfSendAndRecvOnlyWhileRecording) {
    memset(base_, 0, 256);
    ASSERT_EQ(req(HST_IOCTL_SEND, 256), 0);
    std::vector<unsigned char> frame = hostpeer::replyFrame(8, 1);
    for (bool recording : {false, true}) {
        hostsim::setRecordSends(recording);
        // Copied anew in each pass, because the RECV of the pass before wrote its 8 reply bytes
        // over the region's start.
        memcpy(base_, frame.data(), frame.size());
        // byteCount() grows over the connection's life, so each pass compares with its own
        // starting value.
        const size_t before = conn_->byteCount();
        ASSERT_EQ(req(HST_IOCTL_SEND, static_cast<int>(frame.size())), 0);
        EXPECT_EQ(conn_->byteCount(), before + frame.size());
        int delivered = 0;
        ASSERT_EQ(req(HST_IOCTL_RECV, 8, &delivered), 0);
        EXPECT_EQ(delivered, 8);
        EXPECT_EQ(hostsim::recvs().size(), recording ? 1u : 0u) << recording;
        // The handshake's SEND came before recording was first turned off.
        EXPECT_EQ(hostsim::sends().size(), recording ? 2u : 1u) << recording;
    }
}

// Each thread remembers the connection it last found: a descriptor closed
// and opened again under the same number must reach the new connection,
// even while the old one is still held.
TEST_F(Device, ReopenedDescriptorReachesItsNewConnection) {
    const std::shared_ptr<hostsim::Connection> old = conn_;
    const int oldFd = fd_;
    // This request makes the thread look up the old connection; without it there would be nothing
    // remembered to go stale. It also completes the old handshake.
    ASSERT_EQ(req(HST_IOCTL_SEND, 256), 0);
    munmap(base_, kSize);
    base_ = nullptr;
    ASSERT_EQ(close(fd_), 0);
    fd_ = open(kHstDevicePath, O_RDWR);
    // open() takes the lowest free number, which is the one just closed. If the number differed,
    // the test would not exercise the reuse it is about.
    ASSERT_EQ(fd_, oldFd);
    void* base = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    ASSERT_NE(base, MAP_FAILED);
    base_ = static_cast<unsigned char*>(base);
    ASSERT_EQ(req(HST_IOCTL_SEND, 256), 0);
    // Had the second SEND gone to the old connection, whose handshake was already full, its 256
    // bytes would have shown up in old->byteCount() and this handshake would be empty.
    EXPECT_EQ(hostsim::connection(fd_)->handshake().size(), 256u);
    EXPECT_EQ(old->byteCount(), 0u);
    EXPECT_EQ(hostsim::count(Op::Send), 2);
}

TEST_F(Device, RequestsOutsideTheirBoundsAreRefused) {
    struct Case {
        unsigned long code;
        int value;
        int err;
    } cases[] = {
        {HST_IOCTL_SEND, 0, EINVAL},         {HST_IOCTL_SEND, kSize + 1, EINVAL},
        {HST_IOCTL_RECV, 0, EINVAL},         {HST_IOCTL_RECV, -1, EINVAL},
        {HST_IOCTL_RECV, kSize + 1, EINVAL}, {0x7008, 0, ENOTTY},
    };
    for (const Case& c : cases) {
        // Cleared so that a value left by the case before cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(req(c.code, c.value), -1) << std::hex << c.code << " " << c.value;
        EXPECT_EQ(errno, c.err);
    }
    // A second mapping of the same connection, or one at an offset.
    EXPECT_EQ(mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd_, 0), MAP_FAILED);
    // The refused mapping leaves this descriptor open but unmapped, so the SEND of 1 below fails
    // although 1 is within the bounds.
    int other = open(kHstDevicePath, O_RDWR);
    EXPECT_EQ(mmap(nullptr, kSize, PROT_READ, MAP_SHARED, other, 4096), MAP_FAILED);
    int one = 1;
    EXPECT_EQ(ioctl(other, HST_IOCTL_SEND, &one), -1);  // nothing mapped yet
    close(other);
}

TEST_F(Device, ClassAnswersAndOverridesAndFaults) {
    int cls = 0;
    // Without an override the answer depends on the value passed in: 0 gives 2 and 1 gives 3.
    // setChannelClass() then replaces the answer, so the same request with 1 gives 7.
    EXPECT_EQ(req(HST_IOCTL_GET_CID, 0, &cls), 0);
    EXPECT_EQ(cls, 2);
    EXPECT_EQ(req(HST_IOCTL_GET_CID, 1, &cls), 0);
    EXPECT_EQ(cls, 3);
    EXPECT_EQ(hostsim::lastCidRequest(), 1);
    hostsim::setChannelClass(7);
    EXPECT_EQ(req(HST_IOCTL_GET_CID, 1, &cls), 0);
    EXPECT_EQ(cls, 7);

    // The number counts calls from here on: the first still succeeds, the second fails with EIO
    // and the third succeeds again. The failed call is counted too, so three calls above and three
    // here make 6.
    hostsim::failCall(Op::GetCid, 2, EIO);
    EXPECT_EQ(req(HST_IOCTL_GET_CID, 0), 0);
    errno = 0;
    EXPECT_EQ(req(HST_IOCTL_GET_CID, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(req(HST_IOCTL_GET_CID, 0), 0);
    EXPECT_EQ(hostsim::count(Op::GetCid), 6);

    // Scripted counts replace the device's own. Of 10 bytes offered, 3 are taken and recorded; the
    // RECV reports 65541, more than the region holds, while the bytes written are still the
    // scripted "abcdef".
    hostsim::pushSendCount(3);
    hostsim::pushRecvCount(kSize + 5);
    hostsim::scriptReply(fd_, "abcdef", 6);
    int taken = 0, delivered = 0;
    EXPECT_EQ(req(HST_IOCTL_SEND, 10, &taken), 0);
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(hostsim::sends().back().bytes.size(), 3u);
    EXPECT_EQ(req(HST_IOCTL_RECV, 1, &delivered), 0);
    EXPECT_EQ(delivered, kSize + 5);
    EXPECT_EQ(memcmp(base_, "abcdef", 6), 0);
    EXPECT_EQ(conn_->replyAvailable(), 0u);
}

TEST_F(Device, KickIsLatchedUntilTakenAndEndsWithClose) {
    EXPECT_FALSE(conn_->pollKick());
    EXPECT_EQ(ioctl(fd_, HPP_IOCTL_KICK), 0);
    EXPECT_EQ(ioctl(fd_, HPP_IOCTL_KICK), 0);
    EXPECT_TRUE(conn_->waitKick());   // latched before the host waited
    EXPECT_FALSE(conn_->pollKick());  // at most one pending
    std::atomic<bool> ended{false};
    // The loop ends only when waitKick() returns false, which close() brings about. The join below
    // would hang if closing did not wake a waiting host.
    std::thread host([&] {
        while (conn_->waitKick()) {
        }
        ended = true;
    });
    EXPECT_EQ(ioctl(fd_, HPP_IOCTL_KICK), 0);
    close(fd_);
    fd_ = -1;
    host.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(conn_->closed());
}

TEST_F(Device, WakeIsBinaryAndTakenByWait) {
    conn_->wakeGuest();
    conn_->wakeGuest();
    EXPECT_TRUE(conn_->wakePending());
    EXPECT_EQ(ioctl(fd_, HPP_IOCTL_WAIT), 0);  // returns at once
    EXPECT_FALSE(conn_->wakePending());        // the second wake was not kept

    // The sleep makes it likely that the WAIT is already blocked, but the result does not depend
    // on it: an early wake would be latched and the WAIT would take it.
    std::thread host([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        conn_->wakeGuest();
    });
    EXPECT_EQ(ioctl(fd_, HPP_IOCTL_WAIT), 0);  // blocks until the host wakes
    host.join();
}

TEST_F(Device, ManualHostRunsInTheGuestThreadBeforeTheRequest) {
    std::thread::id kickedOn, waitedOn;
    int order = 0, kickAt = 0, waitAt = 0;
    // The first hook runs inside a KICK and the second inside a WAIT, both on the calling thread
    // and before the request takes effect. That is why pollKick() is false within the hook and
    // true after the ioctl returns. With no other thread to give a wake, the second hook must do
    // so itself or the WAIT would block forever.
    hostsim::setManualHost(
        [&](hostsim::Connection& c) {
            kickedOn = std::this_thread::get_id();
            kickAt = ++order;
            EXPECT_FALSE(c.pollKick());  // not latched yet
        },
        [&](hostsim::Connection& c) {
            waitedOn = std::this_thread::get_id();
            waitAt = ++order;
            c.wakeGuest();  // so that the WAIT returns
        });
    EXPECT_EQ(ioctl(fd_, HPP_IOCTL_KICK), 0);
    EXPECT_TRUE(conn_->pollKick());
    EXPECT_EQ(ioctl(fd_, HPP_IOCTL_WAIT), 0);
    EXPECT_EQ(kickedOn, std::this_thread::get_id());
    EXPECT_EQ(waitedOn, std::this_thread::get_id());
    EXPECT_EQ(kickAt, 1);
    EXPECT_EQ(waitAt, 2);
    EXPECT_EQ(ioctl(fd_, HPP_IOCTL_ENABLE), 0);  // starts no thread in manual mode

    hostsim::failCall(Op::Kick, 1, EIO);
    hostsim::failCall(Op::Wait, 1, EINTR);
    EXPECT_EQ(ioctl(fd_, HPP_IOCTL_KICK), -1);
    EXPECT_EQ(ioctl(fd_, HPP_IOCTL_WAIT), -1);
    EXPECT_EQ(order, 2);  // a failing request runs no hook
}

TEST_F(Device, SlotHostRunsFromEnableUntilClose) {
    // Atomic because the slot host body writes them on its own thread while the test reads them.
    std::atomic<int> kicks{0};
    std::atomic<bool> running{false}, ended{false};
    hostsim::setSlotHost([&](hostsim::Connection& c) {
        running = true;
        while (c.waitKick())
            ++kicks;
        // The host's view is still mapped while the body runs.
        EXPECT_NE(c.hostRegion(), nullptr);
        ended = true;
    });
    EXPECT_EQ(ioctl(fd_, HPP_IOCTL_ENABLE), 0);
    EXPECT_EQ(ioctl(fd_, HPP_IOCTL_ENABLE), 0);  // one thread only
    EXPECT_TRUE(conn_->enabled());
    EXPECT_EQ(ioctl(fd_, HPP_IOCTL_KICK), 0);
    // Waits until the host has taken the kick, so that the close below meets a body known to be
    // running.
    while (kicks == 0) {
    }
    munmap(base_, kSize);
    base_ = nullptr;
    // Closing makes waitKick() return false and then joins the thread, so ended can be checked at
    // once. The host's view is released only after that, which is why hostRegion() is null here
    // but was not in the body.
    EXPECT_EQ(close(fd_), 0);
    fd_ = -1;
    EXPECT_TRUE(running);
    EXPECT_TRUE(ended);  // joined before close returned
    EXPECT_EQ(conn_->hostRegion(), nullptr);
    // The body captured this test's locals by reference, so it is dropped before they go out of
    // scope.
    hostsim::setSlotHost(nullptr);
}

TEST_F(Device, FaultsAtOpenMapAndUnmap) {
    // A planned fault hits one call and is then spent, so the same call succeeds when repeated.
    // The 64-bit names are used here to show that they reach the device as the plain ones do.
    hostsim::failCall(Op::Open, 1, EACCES);
    errno = 0;
    EXPECT_EQ(open64(kHstDevicePath, O_RDWR), -1);
    EXPECT_EQ(errno, EACCES);
    int fd = open64(kHstDevicePath, O_RDWR);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(hostsim::lastFd(), fd);
    hostsim::failCall(Op::Map, 1, ENOMEM);
    EXPECT_EQ(mmap64(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    void* base = mmap64(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(base, MAP_FAILED);
    // A failed unmap leaves the mapping in place, so the second munmap still has something to
    // release.
    hostsim::failCall(Op::Unmap, 1, EINVAL);
    EXPECT_EQ(munmap(base, 4096), -1);
    EXPECT_EQ(munmap(base, 4096), 0);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(hostsim::connection(fd), nullptr);
    EXPECT_EQ(hostsim::count(Op::Close), 1);
}

// The device tells its own descriptors and mappings from libc's through
// small lock-free tables; descriptors and mappings beyond them must still
// reach the device.
TEST(PassThrough, DescriptorsAndMappingsBeyondTheQuickTablesStillReachTheDevice) {
    hostsim::reset();
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit raised = old;
    // The fillers use numbers 0 to 4095 and the 300 devices need those above, 4396 in all, so a
    // limit of 4400 is the least that will do. The hard limit may forbid it, and the test is then
    // skipped.
    raised.rlim_cur = std::min<rlim_t>(old.rlim_max, 8192);
    if (raised.rlim_cur < 4400 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
        GTEST_SKIP() << "cannot open 4400 descriptors";
    // Each open takes the lowest free number: once 4095 is taken, all are.
    std::vector<int> filler;
    while (filler.empty() || filler.back() < 4095) {
        filler.push_back(open("/dev/null", O_RDONLY));
        ASSERT_GE(filler.back(), 0);
    }
    struct Mapped {
        int fd;
        unsigned char* base;
    };
    std::vector<Mapped> maps;
    for (int i = 0; i < 300; ++i) {
        const int fd = open(kHstDevicePath, O_RDWR);
        ASSERT_GE(fd, 4096);
        int cls = 0;
        ASSERT_EQ(ioctl(fd, HST_IOCTL_GET_CID, &cls), 0);
        EXPECT_EQ(cls, kHstClassSmall);
        void* base = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(base, MAP_FAILED);
        maps.push_back({fd, static_cast<unsigned char*>(base)});
        // A different mark per mapping shows that a lookup finds the right region. The cast wraps,
        // 256 giving 0 again, which does no harm as each mark is checked right after it is
        // written.
        maps.back().base[7] = static_cast<unsigned char>(i);
        EXPECT_EQ(hostsim::connection(fd)->hostRegion()[7], static_cast<unsigned char>(i));
    }
    for (const Mapped& m : maps) {
        EXPECT_EQ(munmap(m.base, 4096), 0);
        EXPECT_EQ(close(m.fd), 0);
    }
    // Counted before the fillers are closed, though those would not matter: a close of /dev/null
    // is not counted as the device's.
    EXPECT_EQ(hostsim::count(Op::Unmap), 300);
    EXPECT_EQ(hostsim::count(Op::Close), 300);
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
}

TEST(PassThrough, OtherFilesReachLibc) {
    hostsim::reset();
    int fd = open("/dev/null", O_RDWR);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(hostsim::connection(fd), nullptr);
    int n = 0;
    EXPECT_EQ(ioctl(fd, FIONREAD, &n), -1);  // a character device without it
    void* anon = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(anon, MAP_FAILED);
    EXPECT_EQ(munmap(anon, 4096), 0);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(hostsim::count(Op::Close), 0);
}

TEST(Identity, UidAndProcessNameAreTakenOver) {
    hostsim::reset();
    // Read before the override, as the value that nullopt must bring back.
    uid_t real = getuid();
    hostsim::setUid(10042);
    EXPECT_EQ(getuid(), 10042u);
    hostsim::setUid(std::nullopt);
    EXPECT_EQ(getuid(), real);

    char path[64];
    snprintf(path, sizeof path, "/proc/%d/cmdline", getpid());
    // The length is given because the text holds NUL bytes: 5 + 1 + 3 + 1 makes 10, where a plain
    // C string would end after "com.x". The read below asks for 32 and must get exactly these 10.
    hostsim::setCmdline(std::string("com.x\0arg\0", 10));
    FILE* f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    char buf[32] = {};
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), 10u);
    EXPECT_EQ(memcmp(buf, "com.x\0arg\0", 10), 0);
    fclose(f);
    FILE* other = fopen("/proc/self/status", "r");  // other paths untouched
    EXPECT_NE(other, nullptr);
    fclose(other);

    // Hiding outranks the text set above: opening the path now fails as if the file did not exist,
    // until reset() lifts both.
    hostsim::hideCmdline();
    errno = 0;
    EXPECT_EQ(fopen64(path, "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    hostsim::reset();
    f = fopen(path, "r");
    ASSERT_NE(f, nullptr);  // the real file again
    fclose(f);
}

// The library's trace file where the setting sends it: a regular file is
// appended to; a FIFO (that nobody reads, or that somebody does) or a device
// fails the open at once, as a missing directory would on the device.
TEST(Identity, TraceFileOpensOnlyAsARegularFileAndNeverBlocks) {
    char dir[] = "/tmp/dru_trace_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string regular = std::string(dir) + "/trace", fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    for (const std::string& target : {regular, fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(target);
        setenv("DRU_HOSTSIM_TRACE_FILE", target.c_str(), 1);
        FILE* f = fopen("/data/local/tmp/dru_gl.log", "a");
        EXPECT_EQ(f != nullptr, target == regular);
        if (!f) continue;
        EXPECT_GE(fputs("line\n", f), 0);
        fclose(f);
    }
    close(reader);
    unsetenv("DRU_HOSTSIM_TRACE_FILE");
    unlink(fifo.c_str());
    unlink(regular.c_str());
    rmdir(dir);
}

}  // namespace
