// The device's settings from the environment.
#include "hostsim/settings.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostsim/hostsim.h"

namespace hostsim {
namespace detail {

namespace {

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
    const char* env = getenv("DRU_HOSTSIM_REQUEST_COST");
    if (env == nullptr || *env == '\0' || strcmp(env, "syscall") == 0) return cost;
    if (strcmp(env, "none") == 0) {
        cost.syscall = false;
        cost.name = "none";
        return cost;
    }
    char* end = nullptr;
    long ns = strtol(env, &end, 10);
    if (end == env || *end != '\0' || ns <= 0) {
        // A typo must not quietly make every request free.
        fprintf(stderr,
                "hostsim: DRU_HOSTSIM_REQUEST_COST=%s is not syscall, none or a number of "
                "ns; one system call per request\n",
                env);
        return cost;
    }
    cost.syscall = false;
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
    const char* env = getenv("DRU_HOSTSIM_CLASS");
    if (env == nullptr || *env == '\0') return std::nullopt;
    char* end = nullptr;
    const long cls = strtol(env, &end, 10);
    if (*end != '\0' || cls < 0 || cls > 255) return std::nullopt;
    return static_cast<int>(cls);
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
