#include "bench/bench_util.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "DruLogger.h"
#include "bench/ping_pong.h"
#include "hostpeer/framing.h"
#include "hostsim/slot_host.h"
#include "tools/streamclient/device_peer.h"

namespace bench {
namespace {

std::optional<CpuPair> gPair;

CpuPair firstTwoAllowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    if (cpus.size() < 2) return {0, 0};
    return {cpus[0], cpus[1]};
}

}  // namespace

bool setCpuPair(const std::string& text) {
    char* end = nullptr;
    const long a = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != ',') return false;
    const char* second = end + 1;
    const long b = std::strtol(second, &end, 10);
    if (end == second || *end != '\0' || a < 0 || b < 0 || a == b || a > INT_MAX || b > INT_MAX)
        return false;
    gPair = CpuPair{static_cast<int>(a), static_cast<int>(b)};
    return true;
}

const CpuPair& cpuPair() {
    if (!gPair) gPair = firstTwoAllowed();
    return *gPair;
}

void pinThisThread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double pingPongNs() {
    static const double ns = [] {
        std::vector<double> rounds;
        rounds.reserve(5);
        PingPong pp(cpuPair());
        for (int i = 0; i < 5; ++i)
            rounds.push_back(pp.measureNs(200000));
        std::sort(rounds.begin(), rounds.end());
        return rounds[rounds.size() / 2];
    }();
    return ns;
}

void labelWithPair(benchmark::State& state) {
    char text[64];
    std::snprintf(text, sizeof text, "cpus %d,%d, ping-pong %.0f ns", cpuPair().guest,
                  cpuPair().host, pingPongNs());
    state.SetLabel(text);
}

}  // namespace bench

namespace bench {

std::vector<unsigned char> dataCommand(uint32_t size) {
    std::vector<unsigned char> payload(size - hostsim::kFrameHeader);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(i * 131 + 7);
    return hostsim::dataFrame(payload.data(), uint32_t(payload.size()));
}

std::vector<unsigned char> replyRequest(uint32_t size, uint32_t reply, uint32_t seed) {
    std::vector<unsigned char> req = dataCommand(size - hostsim::kReplyFrameSize);
    std::vector<unsigned char> ask = hostsim::replyFrame(reply, seed);
    req.insert(req.end(), ask.begin(), ask.end());
    return req;
}

std::vector<unsigned char> expectedReply(uint32_t reply, uint32_t seed) {
    std::vector<unsigned char> bytes(reply);
    hostsim::fillReply(seed, 0, bytes.data(), reply);
    return bytes;
}

PageBytes::PageBytes(const std::vector<unsigned char>& bytes)
    : p_(static_cast<unsigned char*>(
          std::aligned_alloc(4096, (bytes.size() + 4095) / 4096 * 4096))) {
    std::copy(bytes.begin(), bytes.end(), p_);
}

PageBytes::~PageBytes() {
    std::free(p_);
}

void allowSlotPipe() {
    static const streamclient::SlotPipePolicy policy;
    hostsim::useSlotHost();
}

bool connectPinned(streamclient::Client& c, bool slotPipe) {
    allowSlotPipe();
    hostsim::reset();
    hostsim::setRecordSends(false);
    hostsim::setChannelClass(slotPipe ? 3 : 2);
    pinThisThread(cpuPair().host);
    const bool connected = c.connect(slotPipe);
    pinThisThread(cpuPair().guest);
    return connected;
}

void streamSizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : kStreamSizes)
        b->Arg(size);
    b->UseRealTime();
}

}  // namespace bench
