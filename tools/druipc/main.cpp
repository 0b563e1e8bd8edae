// druipc: plays command streams through the library against the user-space
// device and its threaded host peer, and names GL enumerants.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "DruLogger.h"
#include "tools/druipc/druipc.h"

namespace druipc {

namespace {
FILE* gErr = nullptr;
}  // namespace

FILE* errStream() {
    return gErr ? gErr : stderr;
}
void setErrStream(FILE* f) {
    gErr = f;
}

int fail(const char* fmt, ...) {
    std::fputs("druipc: ", errStream());
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(errStream(), fmt, ap);
    va_end(ap);
    std::fputc('\n', errStream());
    return 1;
}

int usageError(const char* message) {
    std::fprintf(errStream(), "druipc: %s (see druipc --help)\n", message);
    return 2;
}

namespace {

const char kHelp[] =
    "usage: druipc [stream] [options]     play command streams through the library\n"
    "       druipc replay [FILE] [--pipe classic|slot|both] [--seconds S]\n"
    "                                     play a recorded application's stream file\n"
    "       druipc enum VALUE|NAME        name of a GL/EGL value, or value of a name\n"
    "       druipc --help | --version\n"
    "\n"
    "stream options:\n"
    "  --pipe classic|slot|both      transport (default both)\n"
    "  --workload frame|bulk|roundtrip|all\n"
    "                                frame: GL-frame-like mix of small commands, vertex\n"
    "                                arrays, texture uploads, replies and read-backs;\n"
    "                                bulk: 1 MiB data commands; roundtrip: 64-byte\n"
    "                                request, 64-byte reply (default all)\n"
    "  --seconds S                   run each pipe and workload for S seconds (default 1)\n"
    "  --bytes N[K|M|G]              or until N command bytes were sent\n"
    "  --connections N               N connections, each on its own thread (default 1)\n"
    "\n"
    "The device is the user-space simulator linked into druipc; its host peer checks\n"
    "every byte. The slot pipe is chosen through the policy stand-in, and the\n"
    "simulator is told to answer channel class 3 (the 4 MiB region).\n"
    "\n"
    "replay plays FILE (default: the stored glmark2-es2 recording, see\n"
    "scripts/record-trace.sh) over each pipe, whole passes until S seconds (default\n"
    "1; 0 plays one pass) have gone: frames/s, frame time p50/p99, MiB/s, commands/s\n"
    "and round trips/s, verified by the host peer.\n"
    "\n"
    "Tracing: druipc reads the property kyr.config.tracing at start, as an encoder's\n"
    "process does. 1 sends the library's trace lines to its log, which is then kept\n"
    "and named at the end; the process's own name (argv[0]) sends them to\n"
    "/data/local/tmp/dru_gl.log. Here the property stand-in reads key=value lines\n"
    "from the file that DRU_PROPERTY_FILE names:\n"
    "  echo kyr.config.tracing=1 >/tmp/props; DRU_PROPERTY_FILE=/tmp/props druipc replay\n"
    "\n"
    "Exit status: 0 when every run was verified, 1 otherwise, 2 for usage errors.\n";

}  // namespace
}  // namespace druipc

int main(int argc, char** argv) {
    DruUtilsTracingInit();
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(druipc::kHelp, stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("druipc %s\n", DRU_VERSION);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "enum") == 0) return druipc::runEnum(argc - 2, argv + 2);
    if (argc > 1 && std::strcmp(argv[1], "replay") == 0)
        return druipc::runReplay(argc - 2, argv + 2);
    if (argc > 1 && std::strcmp(argv[1], "stream") == 0)
        return druipc::runStream(argc - 2, argv + 2);
    if (argc > 1 && argv[1][0] != '-') return druipc::usageError("unknown command");
    return druipc::runStream(argc - 1, argv + 1);
}
