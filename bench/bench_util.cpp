// SPDX-License-Identifier: Apache-2.0
#include "bench/bench_util.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "DruLogger.h"
#include "bench/ping_pong.h"
#include "hostpeer/framing.h"
#include "hostsim/slot_host.h"
#include "streamclient/device_peer.h"

namespace bench {
namespace {

// Chooses the CPU pair the cases run on, measures the ping-pong between its two CPUs, and builds
// the frames and expected replies the cases exchange. The pair is fixed by setCpuPair or, failing
// that, by the first call of cpuPair(). Ping-pong figures for that pair widen one shared range
// under gRangeMu. The remaining helpers prepare the device, pin threads around a connect and turn
// iterations into byte and item counts.
std::optional<CpuPair> gPair;
std::mutex gRangeMu;
PingPongRange gRange;

std::vector<int> readAllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> all;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) all.push_back(c);
    return all;
}

// The CPUs the process started with, read at load: the benchmark threads
// pin themselves later, which narrows what sched_getaffinity reports.
const std::vector<int> gAllowed = readAllowedCpus();

const std::vector<int>& allowedCpus() {
    return gAllowed;
}

// With fewer than two CPUs both threads share CPU 0.
CpuPair firstTwoAllowed() {
    const std::vector<int>& cpus = allowedCpus();
    if (cpus.size() < 2) return {0, 0};
    return {cpus[0], cpus[1]};
}

void keepInRange(double ns) {
    std::lock_guard<std::mutex> g(gRangeMu);
    // A low of 0 means nothing has been measured yet, so the first figure replaces it; a plain min
    // would stay at 0.
    gRange.low = gRange.low == 0 ? ns : std::min(gRange.low, ns);
    gRange.high = std::max(gRange.high, ns);
}

}  // namespace

std::vector<CpuPair> cpuPairs(size_t n) {
    std::vector<CpuPair> pairs{cpuPair()};
    std::vector<int> rest;
    for (int c : allowedCpus())
        if (c != cpuPair().guest && c != cpuPair().host) rest.push_back(c);
    // With CPUs 0 to 6 and the run's pair 2,3, rest is 0,1,4,5,6: this adds 0,1 and 4,5, and 6
    // stays unpaired.
    for (size_t i = 0; pairs.size() < n && i + 1 < rest.size(); i += 2)
        pairs.push_back({rest[i], rest[i + 1]});
    return pairs;
}

bool setCpuPair(const std::string& text) {
    char* end = nullptr;
    const long a = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != ',') return false;
    const char* second = end + 1;
    const long b = std::strtol(second, &end, 10);
    // Trailing text such as "2,3x" is refused, and a refusal leaves gPair as it was.
    if (end == second || *end != '\0' || a < 0 || b < 0 || a == b || a > INT_MAX || b > INT_MAX)
        return false;
    gPair = CpuPair{static_cast<int>(a), static_cast<int>(b)};
    return true;
}

const CpuPair& cpuPair() {
    if (!gPair) gPair = firstTwoAllowed();
    return *gPair;
}

double pingPongNs(const CpuPair& pair) {
    std::vector<double> rounds;
    rounds.reserve(5);
    {
        PingPong pp(pair);
        for (int i = 0; i < 5; ++i)
            rounds.push_back(pp.measureNs(4000));
    }
    std::sort(rounds.begin(), rounds.end());
    // Index 2 of the five sorted rounds is the median, so one disturbed round doesn't shift the
    // figure.
    const double ns = rounds[rounds.size() / 2];
    // Other pairs, such as a crew's extra ones, stay out of the range.
    if (pair.guest == cpuPair().guest && pair.host == cpuPair().host) keepInRange(ns);
    return ns;
}

PingPongRange pingPongRange() {
    std::lock_guard<std::mutex> g(gRangeMu);
    return gRange;
}

void labelWithPair(benchmark::State& state) {
    char text[64];
    std::snprintf(text, sizeof text, "cpus %d,%d, ping-pong %.0f ns", cpuPair().guest,
                  cpuPair().host, pingPongNs(cpuPair()));
    state.SetLabel(text);
}

}  // namespace bench

namespace bench {

std::vector<unsigned char> dataCommand(uint32_t size) {
    // size must be at least kFrameHeader, or the unsigned subtraction wraps to a huge length.
    std::vector<unsigned char> payload(size - hostpeer::kFrameHeader);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(i * 131 + 7);
    return hostpeer::dataFrame(payload.data(), uint32_t(payload.size()));
}

std::vector<unsigned char> replyRequest(uint32_t size, uint32_t reply, uint32_t seed) {
    // The data frame gives up kReplyFrameSize bytes to the request behind it, so the two together
    // make size.
    std::vector<unsigned char> req = dataCommand(size - hostpeer::kReplyFrameSize);
    std::vector<unsigned char> ask = hostpeer::replyFrame(reply, seed);
    req.insert(req.end(), ask.begin(), ask.end());
    return req;
}

std::vector<unsigned char> expectedReply(uint32_t reply, uint32_t seed) {
    std::vector<unsigned char> bytes(reply);
    hostpeer::fillReply(seed, 0, bytes.data(), reply);
    return bytes;
}

// aligned_alloc wants a multiple of the alignment: 5000 bytes round up to 8192, and 4096 stay
// 4096.
PageBytes::PageBytes(const std::vector<unsigned char>& bytes)
    : p_(static_cast<unsigned char*>(
          std::aligned_alloc(4096, (bytes.size() + 4095) / 4096 * 4096))) {
    std::copy(bytes.begin(), bytes.end(), p_);
}

PageBytes::~PageBytes() {
    std::free(p_);
}

void allowSlotPipe() {
    // Built on the first call only and kept until the process exits.
    static const streamclient::SlotPipePolicy policy;
    hostsim::useSlotHost();
}

void prepareDevice(bool slotPipe) {
    allowSlotPipe();
    streamclient::prepareDevice(slotPipe);
}

bool connectPinned(streamclient::Client& c, bool slotPipe, const CpuPair& pair) {
    pinThisThread(pair.host);
    const bool connected = c.connect(slotPipe);
    // Runs after a failed connect too, so the caller ends on the guest CPU either way.
    pinThisThread(pair.guest);
    return connected;
}

void countBatches(benchmark::State& state, uint32_t size, int64_t connections) {
    state.SetBytesProcessed(int64_t(state.iterations()) * kStreamBatch * connections);
    // The division is exact for kStreamSizes: 4096-byte commands give 2048 per batch.
    state.SetItemsProcessed(int64_t(state.iterations()) * (kStreamBatch / size) * connections);
}

void streamSizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : kStreamSizes)
        b->Arg(size);
    b->UseRealTime();
}

}  // namespace bench
