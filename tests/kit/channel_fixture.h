// Shared pieces of the channel tests: records set up against the
// user-space device, with the kit's log capture and tracing scope.
#ifndef TESTS_HOST_CHANNEL_FIXTURE_H
#define TESTS_HOST_CHANNEL_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kyr/KyrFilterAppsStub.h>

#include "DruLogger.h"
#include "hostsim/hostsim.h"
#include "tests/kit/log_capture.h"
#include "tests/kit/tracing.h"

namespace chtest {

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

}  // namespace chtest

#endif
