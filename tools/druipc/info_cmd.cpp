// SPDX-License-Identifier: Apache-2.0
// druipc info: what a stream file holds, read and checked as replay reads
// it, without playing it: its header, its sections, the calls by name with
// their counts and bytes, frames, round trips and blobs.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/druipc/druipc.h"
#include "tools/druipc/options.h"
#include "tools/glstream/glstream.h"

namespace druipc {
namespace {

// Serves two groupings: the commands of one section, and the calls of one name.
struct Tally {
    uint64_t count = 0;
    uint64_t bytes = 0;    // the commands' sizes
    uint64_t replies = 0;  // round trips
    uint64_t replyBytes = 0;
};

struct SectionTally {
    Tally commands;
    uint64_t frames = 0;
};

double mib(uint64_t bytes) {
    // The cast comes first so that the division keeps its fraction: 1572864 bytes give 1.5.
    return double(bytes) / (1 << 20);
}

void add(Tally& t, const glstream::Record& r) {
    ++t.count;
    t.bytes += r.size;
    // The comparison adds 1 or 0: a record with a reply is one round trip, however many bytes come
    // back.
    t.replies += r.reply > 0;
    t.replyBytes += r.reply;
}

void printHeader(const std::string& path, const glstream::Stream& s) {
    uint64_t blobBytes = 0, largest = 0, replyBytes = 0;
    for (const auto& b : s.blobs) {
        blobBytes += b.size();
        largest = std::max<uint64_t>(largest, b.size());
    }
    // Reply bytes are summed from command records alone; a reply value in a record of another kind
    // is left out.
    for (const glstream::Record& r : s.records)
        replyBytes += r.kind == glstream::Kind::Command ? r.reply : 0;
    std::printf("%s: stream file version %u, %zu records, %zu sections\n", path.c_str(), s.version,
                s.records.size(), s.labels.size());
    std::printf("  frames %u, commands %u (%.2f MiB), round trips %u (%.2f MiB of replies)\n",
                s.frames, s.commands, mib(s.commandBytes), s.roundTrips, mib(replyBytes));
    std::printf("  blobs %zu distinct, %.2f MiB, the largest %llu bytes; %zu calls by name\n",
                s.blobs.size(), mib(blobBytes), static_cast<unsigned long long>(largest),
                s.names.size());
}

void printSections(const glstream::Stream& s) {
    if (s.labels.empty()) return;
    // Sized once, before `at` points into it: growing the vector later could leave that pointer
    // dangling.
    std::vector<SectionTally> sections(s.labels.size());
    SectionTally* at = nullptr;
    for (const glstream::Record& r : s.records) {
        // In a Section record, opcode is the index of its label, and so of its tally. What follows
        // counts there until the next Section record. Records before the first one belong to no
        // section and are skipped, so the rows can add up to less than the header's totals.
        if (r.kind == glstream::Kind::Section) at = &sections[r.opcode];
        if (!at) continue;
        if (r.kind == glstream::Kind::Command) add(at->commands, r);
        at->frames += r.kind == glstream::Kind::Frame;
    }
    std::printf("\n  %7s %9s %10s %9s  %s\n", "frames", "commands", "MiB", "rtrips", "section");
    for (size_t i = 0; i < sections.size(); ++i)
        std::printf(
            "  %7llu %9llu %10.3f %9llu  %s\n", static_cast<unsigned long long>(sections[i].frames),
            static_cast<unsigned long long>(sections[i].commands.count),
            mib(sections[i].commands.bytes),
            static_cast<unsigned long long>(sections[i].commands.replies), s.labels[i].c_str());
}

// Largest share of the bytes first.
void printCalls(const glstream::Stream& s) {
    // r.name is an index into s.names, so the tallies, the names and the order below share one
    // numbering.
    std::vector<Tally> calls(s.names.size());
    for (const glstream::Record& r : s.records)
        if (r.kind == glstream::Kind::Command) add(calls[r.name], r);
    std::vector<size_t> order(calls.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Only indices are sorted, which keeps each tally matched to its name. The sort is stable, so
    // calls with equal bytes stay in the order of s.names: bytes of 10, 40 and 10 give the order
    // 1, 0, 2.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return calls[a].bytes > calls[b].bytes; });
    std::printf("\n  %9s %12s %9s %12s  %s\n", "calls", "bytes", "rtrips", "reply bytes", "name");
    for (size_t i : order)
        std::printf("  %9llu %12llu %9llu %12llu  %s\n",
                    static_cast<unsigned long long>(calls[i].count),
                    static_cast<unsigned long long>(calls[i].bytes),
                    static_cast<unsigned long long>(calls[i].replies),
                    static_cast<unsigned long long>(calls[i].replyBytes), s.names[i].c_str());
}

}  // namespace

int runInfo(const InfoOptions& o) {
    glstream::Stream s;
    std::string error;
    const std::string path = o.file.empty() ? defaultRecording() : o.file;
    // The load comes before the first print, so a refused file gives one error line and status 1,
    // with no half-printed report.
    if (!glstream::loadStream(path, s, error)) return fail("%s", error.c_str());
    printHeader(path, s);
    printSections(s);
    printCalls(s);
    return 0;
}

}  // namespace druipc
