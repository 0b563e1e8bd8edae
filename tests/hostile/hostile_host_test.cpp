// The guest's public calls against a host that rewrites the shared region at
// every moment, not only inside KICK and WAIT (hostsim/hostile_writer.h).
// The writer is druhost --hostile, in a process of its own, writing through
// its own view at its own address: the ring on the slot pipe; on the classic
// pipe the reply bytes, and the counts SEND and RECV give back, now and then
// outside their bounds. The region lies between
// inaccessible pages and every caller's buffer ends at one; ASan watches
// recvBuf and sendBuf. The guest may end only through its fatal lines, must
// hand out only pointers into the region or its own buffers, and must come
// back from each call while the host keeps changing its answers.
//
// Each case runs DRU_HOSTILE_SECONDS seconds (default 6) and prints its
// calls per second.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DruLogger.h"
#include "hostsim/hostile_writer.h"
#include "hostsim/hostsim.h"
#include "lib/wire/ring_wire.h"
#include "tests/kit/log_capture.h"
#include "tests/kit/record.h"
#include "tests/kit/standing_host.h"

namespace {

using Clock = std::chrono::steady_clock;

// A call that has not come back after this long, while the host changes
// every answer many times a microsecond, spins on something the protocol
// does not make it wait for.
constexpr auto kCallBound = std::chrono::seconds(3);

constexpr int kClassicMapSize = 0x10000;
// Calls per record before a fresh one, when no fatal end came first.
constexpr int kCallsPerRecord = 2000;

double caseSeconds() {
    const char* s = getenv("DRU_HOSTILE_SECONDS");
    const double seconds = s ? strtod(s, nullptr) : 0;
    return seconds > 0 ? seconds : 6.0;
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Which call the guest is in and since when (0: between calls), for the
// watchdog.
struct CallWatch {
    std::atomic<int64_t> since{0};
    std::atomic<const char*> call{""};
};

using hostsim::pickOf;

// A thread that runs pass after pass until stopped.
class Loop {
public:
    explicit Loop(std::function<void()> pass)
        : pass_(std::move(pass)), thread_([this] {
              while (!stop_.load(std::memory_order_relaxed))
                  pass_();
          }) {}
    ~Loop() { stop(); }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    const std::function<void()> pass_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Cuts the record off (fd -1, which every loop of the guest tests) when a
// call overruns its bound, wherever its host runs; returns the call, or
// null.
const char* watchCall(Hst* hst, const CallWatch& watch) {
    const int64_t since = watch.since.load();
    if (since == 0 || nowNs() - since < std::chrono::nanoseconds(kCallBound).count())
        return nullptr;
    __atomic_store_n(&hst->fd, -1, __ATOMIC_RELAXED);
    return watch.call.load();
}

// [base, base + size) holds [p, p + len).
bool within(const unsigned char* p, int64_t len, const unsigned char* base, int64_t size) {
    if (base == nullptr || p < base) return false;
    return p - base <= size && len <= size - (p - base);
}

// The fatal line the entry is (its fixed start), or null: the lines the
// guest may end with when the host breaks the protocol.
const char* fatalLine(const std::string& entry) {
    static const char* const kLines[] = {
        "E hppPipeLock(50): Unexpected condition. lock old value 0x",
        "E _hppGetDataLength(152): Unexpected condition. Invalid last slice len ",
        "E _hppWaitForHostRead(222): Invalid case! host status=",
        "E hppRecv(554): Invalid case! host status=",
        "E hppRecv(568): Invalid case! host status=",
        "E hppRecv(585): Invalid case! host status=",
        "E hstRecv: 414: ioctl() failed: ret ",
        "E hstRecv: 357: ioctl() failed: ret ",
        "E hstFlush: 560: ioctl() failed: ret ",
        "E hstFlush: 605: ioctl() failed: ret ",
    };
    for (const char* line : kLines)
        if (entry.rfind(line, 0) == 0) return line;
    constexpr const char* kClosed = "] Connection closed by host (err = ";
    if (entry.rfind("E [", 0) == 0 && entry.find(kClosed) != std::string::npos) return kClosed;
    return nullptr;
}

// The guest: random public calls on one record, each handed-out pointer
// checked and each byte behind it touched.
class Guest {
public:
    Guest(CallWatch& watch, uint32_t seed, size_t callerMax)
        : watch_(watch), rng_(seed), caller_(callerMax) {
        for (size_t i = 0; i < callerMax; ++i)
            *caller_.tail(callerMax - i) = static_cast<unsigned char>(i);
    }

    // Runs calls until kCallsPerRecord, a fatal end or a fault is found.
    void runOn(Hst* hst) {
        hst_ = hst;
        for (int i = 0; i < kCallsPerRecord && problem.empty(); ++i) {
            oneCall();
            watch_.since.store(0);
            ++calls;
            checkRecord();
        }
    }

    uint64_t calls = 0;
    uint64_t sink = 0;
    std::string problem;

private:
    void enter(const char* call) {
        watch_.call.store(call);
        watch_.since.store(nowNs());
    }

    int64_t capacity() const {
        return hst_->hppEnabled ? int64_t{hst_->slotCount} * HPP_SLOT_SIZE : hst_->mapSize;
    }
    const unsigned char* regionData() const {
        return hst_->hppEnabled ? hst_->slotBase : hst_->mapBase;
    }

    // Lengths that matter to both pipes: small, about a slot, about the
    // ring or region, past it, and now and then nothing or less.
    int length(int64_t most) {
        const int64_t c = capacity();
        const int64_t table[] = {1, 4, 64, 4095, 4096, 4097, 3 * 4096L, c - 4096, c, c + 1, 0, -1};
        if (rng_() % 4) return 1 + static_cast<int>(rng_() % 256);
        return static_cast<int>(std::min(most, pickOf(rng_, table, 1, 2 * c)));
    }

    // The reply bytes the record promises lie in the buffer that holds them,
    // so the pointers it hands out later do too.
    void checkRecord() {
        const Hst& h = *hst_;
        bool ok = 0 <= h.readPos && h.readPos <= h.readAvail;
        if (h.hppEnabled)
            ok = ok && h.readAvail <= (h.recvBufLen != 0 ? h.recvBufSize : capacity());
        else
            ok = ok && h.readAvail <= h.mapSize && 0 <= h.recvBufPos &&
                 h.recvBufPos <= h.recvBufLen && h.recvBufLen <= h.recvBufSize;
        if (!ok)
            problem = "after " + std::string(watch_.call.load()) + " the record promises " +
                      std::to_string(h.readAvail) + " reply bytes, read " +
                      std::to_string(h.readPos) + ", past its buffers";
    }

    void oneCall() {
        if (hst_->hppEnabled && rng_() % 16 == 0) {
            enter("hstSync");
            hstSync(hst_);
            return;
        }
        switch (rng_() % 6) {
            case 0:
                return alloc();
            case 1:
                return allocCopy();
            case 2:
                return flush();
            case 3:
            case 4:
                return recv();
            default:
                return recvCopy();
        }
    }

    void alloc() {
        const int len = length(INT_MAX);
        enter("hstAlloc");
        unsigned char* p = hstAlloc(hst_, len);
        if (p == nullptr) return;
        if (!within(p, len, regionData(), capacity()) &&
            !within(p, len, hst_->sendBuf, hst_->sendBufSize)) {
            problem = "hstAlloc(" + std::to_string(len) + ") handed out space outside its buffers";
            return;
        }
        memset(p, 0x5A, static_cast<size_t>(len));
    }

    void allocCopy() {
        const int len = length(static_cast<int64_t>(caller_.capacity()));
        if (len <= 0) return;
        enter("hstAllocCopy");
        hstAllocCopy(hst_, caller_.tail(static_cast<size_t>(len)), static_cast<unsigned>(len));
    }

    void flush() {
        enter("hstFlush");
        hstFlush(hst_);
    }

    void recv() {
        // Far past any reply: only the slot pipe takes it to a fatal end (the
        // classic one cannot size its buffer and throws).
        const int len = hst_->hppEnabled && rng_() % 64 == 0 ? INT_MAX : length(INT_MAX);
        unsigned char* out = nullptr;
        enter("hstRecv");
        hstRecv(hst_, len, &out);
        if (len <= 0 || out == nullptr) return;
        if (!within(out, len, regionData(), capacity()) &&
            !within(out, len, hst_->recvBuf, hst_->recvBufSize)) {
            problem = "hstRecv(" + std::to_string(len) + ") handed out a reply outside its buffers";
            return;
        }
        for (int i = 0; i < len; i += 64)
            sink += out[i];
        sink += out[len - 1];
    }

    void recvCopy() {
        const int len = length(static_cast<int64_t>(caller_.capacity()));
        if (len <= 0) return;
        enter("hstRecvCopy");
        hstRecvCopy(hst_, caller_.tail(static_cast<size_t>(len)), len);
    }

    CallWatch& watch_;
    std::mt19937 rng_;
    kit::GuardedBuffer caller_;
    Hst* hst_ = nullptr;
};

struct RingCase {
    const char* name;
    std::vector<uint32_t> slotCounts;  // {0}: the classic pipe
};

void PrintTo(const RingCase& c, std::ostream* os) {
    *os << c.name;
}

// Both pipes' host is druhost --hostile.
class HostileHostTest : public ::testing::TestWithParam<RingCase> {
protected:
    void SetUp() override {
        host_.emplace(DRU_HOST_PROGRAM, "--hostile=1000");
        ASSERT_TRUE(host_->listening());
        setenv("DRU_HOSTSIM_HOST", host_->path().c_str(), 1);
    }
    void TearDown() override { unsetenv("DRU_HOSTSIM_HOST"); }

private:
    std::optional<kit::StandingHost> host_;
};

// A fresh record per round: its host rewrites it while the guest calls,
// until the round's calls are done or the guest ends fatally.
TEST_P(HostileHostTest, GuestStaysInsideItsBuffers) {
    const RingCase& rc = GetParam();
    const auto end = Clock::now() + std::chrono::duration<double>(caseSeconds());
    CallWatch watch;
    Guest guest(watch, 1, size_t{4} << 20);
    uint32_t round = 0;
    std::map<std::string, int> fatalEnds;
    const auto start = Clock::now();
    while (Clock::now() < end) {
        const uint32_t slots = rc.slotCounts[round % rc.slotCounts.size()];
        hostsim::reset();
        kit::GuardedRecord rec;
        if (slots)
            rec.openSlot(slots);
        else
            rec.openClassic(kClassicMapSize);
        kit::StderrCapture log;
        bool returned;
        const char* overran;
        {
            std::atomic<const char*> late{nullptr};
            Loop dog([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (late.load() == nullptr) late.store(watchCall(rec.hst, watch));
            });
            returned = kit::runGuarded(rec.hst, [&] { guest.runOn(rec.hst); });
            watch.since.store(0);
            dog.stop();
            overran = late.load();
        }
        const std::vector<std::string> entries = log.entries();
        ASSERT_EQ(overran, nullptr) << overran << " did not come back within its bound";
        ASSERT_EQ(guest.problem, "");
        for (const std::string& e : entries)
            ASSERT_NE(fatalLine(e), nullptr) << "logged: " << e;
        if (!returned) {
            ASSERT_FALSE(entries.empty()) << "a fatal end without its line";
            const std::string first = fatalLine(entries.front());
            ++fatalEnds[first.substr(2, first.find_first_of("(:") - 2)];
        }
        ++round;
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    printf("%s: %u records, %.0f calls/s", rc.name, round, static_cast<double>(guest.calls) / s);
    printf("; fatal ends:");
    for (const auto& [site, n] : fatalEnds)
        printf(" %s %d", site.c_str(), n);
    printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Pipes, HostileHostTest,
                         ::testing::Values(RingCase{"fewSlots", {2, 3, 5, 8}},
                                           RingCase{"fullRing", {1022}}, RingCase{"classic", {0}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
