// SPDX-License-Identifier: Apache-2.0
// The host process's side of the device: druhost's whole body.
#ifndef HOSTSIM_HOST_SERVER_H
#define HOSTSIM_HOST_SERVER_H

namespace hostsim {

// Serves guests until the one that started it is gone (--fd=N: the socket
// over which that guest hands it one socket per connection) or for ever
// (--listen=PATH: a socket at PATH that guests of this user connect to;
// --ivshmem=PATH: a virtual machine's doorbell device, ivshmem_host.h).
// Each connection is served on a thread of its own, with the host's view
// of its region mapped here. Returns the program's exit status on a bad
// command line or socket.
int runHost(int argc, char** argv);

}  // namespace hostsim

#endif
