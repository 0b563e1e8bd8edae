// Shared pieces of the channel tests: a captured standard error read back as
// log entries, a policy file, and records set up against the user-space
// device.
#ifndef TESTS_HOST_CHANNEL_FIXTURE_H
#define TESTS_HOST_CHANNEL_FIXTURE_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kyr/KyrFilterAppsStub.h>

#include "DruLogger.h"
#include "hostsim/hostsim.h"

namespace chtest {

// Standard error redirected into a temporary file while alive. entries()
// gives each log entry as "<priority letter> <text>".
class LogCapture {
public:
    LogCapture() : file_(tmpfile()), saved_(dup(STDERR_FILENO)) {
        fflush(stderr);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~LogCapture() {
        restore();
        fclose(file_);
    }
    std::vector<std::string> entries() {
        restore();
        std::vector<std::string> out;
        rewind(file_);
        char line[1024];
        while (fgets(line, sizeof line, file_)) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n') s.pop_back();
            size_t text = s.find("): ");
            if (s.size() < 2 || s[1] != '/' || text == std::string::npos)
                continue;  // not a log entry
            out.push_back(std::string(1, s[0]) + " " + s.substr(text + 3));
        }
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    FILE* file_;
    int saved_;
};

// A policy file named by DRU_POLICY_FILE while alive; lines "<question> <name>".
class PolicyFile : public kyrstub::PolicyFile {
public:
    explicit PolicyFile(const std::string& lines) : kyrstub::PolicyFile(lines) {
        if (!ok()) ADD_FAILURE() << "cannot write policy file";
    }
};

struct RecordDeleter {
    void operator()(Hst* hst) const {
        hstDestroy(hst);
        delete hst;
    }
};
using Record = std::unique_ptr<Hst, RecordDeleter>;

// A value-initialised record with mapSize preset, as a client makes it.
inline Record newRecord(int mapSize) {
    Record hst(new Hst());
    hst->mapSize = mapSize;
    return hst;
}

inline std::string str(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Sets the tracing level for one scope.
class Tracing {
public:
    explicit Tracing(int level) : saved_(_DruTracingConfig) { _DruTracingConfig = level; }
    ~Tracing() { _DruTracingConfig = saved_; }

private:
    int saved_;
};

}  // namespace chtest

#endif
