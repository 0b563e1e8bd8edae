// SPDX-License-Identifier: Apache-2.0
// The main of the tests that script the device call by call: their host
// runs in this process, where faults, overrides, records and hooks reach it.
#include <gtest/gtest.h>

#include "hostsim/hostsim.h"

int main(int argc, char** argv) {
    hostsim::setHostMode(hostsim::HostMode::InProcess);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
