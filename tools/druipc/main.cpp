// SPDX-License-Identifier: Apache-2.0
// druipc: plays command streams through the library against the user-space
// device and its threaded host peer, and names GL enumerants. The command
// line is defined here, once: each command with its options, one row per
// command in runCommandLine's table.
#include <CLI/CLI.hpp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "DruLogger.h"
#include "tools/druipc/druipc.h"
#include "tools/druipc/options.h"

namespace druipc {

namespace {
// Null stands for stderr, so messages work before setErrStream is first called, and
// setErrStream(nullptr) goes back to it.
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

// The stored recordings lie at DRU_RECORDINGS_DIR, a path relative to the
// folder this program is in, where the build and the install both put
// them: an installed tree keeps working wherever it is moved.
std::string defaultRecording() {
    // With an error_code, read_symlink reports a failure instead of throwing; the folder is then
    // ".", so the recording is looked for from the current directory.
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path dir = error ? "." : exe.parent_path();
    return (dir / DRU_RECORDINGS_DIR / "glmark2.dgls").lexically_normal();
}

const char* pipeName(Pipe p) {
    return p == Pipe::Classic ? "classic" : "slot";
}

namespace {

// Kept apart from the 1 that fail returns, so that a script can tell a mistyped command line from
// a run that failed.
constexpr int kUsageStatus = 2;
constexpr double kMaxSeconds = 86400;

// A value from a fixed list of names; anything else is refused with the
// names it accepts.
template <typename T>
CLI::Option* addChoice(CLI::App& cmd, const std::string& name,
                       std::vector<std::pair<std::string, T>> choices, T& out,
                       const std::string& help) {
    // Joined once, as in classic|slot|both, and used both as the value's type in --help and in the
    // refusal.
    std::string names;
    for (const auto& c : choices)
        names += (names.empty() ? "" : "|") + c.first;
    // The callback runs during app.parse, after addChoice has returned, so it holds copies of the
    // names and choices. Only `out` is a reference: the variable behind it must live until the
    // parse is over.
    auto pick = [name, names, choices, &out](const std::string& v) {
        for (const auto& c : choices)
            if (c.first == v) {
                out = c.second;
                return;
            }
        // A ValidationError is a CLI::ParseError, so runCommandLine turns it into a usage error
        // with status 2.
        throw CLI::ValidationError(name, "is " + names + ", not " + v);
    };
    return cmd.add_option_function<std::string>(name, pick, help)->type_name(names);
}

void addPipe(CLI::App& cmd, std::vector<Pipe>& pipes) {
    // Each name maps to a whole list, so --pipe replaces what `pipes` held and does not add to it;
    // "both" gives Classic, then Slot.
    addChoice<std::vector<Pipe>>(cmd, "--pipe",
                                 {{"classic", {Pipe::Classic}},
                                  {"slot", {Pipe::Slot}},
                                  {"both", {Pipe::Classic, Pipe::Slot}}},
                                 pipes, "transport (default both)");
}

// --seconds: from `least` (itself allowed when zero) up to a day.
CLI::Option* addSeconds(CLI::App& cmd, double& seconds, double least, const std::string& help) {
    const std::string accepted =
        least > 0 ? "a number above 0, up to 86400" : "a number from 0 to 86400";
    auto check = [accepted, least](const std::string& text) -> std::string {
        double v = 0;
        // `least` only chooses the kind of lower bound. Above zero it admits any number above 0,
        // so --seconds 0.5 passes for stream, which gives a `least` of 1. Text that is not a
        // number fails the cast, and a NaN fails the comparisons.
        const bool ok =
            CLI::detail::lexical_cast(text, v) && v <= kMaxSeconds && (least > 0 ? v > 0 : v >= 0);
        return ok ? "" : "wants " + accepted + ", not " + text;
    };
    return cmd.add_option("--seconds", seconds, help)
        ->type_name("S")
        ->check(CLI::Validator(check, ""));
}

void addJson(CLI::App& cmd, bool& json) {
    cmd.add_flag("--json", json,
                 "one JSON document on standard output instead of the table\n"
                 "(its schema: docs/druipc.md, \"druipc --json\")");
}

// A size in bytes with an optional K, M or G (powers of 1024), e.g. 64M.
bool parseBytes(const std::string& text, uint64_t& out) {
    const char* s = text.c_str();
    char* end = nullptr;
    // strtod leaves `end` at the first character it did not take, which is the unit if there is
    // one. A fraction is allowed: 1.5K gives 1536.
    double v = std::strtod(s, &end);
    uint64_t unit = 1;
    if (*end == 'K' || *end == 'k')
        unit = 1ull << 10;
    else if (*end == 'M' || *end == 'm')
        unit = 1ull << 20;
    else if (*end == 'G' || *end == 'g')
        unit = 1ull << 30;
    // With a unit, ++end steps past its letter and the text must end there: 64M passes, 64MB stops
    // at the B and is refused. Without one, `end` must already be at the terminator. !(v > 0)
    // refuses a NaN as well as zero and negative numbers.
    if (end == s || !(v > 0) || (unit > 1 && *++end != '\0') || *end != '\0') return false;
    out = uint64_t(v * double(unit));
    return out > 0;
}

// The options write into `o` when the command line is parsed, not here, so `o` must outlive the
// parse. The subcommand belongs to `app`, and the returned pointer must not be used after `app` is
// gone.
CLI::App* addStream(CLI::App& app, StreamOptions& o) {
    CLI::App* cmd = app.add_subcommand("stream",
                                       "play command streams through the library "
                                       "(the command when none is named)");
    addPipe(*cmd, o.pipes);
    addChoice<std::vector<Workload>>(
        *cmd, "--workload",
        {{"frame", {Workload::Frame}},
         {"bulk", {Workload::Bulk}},
         {"roundtrip", {Workload::RoundTrip}},
         {"all", {Workload::Frame, Workload::Bulk, Workload::RoundTrip}}},
        o.workloads,
        "frame: GL-frame-like mix of small commands, vertex\n"
        "arrays, texture uploads, replies and read-backs;\n"
        "bulk: 1 MiB data commands; roundtrip: 64-byte\n"
        "request, 64-byte reply (default all)");
    CLI::Option* seconds =
        addSeconds(*cmd, o.seconds, 1, "run each pipe and workload for S seconds (default 1)");
    auto bytes = [&o](const std::string& v) {
        if (!parseBytes(v, o.bytes))
            throw CLI::ValidationError("--bytes", "wants a positive size such as 64M");
    };
    // excludes makes giving both --bytes and --seconds a usage error, so the command line sets at
    // most one stopping rule.
    cmd->add_option_function<std::string>("--bytes", bytes, "or until N command bytes were sent")
        ->type_name("N[K|M|G]")
        ->excludes(seconds);
    cmd->add_option("--connections", o.connections,
                    "N connections, each on its own thread (default 1)")
        ->type_name("N")
        ->check(CLI::Range(1, 64));
    addJson(*cmd, o.json);
    cmd->footer(
        "The device is the user-space simulator linked into druipc; its host (the druhost\n"
        "process it starts, or the one DRU_HOSTSIM_HOST names) checks every byte. The\n"
        "slot pipe is chosen through the policy stand-in, and the simulator is told to\n"
        "answer channel class 3 (the 4 MiB region).");
    return cmd;
}

CLI::App* addReplay(CLI::App& app, ReplayOptions& o) {
    CLI::App* cmd = app.add_subcommand("replay", "play recorded applications' stream files");
    cmd->add_option("FILE", o.files,
                    "stream files, each played in turn (default: the stored glmark2-es2 "
                    "recording; see scripts/record-trace.sh)");
    addPipe(*cmd, o.pipes);
    addSeconds(*cmd, o.seconds, 0,
               "each run: whole passes until S seconds have gone (default 1; 0 plays one\n"
               "pass)");
    cmd->add_option("--pairs", o.pairs,
                    "runs of each pipe, interleaved slot, classic, slot, ... (default 5)")
        ->type_name("N")
        ->check(CLI::Range(1, 1000));
    cmd->add_option("--fps", o.fps,
                    "start a frame N times a second, each ending once the host has taken\n"
                    "its last byte, as an application waiting on its display (default 0:\n"
                    "back to back, each ending at its flush)")
        ->type_name("N")
        ->check(CLI::Range(0, 1000));
    auto cpus = [&o](const std::string& v) {
        if (!parseCpuPair(v, o.cpus))
            throw CLI::ValidationError("--cpus",
                                       "wants two distinct CPUs this process may use, "
                                       "such as 2,3, not " +
                                           v);
    };
    cmd->add_option_function<std::string>("--cpus", cpus,
                                          "the guest's thread on CPU A, the host on B "
                                          "(default: not pinned)")
        ->type_name("A,B");
    // A flag that takes its folder only as --render=DIR: a file after it stays a file.
    CLI::Option* render =
        cmd->add_flag("--render{}", o.frameDir,
                      "a host that renders draws each file (one pass a run) and each frame is\n"
                      "checked against apitrace's replay of the recording; with DIR, each\n"
                      "frame goes there as a PNG")
            ->type_name("[=DIR]");
    // The folder is optional, so o.frameDir alone does not say whether --render was given; the
    // option's count does. It is read once the command's own arguments are parsed, since the count
    // is not known before.
    cmd->parse_complete_callback([&o, render] { o.render = render->count() > 0; });
    addJson(*cmd, o.json);
    cmd->footer(
        "Per run, then per pipe over its runs: frames/s (the median of the runs), frame\n"
        "time p50/p99 in microseconds, MiB/s, and the guest's and the host's CPU time per\n"
        "frame, verified by the host peer; then the slot/classic frames/s ratio, the\n"
        "median of the pairs' with the lowest and the highest, and the guest's own limit\n"
        "per frame (the memcpy of its bytes plus its round trips at the CPUs' ping-pong),\n"
        "measured after each pair; each pipe's device requests and KICKs per frame. A\n"
        "block of rows per file; under each run a row per section of the file (its\n"
        "programs or scenes).");
    return cmd;
}

// FILE may be left out: runInfo takes an empty o.file as the stored recording.
CLI::App* addInfo(CLI::App& app, InfoOptions& o) {
    CLI::App* cmd = app.add_subcommand("info", "what a stream file holds, without playing it");
    cmd->add_option("FILE", o.file, "stream file (default: the stored glmark2-es2 recording)");
    cmd->footer(
        "Its header, its sections with their frames, commands and round trips, the\n"
        "calls by name with their counts, command bytes and replies, and its blobs.");
    return cmd;
}

CLI::App* addEnum(CLI::App& app, EnumOptions& o) {
    CLI::App* cmd = app.add_subcommand("enum", "name of a GL/EGL value, or value of a name");
    // Kept as text: runEnum first tries it as a number and only then looks it up as a name. It has
    // no default, so leaving it out fails the parse.
    cmd->add_option("VALUE", o.valueOrName,
                    "a value (0x8C43 or 35907) or a name (GL_SRGB8_ALPHA8_EXT)")
        ->required();
    return cmd;
}

const char kFooter[] =
    "Tracing: druipc reads the property kyr.config.tracing at start, as an encoder's\n"
    "process does. 1 sends the library's trace lines to its log, which is then kept\n"
    "and named at the end; the process's own name (argv[0]) sends them to the trace\n"
    "file, /data/local/tmp/dru_gl.log, which the simulator opens where\n"
    "DRU_HOSTSIM_TRACE_FILE names. Here the property stand-in reads key=value lines\n"
    "from the file that DRU_PROPERTY_FILE names:\n"
    "  echo kyr.config.tracing=1 >/tmp/props; DRU_PROPERTY_FILE=/tmp/props druipc replay\n"
    "\n"
    "The host: druipc's device starts its own host process, druhost, found beside\n"
    "libhostsim.so. To reach one already running instead, start it with a socket\n"
    "and name that socket in DRU_HOSTSIM_HOST (DRU_HOSTSIM_HOST=inprocess keeps the\n"
    "host in druipc's own process), in a folder only you can write:\n"
    "  mkdir -p -m 700 ~/.cache/dru; s=~/.cache/dru/host.sock\n"
    "  druhost --listen=$s &  DRU_HOSTSIM_HOST=$s druipc\n"
    "\n"
    "Exit status: 0 when every run was verified, 1 otherwise, 2 for usage errors.\n"
    "Each command's options: druipc COMMAND --help.";

// "druipc [options]" means "druipc stream [options]".
std::vector<const char*> withDefaultCommand(const CLI::App& app, int argc, char** argv) {
    std::vector<const char*> args(argv, argv + argc);
    const std::string first = argc > 1 ? argv[1] : "-";
    // Options of `app` itself, such as --version, stay in front. For --seconds=3 the part before
    // the = is not one of them, so the line becomes druipc stream --seconds=3. With no arguments
    // `first` is "-", which leads to stream too. A first word without a dash is left alone, to be
    // taken as a command or reported by leftOver.
    if (first[0] == '-' && !app.get_option_no_throw(first.substr(0, first.find('='))))
        args.insert(args.begin() + 1, "stream");
    return args;
}

int usageError(const CLI::App& app, const std::string& message) {
    std::string help = "druipc";
    // get_subcommands lists the commands that were parsed, so an error inside replay points to
    // druipc replay --help, and one with no command to druipc --help.
    for (const CLI::App* cmd : app.get_subcommands())
        help += " " + cmd->get_name();
    std::fprintf(errStream(), "druipc: %s (see %s --help)\n", message.c_str(), help.c_str());
    return kUsageStatus;
}

// An argument that no option or command took.
int leftOver(const CLI::App& app, const std::string& arg) {
    if (app.get_subcommands().empty()) return usageError(app, "unknown command " + arg);
    return usageError(app, (arg[0] == '-' ? "unknown option " : "unexpected argument ") + arg);
}

// Ties a subcommand to the function that runs it. The CLI::App owns cmd, and run refers to
// runCommandLine's option structs, so neither may be used after that function returns.
struct Command {
    CLI::App* cmd;
    std::function<int()> run;
};

// The command line on CLI11 (header-only, packaged by Debian): each command
// with its own --help, and each option defined once, with its check.
int runCommandLine(int argc, char** argv) {
    CLI::App app{
        "druipc: plays command streams through the library against the user-space\n"
        "device and its host peer, and names GL enumerants.",
        "druipc"};
    app.set_version_flag("--version", std::string("druipc ") + DRU_VERSION);
    app.require_subcommand(0, 1);
    // Unknown arguments are collected and not thrown as errors, so that leftOver can name them.
    // Each command gets the same setting in the loop below.
    app.allow_extras();
    // An option given again overrides, as it did before (scripts append to a command line).
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Declared before the commands are built, since the options and the run functions refer to
    // these structs; they hold the parsed values by the time run is called.
    StreamOptions stream;
    ReplayOptions replay;
    InfoOptions info;
    EnumOptions enumOptions;
    // One row per command.
    const std::vector<Command> commands{
        {addStream(app, stream), [&] { return runStream(stream); }},
        {addReplay(app, replay), [&] { return runReplay(replay); }},
        {addInfo(app, info), [&] { return runInfo(info); }},
        {addEnum(app, enumOptions), [&] { return runEnum(enumOptions); }},
    };
    for (const Command& c : commands)
        c.cmd->allow_extras();
    app.footer(kFooter);  // after the commands: theirs is not inherited
    const std::vector<const char*> args = withDefaultCommand(app, argc, argv);
    try {
        app.parse(int(args.size()), args.data());
    } catch (const CLI::Success& e) {  // --help, --version
        // Success derives from ParseError, so this handler must come first; the other way round,
        // --help would end as a usage error with status 2. app.exit prints the text and returns 0.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usageError(app, e.what());
    }
    // The `true` also collects what the subcommands left over. The first such argument is reported
    // before a command runs, so a mistyped option cannot start a long run with the wrong settings.
    const std::vector<std::string> rest = app.remaining(true);
    if (!rest.empty()) return leftOver(app, rest.front());
    for (const Command& c : commands)
        if (c.cmd->parsed()) return c.run();
    return usageError(app, "no command");
}

}  // namespace
}  // namespace druipc

int main(int argc, char** argv) {
    // Comes before the command line is read, so that the library calls a command makes come after
    // the tracing setup.
    DruUtilsTracingInit();
    try {
        return druipc::runCommandLine(argc, argv);
    } catch (const std::exception& e) {  // out of memory, or a command line built wrong
        // fail's first argument is a format, so the text goes in through "%s"; a percent sign in
        // it would otherwise be read as a conversion. The status is 1, not the 2 of a usage error.
        return druipc::fail("%s", e.what());
    }
}
