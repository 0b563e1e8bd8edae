// SPDX-License-Identifier: Apache-2.0
// A doorbell host whose answers are hostile, for the guest driver's test in
// the virtual machine: druhost's doorbell server, except that the first
// SEND or RECV of each connection, in the order they open, gets the next
// case's answer instead of the host's. Every case is one the driver must
// turn into EPROTO.
//
//   dru_hostile_doorbell --ivshmem=PATH   serves the device's socket at PATH
//   dru_hostile_doorbell --cases          prints the number of cases
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "hostsim/ivshmem_host.h"
#include "lib/wire/device_wire.h"
#include "lib/wire/doorbell_wire.h"

namespace {

struct Case {
    const char* name;
    hostsim::doorbell::Answer answer;
};

// The kernel's own codes, which user space never sees as an errno.
constexpr int32_t kErestartSys = 512;
constexpr int32_t kErestartRestartBlock = 516;
// One past EHWPOISON, the last errno user space knows.
constexpr int32_t kUnknownErrno = 134;

constexpr Case kCases[] = {
    {"a count beyond the region", {0, 0, static_cast<int32_t>(DRU_VM_REGION_SIZE) + 1}},
    {"a negative count", {0, 0, -1}},
    {"the restart code ERESTARTSYS", {-1, kErestartSys, 0}},
    {"the restart code ERESTART_RESTARTBLOCK", {-1, kErestartRestartBlock, 0}},
    {"a status neither 0 nor -1", {1, 0, 0}},
    {"an errno user space does not know", {-1, kUnknownErrno, 0}},
    {"a negative errno", {-1, -22, 0}},
};
constexpr int kCaseCount = static_cast<int>(std::size(kCases));

// Per page, the case its connection still has to meet (-1: none); a page's
// requests come on its own lane's thread, the OPEN before its transfers.
std::array<std::atomic<int>, DRU_VM_MAX_CONNECTIONS> armed;
std::atomic<int> opened{0};

hostsim::doorbell::Answer hostile(uint32_t page, const hostsim::doorbell::Request& r,
                                  const hostsim::doorbell::Answer& lawful) {
    if (r.code == DRU_VM_OPEN && lawful.rc == 0) {
        armed[page] = opened++ % kCaseCount;
        return lawful;
    }
    if (r.code != HST_IOCTL_SEND && r.code != HST_IOCTL_RECV) return lawful;
    const int k = armed[page].exchange(-1);
    if (k < 0) return lawful;
    fprintf(stderr, "dru_hostile_doorbell: page %u: case %d, %s\n", page, k + 1, kCases[k].name);
    return kCases[k].answer;
}

}  // namespace

int main(int argc, char** argv) {
    const char* const flag = "--ivshmem=";
    if (argc == 2 && strcmp(argv[1], "--cases") == 0) {
        printf("%d\n", kCaseCount);
        return 0;
    }
    if (argc != 2 || strncmp(argv[1], flag, strlen(flag)) != 0 || argv[1][strlen(flag)] == '\0') {
        fprintf(stderr, "usage: dru_hostile_doorbell --ivshmem=PATH | --cases\n");
        return 2;
    }
    for (auto& a : armed)
        a = -1;
    return hostsim::serveIvshmem(argv[1] + strlen(flag), hostile);
}
