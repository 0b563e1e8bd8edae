// SPDX-License-Identifier: Apache-2.0
// The device's settings from the environment.
#include "hostsim/settings.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "hostsim/hostsim.h"

namespace hostsim {
namespace detail {

namespace {

constexpr int kRefusedStatus = 2;  // a usage error, as druipc's

// A whole decimal number in [lo, hi].
std::optional<long> number(const char* text, long lo, long hi) {
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi) return std::nullopt;
    return v;
}

// One setting of the environment, and the forms it takes.
struct Setting {
    const char* name;
    const char* accepted;
    bool (*valid)(const char* value);
};

constexpr long kMaxClass = 255;
constexpr long kMaxIdleSpinUs = 1000000;
constexpr size_t kMaxSocketPath = 108;  // sun_path

bool isClass(const char* v) {
    return number(v, 0, kMaxClass).has_value();
}
bool isIdleSpin(const char* v) {
    return number(v, 0, kMaxIdleSpinUs).has_value();
}
// A second per request is far beyond any trap's cost, and keeps the spin's
// deadline from overflowing the clock.
constexpr long kMaxRequestCostNs = 1000000000;

bool isRequestCost(const char* v) {
    return strcmp(v, "syscall") == 0 || strcmp(v, "none") == 0 ||
           number(v, 1, kMaxRequestCostNs).has_value();
}

bool isSocketPath(const char* v) {
    return v[0] == '/' && strlen(v) < kMaxSocketPath;
}

// "inprocess", "driver", or the absolute path of a listening druhost's
// socket, short enough for a socket address, after "ivshmem:" for a
// doorbell device's.
bool isHost(const char* v) {
    const size_t prefix = strlen(kIvshmemHostPrefix);
    return strcmp(v, "inprocess") == 0 || strcmp(v, "driver") == 0 || isSocketPath(v) ||
           (strncmp(v, kIvshmemHostPrefix, prefix) == 0 && isSocketPath(v + prefix));
}

constexpr Setting kClassSetting{"DRU_HOSTSIM_CLASS", "a channel class from 0 to 255", isClass};
constexpr Setting kIdleSpinSetting{"DRU_HOSTSIM_IDLE_SPIN_US",
                                   "a number of microseconds from 0 to 1000000", isIdleSpin};
constexpr Setting kRequestCostSetting{
    "DRU_HOSTSIM_REQUEST_COST", "syscall, none or a number of nanoseconds from 1 to 1000000000",
    isRequestCost};

constexpr Setting kHostSetting{
    "DRU_HOSTSIM_HOST",
    "inprocess, driver or the absolute path of a druhost's socket (ivshmem: before it for "
    "--ivshmem)",
    isHost};

constexpr const Setting* kSettings[] = {&kClassSetting, &kIdleSpinSetting, &kRequestCostSetting,
                                        &kHostSetting};

// The library's trace file, a fixed path on the device.
const char kTraceFilePath[] = "/data/local/tmp/dru_gl.log";

// The setting's value, null when unset or empty. Any other form ends the
// process in one line: a typo must not quietly leave the default in force.
const char* valueOf(const Setting& s) {
    const char* v = getenv(s.name);
    if (v == nullptr || *v == '\0') return nullptr;
    if (s.valid(v)) return v;
    fprintf(stderr, "hostsim: %s=%s refused; it takes %s\n", s.name, v, s.accepted);
    exit(kRefusedStatus);
}

// Every setting is checked as the device is loaded, before the program
// runs, and not first at the request that reads it.
__attribute__((constructor)) void refuseBadSettings() {
    for (const Setting* s : kSettings)
        valueOf(*s);
}

// What one device request costs beyond its own work. A driver costs at
// least one system call, so by default each request makes one; the
// environment's DRU_HOSTSIM_REQUEST_COST=none drops it, and a number of
// nanoseconds spins that long instead.
struct RequestCost {
    bool syscall = true;
    long ns = 0;
    std::string name = "one system call";
};

RequestCost readRequestCost() {
    RequestCost cost;
    const char* env = valueOf(kRequestCostSetting);
    if (envHostDriver()) {
        // The request is the driver's own: a system call and a doorbell.
        cost.syscall = false;
        cost.name = "the guest driver's doorbell";
        return cost;
    }
    if (env == nullptr || strcmp(env, "syscall") == 0) return cost;
    cost.syscall = false;
    if (strcmp(env, "none") == 0) {
        cost.name = "none";
        return cost;
    }
    const long ns = *number(env, 1, kMaxRequestCostNs);
    cost.ns = ns;
    cost.name = std::to_string(ns) + " ns";
    return cost;
}

std::atomic<bool> gHostReads{true};

const RequestCost& requestCost() {
    static const RequestCost cost = readRequestCost();
    return cost;
}

}  // namespace

void payRequestCost() {
    const RequestCost& cost = requestCost();
    if (cost.syscall) {
        syscall(SYS_getppid);
        return;
    }
    if (cost.ns == 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(cost.ns);
    while (std::chrono::steady_clock::now() < until) {
    }
}

std::optional<int> envChannelClass() {
    const char* env = valueOf(kClassSetting);
    if (env == nullptr) return std::nullopt;
    return static_cast<int>(*number(env, 0, kMaxClass));
}

std::optional<unsigned> envIdleSpinUs() {
    const char* env = valueOf(kIdleSpinSetting);
    if (env == nullptr) return std::nullopt;
    return static_cast<unsigned>(*number(env, 0, kMaxIdleSpinUs));
}

bool envHostInProcess() {
    const char* env = valueOf(kHostSetting);
    return env != nullptr && strcmp(env, "inprocess") == 0;
}

bool envHostDriver() {
    const char* env = valueOf(kHostSetting);
    return env != nullptr && strcmp(env, "driver") == 0;
}

const char* envHostSocket() {
    const char* env = valueOf(kHostSetting);
    return env != nullptr && strcmp(env, "inprocess") != 0 && strcmp(env, "driver") != 0 ? env
                                                                                         : nullptr;
}

bool isTraceFile(const char* path) {
    return path != nullptr && strcmp(path, kTraceFilePath) == 0;
}

const char* traceFileFor(const char* path) {
    if (!isTraceFile(path)) return path;
    const char* target = getenv("DRU_HOSTSIM_TRACE_FILE");
    return target != nullptr && *target != '\0' ? target : path;
}

bool hostReads() {
    return gHostReads.load(std::memory_order_relaxed);
}

}  // namespace detail

void setHostReads(bool on) {
    detail::gHostReads.store(on, std::memory_order_relaxed);
}

std::string requestCostName() {
    return detail::requestCost().name;
}

}  // namespace hostsim
