// The guest's public calls against a host thread that rewrites the shared
// region at every moment, not only inside KICK and WAIT: header fields and
// slice lengths of the slot ring with legal, boundary and huge values, slot
// bytes, and the classic region's reply bytes and device counts. The region
// lies between inaccessible pages and every caller's buffer ends at one;
// ASan watches recvBuf and sendBuf. The guest may end only through its fatal
// lines, must hand out only pointers into the region or its own buffers, and
// must come back from each call while the host keeps changing its answers.
//
// Each case runs DRU_HOSTILE_SECONDS seconds (default 6) and prints its
// calls and host writes per second.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DruLogger.h"
#include "hostsim/hostsim.h"
#include "tests/kit/guarded_record.h"
#include "tests/kit/log_capture.h"
#include "wire/ring_wire.h"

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
// writer's watch.
struct CallWatch {
    std::atomic<int64_t> since{0};
    std::atomic<const char*> call{""};
};

// One of the values in the table, or (a third of the time) a random one in
// [lo, hi].
template <typename T, size_t N>
T pickOf(std::mt19937& rng, const T (&table)[N], int64_t lo, int64_t hi) {
    const uint32_t i = rng() % (N + N / 2);
    if (i < N) return table[i];
    return static_cast<T>(std::uniform_int_distribution<int64_t>(lo, hi)(rng));
}

// The host thread: rewrites the region until stopped, and cuts the record
// off (fd -1, which every loop of the guest tests) when a call overruns.
class HostileHost {
public:
    HostileHost(Hst* hst, unsigned char* region, CallWatch& watch, uint32_t seed)
        : hst_(hst),
          region_(region),
          size_(static_cast<uint32_t>(hst->mapSize)),
          slots_(hst->hppEnabled ? hst->slotCount : 0),
          watch_(watch),
          rng_(seed),
          thread_([this] { run(); }) {}
    ~HostileHost() { stop(); }
    HostileHost(const HostileHost&) = delete;
    HostileHost& operator=(const HostileHost&) = delete;

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    uint64_t writes() const { return writes_; }
    // The call that overran its bound, or null.
    const char* overran() const { return overran_.load(); }

private:
    void run() {
        while (!stop_.load(std::memory_order_relaxed)) {
            if (slots_ && rng_() % 2) {
                flipBurst(256);
            } else {
                for (int i = 0; i < 256; ++i)
                    slots_ ? writeRing() : writeClassic();
            }
            writes_ += 256;
            watchGuest();
        }
    }

    void watchGuest() {
        const int64_t since = watch_.since.load();
        if (since == 0 || overran_.load() ||
            nowNs() - since < std::chrono::nanoseconds(kCallBound).count())
            return;
        overran_.store(watch_.call.load());
        __atomic_store_n(&hst_->fd, -1, __ATOMIC_RELAXED);
    }

    // The classic region holds reply bytes only: the host may change them
    // while a caller reads them, and the guest must not care.
    void writeClassic() {
        const uint32_t at = rng_() % size_;
        const uint32_t n = std::min<uint32_t>(size_ - at, 1 + rng_() % 256);
        memset(region_ + at, static_cast<int>(rng_()), n);
    }

    uint32_t index() {
        const uint32_t s = slots_;
        const uint32_t table[] = {0,         1,       s - 1,       s,          s + 1,
                                  2 * s - 1, INT_MAX, 0x80000000u, UINT32_MAX, UINT32_MAX - s + 1};
        return pickOf(rng_, table, 0, rng_() % 2 ? 2 * int64_t{s} : UINT32_MAX);
    }
    // Boundary and huge lengths, and random ones of any size.
    uint32_t hostileSliceLen() {
        const uint32_t table[] = {HPP_SLOT_SIZE + 1, 8192, INT_MAX, 0x80000000u, UINT32_MAX};
        return pickOf(rng_, table, 0, UINT32_MAX);
    }
    // Mostly what a host writes, so that the guest gets on to the next read;
    // a hostile length a quarter of the time.
    uint32_t sliceLen() {
        const uint32_t table[] = {0, 1, HPP_SLOT_SIZE - 1, HPP_SLOT_SIZE};
        return rng_() % 4 ? pickOf(rng_, table, 0, HPP_SLOT_SIZE) : hostileSliceLen();
    }
    // Every status, the ones a host shows most of the time.
    uint8_t status() {
        const uint8_t table[] = {HPP_HOST_BUSY, HPP_HOST_IDLE, HPP_HOST_MORE};
        return rng_() % 16 ? table[rng_() % 3] : static_cast<uint8_t>(rng_());
    }
    // Mostly a host taking and leaving the lock; now and then a broken byte.
    uint8_t lockByte() {
        if (rng_() % 64) return rng_() % 2 ? HPP_LOCK_FREE : HPP_LOCK_HELD;
        return static_cast<uint8_t>(rng_());
    }
    // The last slice of the part that idxTail names now, the one the guest
    // is about to read.
    uint32_t currentSlice(HppHeader* hdr) {
        const uint32_t k = hppSlotOf(hppLoad(hdr->idxTail), slots_);
        return k == 0 ? slots_ - 1 : k - 1;
    }
    // Half the slice writes go to the current one.
    uint32_t sliceSlot(HppHeader* hdr) { return rng_() % 2 ? rng_() % slots_ : currentSlice(hdr); }

