// SPDX-License-Identifier: Apache-2.0
// druhost: the host process of the user-space device.
#include "hostsim/host_server.h"

int main(int argc, char** argv) {
    return hostsim::runHost(argc, argv);
}
