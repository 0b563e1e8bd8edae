// SPDX-License-Identifier: Apache-2.0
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
// Each pipe has two cases. In the first the writer writes burst after
// burst: every value the guest reads may change under it, which catches a
// value fetched twice within a second. In the calm one (druhost
// --hostile-calm) it hosts the ring lawfully between its bursts for a span
// that its seed sets, one seed per round, so that rounds range from burst
// after burst to records that live to the limit of calls and reach the
// states of a long connection; the guest is as wild as its round's host.
//
// Each case runs DRU_HOSTILE_SECONDS seconds (default 3) and prints its
// calls per second, the calls per record, and how many
// records reached the states of a long connection.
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
// The first region's writer; each next one takes the next seed.
constexpr uint32_t kHostileSeed = 1000;

double caseSeconds() {
    const char* s = getenv("DRU_HOSTILE_SECONDS");
    const double seconds = s ? strtod(s, nullptr) : 0;
    return seconds > 0 ? seconds : 3.0;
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
// call overruns its bound, wherever its host runs; returns the call and
// the ring's header as it was, or null.
std::optional<std::string> watchCall(Hst* hst, const CallWatch& watch) {
    const int64_t since = watch.since.load();
    if (since == 0 || nowNs() - since < std::chrono::nanoseconds(kCallBound).count())
        return std::nullopt;
    std::string what = watch.call.load();
    if (hst->hppEnabled) {
        const HppHeader* hdr = hppHeaderAt(hst->mapBase);
        char header[160];
        snprintf(header, sizeof header,
                 " (lock 0x%x, guestStatus %u, hostStatus %u, respReady %u, idxHead %u, "
                 "idxTail %u)",
                 hppLoad(hdr->lock), hppLoad(hdr->guestStatus), hppLoad(hdr->hostStatus),
                 hppLoad(hdr->respReady), hppLoad(hdr->idxHead), hppLoad(hdr->idxTail));
        what += header;
    }
    __atomic_store_n(&hst->fd, -1, __ATOMIC_RELAXED);
    return what;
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

// The states of a long connection that a record reached.
struct DeepStates {
    bool grewRecvBuf = false;      // the receive buffer grew
    bool gathered = false;         // a reply came in more than one part
    bool manyParts = false;        // one came in three parts or more
    bool wrappedOverflow = false;  // an overflow block was moved across the ring's end
};

// The guest: random public calls on one record, each handed-out pointer
// checked and each byte behind it touched. A wild guest (one call in
// wildOneIn) also asks past the reply and for sizes nothing can hold;
// otherwise it reads a reply to its end before it sends again, as an
// encoder does.
class Guest {
public:
    Guest(CallWatch& watch, uint32_t seed, size_t callerMax)
        : watch_(watch), rng_(seed), caller_(callerMax) {
        for (size_t i = 0; i < callerMax; ++i)
            *caller_.tail(callerMax - i) = static_cast<unsigned char>(i);
    }

    // Runs calls until kCallsPerRecord, a fatal end or a fault is found;
    // recordCalls counts them, the fatal one too.
    void runOn(Hst* hst, uint32_t wildOneIn) {
        hst_ = hst;
        wildOneIn_ = wildOneIn;
        recordCalls = 0;
        deep = DeepStates();
        while (recordCalls < kCallsPerRecord && problem.empty()) {
            ++recordCalls;
            noteOverflowWrap();
            const int recvBufSize = hst_->recvBufSize;
            oneCall();
            watch_.since.store(0);
            ++calls;
            noteReply(recvBufSize);
            checkRecord();
        }
    }

    uint64_t calls = 0;
    int recordCalls = 0;
    DeepStates deep;
    uint64_t sink = 0;
    std::string problem;

private:
    bool wild() { return rng_() % wildOneIn_ == 0; }

    // An overflow block whose slots run past the ring's last one, about to
    // be moved by the next call.
    void noteOverflowWrap() {
        if (!hst_->hppEnabled || hst_->sendLen <= 0) return;
        const HppHeader* hdr = hppHeaderAt(hst_->mapBase);
        const uint32_t ts = hppSlotOf(hppLoad(hdr->idxTail), hst_->slotCount);
        const int64_t slots = (int64_t{hst_->sendLen} + HPP_SLOT_SIZE - 1) / HPP_SLOT_SIZE;
        if (ts + slots > hst_->slotCount) deep.wrappedOverflow = true;
    }

    void noteReply(int recvBufSizeBefore) {
        if (hst_->recvBufSize > recvBufSizeBefore) deep.grewRecvBuf = true;
        if (!hst_->hppEnabled || hst_->recvBufLen == 0) return;
        deep.gathered = true;
        if (hst_->readAvail > 2 * capacity()) deep.manyParts = true;
    }

    // What is left of a reply partly read; 0 when none is.
    int replyRest() const { return hst_->readAvail - hst_->readPos; }

    // A tame receive: the rest of the reply or a piece of it, or the start
    // of a fresh one, at most 256 bytes (the least a calm host answers).
    int tameRecvLength(int64_t most) {
        const int rest = replyRest();
        if (rest <= 0) return 1 + static_cast<int>(rng_() % 256);
        const int64_t len = rng_() % 2 ? rest : 1 + static_cast<int64_t>(rng_() % rest);
        return static_cast<int>(std::min(len, most));
    }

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
        if (replyRest() > 0 && !wild()) return rng_() % 2 ? recv() : recvCopy();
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
        const bool tame = !wild();
        const int len = tame                                   ? tameRecvLength(INT_MAX)
                        : hst_->hppEnabled && rng_() % 64 == 0 ? INT_MAX
                                                               : length(INT_MAX);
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
        const int64_t most = static_cast<int64_t>(caller_.capacity());
        const int len = wild() ? length(most) : tameRecvLength(most);
        if (len <= 0) return;
        enter("hstRecvCopy");
        hstRecvCopy(hst_, caller_.tail(static_cast<size_t>(len)), len);
    }

    CallWatch& watch_;
    std::mt19937 rng_;
    kit::GuardedBuffer caller_;
    Hst* hst_ = nullptr;
    uint32_t wildOneIn_ = 1;
};

// Calls per record as quartiles, the largest, and how many reached the
// limit.
std::string spread(std::vector<int> v) {
    if (v.empty()) return "none";
    std::sort(v.begin(), v.end());
    const auto at = [&](size_t percent) { return v[percent * (v.size() - 1) / 100]; };
    const auto full = std::count(v.begin(), v.end(), kCallsPerRecord);
    char out[160];
    snprintf(out, sizeof out, "p25 %d, median %d, p75 %d, max %d; %ld of %zu at the limit of %d",
             at(25), at(50), at(75), v.back(), static_cast<long>(full), v.size(), kCallsPerRecord);
    return out;
}

// How many records reached each deep state.
struct DeepTally {
    int grewRecvBuf = 0, gathered = 0, manyParts = 0, wrappedOverflow = 0;
    void add(const DeepStates& d) {
        grewRecvBuf += d.grewRecvBuf;
        gathered += d.gathered;
        manyParts += d.manyParts;
        wrappedOverflow += d.wrappedOverflow;
    }
    std::string text() const {
        return "records that grew the receive buffer " + std::to_string(grewRecvBuf) +
               ", took a reply in parts " + std::to_string(gathered) + " (in three or more " +
               std::to_string(manyParts) + "), moved an overflow block across the ring's end " +
               std::to_string(wrappedOverflow);
    }
};

struct RingCase {
    const char* name;
    std::vector<uint32_t> slotCounts;  // {0}: the classic pipe
    bool calm;                         // a host lawful between its bursts
};

void PrintTo(const RingCase& c, std::ostream* os) {
    *os << c.name;
}

// Both pipes' host is druhost --hostile, or --hostile-calm.
class HostileHostTest : public ::testing::TestWithParam<RingCase> {
protected:
    void SetUp() override {
        const std::string option = GetParam().calm ? "--hostile-calm=" : "--hostile=";
        host_.emplace(DRU_HOST_PROGRAM, option + std::to_string(kHostileSeed));
        ASSERT_TRUE(host_->listening());
        setenv("DRU_HOSTSIM_HOST", host_->path().c_str(), 1);
    }
    void TearDown() override { unsetenv("DRU_HOSTSIM_HOST"); }
    // A host that ended by itself (a sanitizer's report ends it) would pass
    // for a host that hung up.
    bool hostRunning() const { return host_ && host_->running(); }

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
    std::vector<int> callsPerRecord;
    DeepTally deep;
    const auto start = Clock::now();
    while (Clock::now() < end) {
        const uint32_t slots = rc.slotCounts[round % rc.slotCounts.size()];
        // The writer of this round's region, in druhost or here, has this
        // seed: it sets how calm a calm host is between bursts, and the
        // guest is as wild as its host.
        const uint32_t seed = kHostileSeed + round;
        const uint32_t calm = rc.calm ? hostsim::HostileWriter::calmMicros(seed) : 0;
        const uint32_t wildOneIn = 1 + calm / 100;
        hostsim::reset();
        kit::GuardedRecord rec;
        if (slots)
            rec.openSlot(slots);
        else
            rec.openClassic(kClassicMapSize);
        kit::StderrCapture log;
        bool returned;
        std::optional<std::string> overran;
        {
            std::optional<std::string> late;
            Loop dog([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (!late) late = watchCall(rec.hst, watch);
            });
            returned = kit::runGuarded(rec.hst, [&] { guest.runOn(rec.hst, wildOneIn); });
            watch.since.store(0);
            dog.stop();
            overran = late;
        }
        callsPerRecord.push_back(guest.recordCalls);
        deep.add(guest.deep);
        const std::vector<std::string> entries = log.entries();
        ASSERT_TRUE(hostRunning()) << "druhost ended during the round (its report, if it made "
                                      "one, is above)";
        ASSERT_FALSE(overran) << *overran << " did not come back within its bound, round " << round
                              << " (" << slots << " slots, calm " << calm << " us)";
        ASSERT_EQ(guest.problem, "") << "round " << round;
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
    printf("\n%s: calls per record %s\n", rc.name, spread(callsPerRecord).c_str());
    if (rc.slotCounts.front() != 0) printf("%s: %s\n", rc.name, deep.text().c_str());
}

INSTANTIATE_TEST_SUITE_P(Pipes, HostileHostTest,
                         ::testing::Values(RingCase{"fewSlots", {2, 3, 5, 8}, false},
                                           RingCase{"fullRing", {1022}, false},
                                           RingCase{"classic", {0}, false},
                                           RingCase{"fewSlotsCalm", {2, 3, 5, 8}, true},
                                           RingCase{"fullRingCalm", {1022}, true},
                                           RingCase{"classicCalm", {0}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
