// SPDX-License-Identifier: Apache-2.0
// A connection record on a 4 MiB slot ring of the user-space device, with
// the test as the host: it sets the header and acts in the KICK and WAIT
// hooks, which run synchronously in the calling thread.
#ifndef TESTS_SLOTPIPE_RING_FIXTURE_H
#define TESTS_SLOTPIPE_RING_FIXTURE_H

#include <string>

#include <gtest/gtest.h>

#include "DruLogger.h"
#include "hostsim/hostsim.h"
#include "lib/wire/ring_wire.h"
#include "tests/kit/slot_record.h"
#include "tests/kit/tracing.h"

using kit::matchesPattern;
using kit::pattern;
using kit::traced;

class RingTest : public ::testing::Test, protected kit::SlotRecord {
protected:
    void SetUp() override {
        hostsim::reset();
        ASSERT_TRUE(open());
        hostInHooks();
    }

    void TearDown() override { close(); }
};

#endif