    // One field toggled n times between two values: a guest that checks a
    // value and reads it again sees both.
    template <typename T>
    static void flip(T& field, T a, T b, int n) {
        for (int i = 0; i < n; ++i)
            hppStore(field, i % 2 ? a : b);
    }
    void flipBurst(int n) {
        HppHeader* hdr = hppHeaderAt(region_);
        switch (rng_() % 4) {
            case 0: {
                const uint32_t legal = rng_() % (HPP_SLOT_SIZE + 1);
                flip(hdr->sliceLen[currentSlice(hdr)], legal, hostileSliceLen(), n);
                break;
            }
            case 1:
                flip(hdr->idxTail, index(), index(), n);
                break;
            case 2:
                flip(hdr->idxHead, index(), index(), n);
                break;
            default:
                flip(hdr->hostStatus, status(), status(), n);
        }
    }

    void writeRing() {
        HppHeader* hdr = hppHeaderAt(region_);
        switch (rng_() % 10) {
            case 0:
                hppStore(hdr->idxTail, index());
                break;
            case 1:
                hppStore(hdr->idxHead, index());
                break;
            case 2:
                hppSetSliceLen(hdr, sliceSlot(hdr), sliceLen());
                break;
            case 3:
                hppCommitSlot(hdr, rng_() % slots_, sliceLen(), index());
                break;
            case 4:
                hppStore(hdr->hostStatus, status());
                break;
            case 5:
                hppStore(hdr->guestStatus, status());
                break;
            case 6:
                hppStore(hdr->lock, lockByte());
                break;
            case 7:
                hppStore(hdr->respReady, uint8_t(rng_() % 4 ? rng_() % 2 : rng_()));
                break;
            default: {
                unsigned char* slot = hppSlotAt(region_ + HPP_HEADER_SIZE, rng_() % slots_);
                memset(slot + rng_() % HPP_SLOT_SIZE / 2, static_cast<int>(rng_()), 64);
            }
        }
    }

    Hst* const hst_;
    unsigned char* const region_;
    const uint32_t size_;
    const uint32_t slots_;
    CallWatch& watch_;
    std::mt19937 rng_;
    std::atomic<bool> stop_{false};
    std::atomic<const char*> overran_{nullptr};
    uint64_t writes_ = 0;
    std::thread thread_;
};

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
    void runOn(Hst* hst, int fd) {
        hst_ = hst;
        fd_ = fd;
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
        if (!hst_->hppEnabled) pushCounts();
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

    // The classic host's reply bytes, and the counts written back by SEND
    // and RECV: mostly what a host gives, sometimes past the request's
    // bounds.
    void pushCounts() {
        const int m = hst_->mapSize;
        static const std::vector<unsigned char> reply(2 * size_t{kClassicMapSize});
        if (hostsim::connection(fd_)->replyAvailable() < reply.size())
            hostsim::scriptReply(fd_, reply.data(), rng_() % reply.size());
        const int table[] = {0, -1, 1, m - 1, m, m + 1, INT_MAX, INT_MIN};
        if (rng_() % 8 == 0) hostsim::pushRecvCount(pickOf<int>(rng_, table, 1, m));
        if (rng_() % 16 == 0) hostsim::pushSendCount(pickOf<int>(rng_, table, 1, m));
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
    int fd_ = -1;
};

struct RingCase {
    const char* name;
    std::vector<uint32_t> slotCounts;  // 0: the classic pipe
};

void PrintTo(const RingCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileHostTest : public ::testing::TestWithParam<RingCase> {};

// A fresh record per round: a host thread rewrites it while the guest
// calls, until the round's calls are done or the guest ends fatally.
TEST_P(HostileHostTest, GuestStaysInsideItsBuffers) {
    const RingCase& rc = GetParam();
    const auto end = Clock::now() + std::chrono::duration<double>(caseSeconds());
    CallWatch watch;
    Guest guest(watch, 1, size_t{4} << 20);
    uint64_t writes = 0;
    uint32_t round = 0;
    std::map<std::string, int> fatalEnds;
    const auto start = Clock::now();
    while (Clock::now() < end) {
        const uint32_t slots = rc.slotCounts[round % rc.slotCounts.size()];
        hostsim::reset();
        hostsim::setManualHost(nullptr, [](hostsim::Connection& c) { c.wakeGuest(); });
        kit::GuardedRecord rec;
        if (slots)
            rec.openSlot(slots);
        else
            rec.openClassic(kClassicMapSize);
        kit::StderrCapture log;
        bool returned;
        const char* overran;
        {
            HostileHost host(rec.hst, hostsim::connection(rec.fd)->hostRegion(), watch,
                             1000 + round);
            returned = kit::runGuarded(rec.hst, [&] { guest.runOn(rec.hst, rec.fd); });
            watch.since.store(0);
            host.stop();
            writes += host.writes();
            overran = host.overran();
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
    printf("%s: %u records, %.0f calls/s, %.3g host writes/s; fatal ends:", rc.name, round,
           static_cast<double>(guest.calls) / s, static_cast<double>(writes) / s);
    for (const auto& [site, n] : fatalEnds)
        printf(" %s %d", site.c_str(), n);
    printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Pipes, HostileHostTest,
                         ::testing::Values(RingCase{"fewSlots", {2, 3, 5, 8}},
                                           RingCase{"fullRing", {1022}}, RingCase{"classic", {0}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
