// SPDX-License-Identifier: Apache-2.0
// A standing druhost and clients that speak its channel badly: messages of
// any length and content, regions that are not sealed or are shrunk, several
// descriptors in one message, a map before any open. While they come, a
// guest's verified stream runs beside them; the host must stay up, serve the
// stream, and give back the descriptors, threads and memory it took for them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostpeer/framing.h"
#include "hostsim/channel.h"
#include "streamclient/device_peer.h"
#include "tests/kit/standing_host.h"
#include "tests/kit/stream_client.h"

namespace {

constexpr int kGarbageClients = 10000;
constexpr int kWarmUpClients = 1000;
constexpr uint32_t kRegion = 0x10000;

// What /proc says of the host process.
struct Usage {
    int fds = 0;
    int threads = 0;
    long rssKiB = 0;
};

Usage usageOf(pid_t pid) {
    Usage u;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (DIR* d = opendir((proc + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++u.fds;
        closedir(d);
    }
    if (FILE* f = fopen((proc + "/status").c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, "Threads:", 8) == 0)
                u.threads = static_cast<int>(strtol(line + 8, nullptr, 10));
            if (strncmp(line, "VmRSS:", 6) == 0) u.rssKiB = strtol(line + 6, nullptr, 10);
        }
        fclose(f);
    }
    return u;
}

// The host's usage once its connection threads have wound down: the same
// descriptors and threads over 200 ms, within 10 s.
Usage settled(pid_t pid) {
    Usage last = usageOf(pid);
    for (int same = 0, i = 0; same < 10 && i < 500; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Usage now = usageOf(pid);
        same = now.fds == last.fds && now.threads == last.threads ? same + 1 : 0;
        last = now;
    }
    return last;
}

// One message with fds attached (none when empty).
void sendWith(int sock, const void* msg, size_t n, const std::vector<int>& fds) {
    iovec iov = {const_cast<void*>(msg), n};
    msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
    if (!fds.empty()) {
        mh.msg_control = control.data();
        mh.msg_controllen = control.size();
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        memcpy(CMSG_DATA(cm), fds.data(), fds.size() * sizeof(int));
    }
    sendmsg(sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A region's memfd: sealed at its size as the device makes it, or not.
int region(bool sealed, uint32_t size) {
    const int fd = memfd_create("garbage", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, size) != 0) return fd;
    if (sealed) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    return fd;
}

class GarbageClient {
public:
    GarbageClient(const std::string& path, uint32_t seed) : rng_(seed) {
        addr_.sun_family = AF_UNIX;
        snprintf(addr_.sun_path, sizeof addr_.sun_path, "%s", path.c_str());
    }

    // One connection that says one wrong thing, or a few.
    void run() {
        const int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (connect(sock, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
            close(sock);
            return;
        }
        const hostsim::channel::Ask open = {hostsim::channel::Call::Open, 0, 0};
        const hostsim::channel::Ask map = {hostsim::channel::Call::Map, 0,
                                           static_cast<int32_t>(kRegion)};
        std::vector<int> fds;
        switch (rng_() % 6) {
            case 0: {  // bytes of any length, with a descriptor now and then
                std::vector<unsigned char> junk(rng_() % 300);
                for (unsigned char& b : junk)
                    b = static_cast<unsigned char>(rng_());
                if (rng_() % 2) fds.push_back(region(false, kRegion));
                sendWith(sock, junk.data(), junk.size(), fds);
                break;
            }
            case 1:  // an open with no region
                sendWith(sock, &open, sizeof open, fds);
                sendWith(sock, &map, sizeof map, fds);
                break;
            case 2:  // a region that can still shrink under the host's map
                fds.push_back(region(false, kRegion));
                sendWith(sock, &open, sizeof open, fds);
                sendWith(sock, &map, sizeof map, {});
                if (ftruncate(fds[0], 0) != 0) ADD_FAILURE() << "ftruncate";
                break;
            case 3:  // a sealed region smaller than the map asked of it
                fds.push_back(region(true, kRegion / 4));
                sendWith(sock, &open, sizeof open, fds);
                sendWith(sock, &map, sizeof map, {});
                break;
            case 4:  // several descriptors in one message, one message after another
                for (int i = 0; i < 3; ++i)
                    fds.push_back(region(rng_() % 2 != 0, kRegion));
                sendWith(sock, &open, sizeof open, fds);
                sendWith(sock, &map, sizeof map, fds);
                break;
            default:  // a map, a request, then an open in the wrong order
                fds.push_back(region(true, kRegion));
                sendWith(sock, &map, sizeof map, fds);
                sendWith(sock, &open, sizeof open - 1, fds);
                break;
        }
        for (int fd : fds)
            close(fd);
        close(sock);
    }

private:
    std::mt19937 rng_;
    sockaddr_un addr_ = {};
};

// The guest's stream until told to stop, verified by the host at its end.
bool streamUntil(const std::atomic<bool>& stop, bool slot, std::string* problem) {
    streamclient::Client c;
    if (!c.connect(slot)) {
        *problem = c.problem();
        return false;
    }
    std::vector<unsigned char> payload(2000, 0x3c);
    for (uint32_t i = 0; !stop.load() && c.ok(); ++i) {
        c.frame(hostpeer::kOpData, payload.data(), static_cast<uint32_t>(payload.size()));
        if (i % 32 == 0) c.askReply(100, i);
    }
    const bool ok = streamclient::finish(c);
    *problem = c.problem();
    return ok;
}

// ASan's quarantine holds freed memory back on purpose: the host runs
// without one (an option only ASan reads), so that its RSS shows what it frees.
void hostWithoutQuarantine() {
    const char* old = getenv("ASAN_OPTIONS");
    const std::string options = old ? std::string(old) + ":" : std::string();
    setenv("ASAN_OPTIONS", (options + "quarantine_size_mb=0").c_str(), 1);
}

TEST(GarbageClients, HostServesTheStreamAndGivesBackWhatTheyTook) {
    hostWithoutQuarantine();
    const kit::StandingHost host(DRU_HOST_PROGRAM);
    ASSERT_TRUE(host.listening());
    setenv("DRU_HOSTSIM_HOST", host.path().c_str(), 1);
    streamclient::prepareDevice(false);
    std::string problem;
    // A first stream and a first round of garbage, so that what the host
    // keeps for good (its allocator's pools among it) is in place.
    const std::atomic<bool> stopAtOnce{true};
    ASSERT_TRUE(streamUntil(stopAtOnce, false, &problem)) << problem;
    GarbageClient garbage(host.path(), 2027);
    for (int i = 0; i < kWarmUpClients; ++i)
        garbage.run();
    const Usage before = settled(host.pid());

    std::atomic<bool> stop{false};
    bool streamed = false;
    std::thread guest([&] { streamed = streamUntil(stop, false, &problem); });
    for (int i = 0; i < kGarbageClients && host.running(); ++i)
        garbage.run();
    stop = true;
    guest.join();
    unsetenv("DRU_HOSTSIM_HOST");
    ASSERT_TRUE(host.running()) << "druhost ended (its report, if it made one, is above)";
    EXPECT_TRUE(streamed) << problem;

    // The host's connection threads end once it has read each hang-up.
    const Usage after = settled(host.pid());
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_LE(after.rssKiB, before.rssKiB + 8L * 1024) << "RSS at start " << before.rssKiB;
}

}  // namespace
