// SPDX-License-Identifier: Apache-2.0
// The host process's side of the device: druhost's whole body.
#ifndef HOSTSIM_HOST_SERVER_H
#define HOSTSIM_HOST_SERVER_H

#include <functional>

namespace hostsim {

// Serves guests until the one that started it is gone (--fd=N: the socket
// over which that guest hands it one socket per connection) or for ever
// (--listen=PATH: a socket at PATH that guests of this user connect to;
// --ivshmem=PATH: a virtual machine's doorbell device, ivshmem_host.h).
// Each connection is served on a thread of its own, with the host's view
// of its region mapped here. Returns the program's exit status on a bad
// command line or socket.
int runHost(int argc, char** argv);

namespace detail {

// Listens at path (a socket of type, its file for this user only) and hands
// each client of this user to serve with the listening socket; serve owns
// the client's socket. A client of another user is closed at once: its
// guest must not reach this user's host. Returns the exit status once the
// socket cannot be made (2: path cannot be a socket's) or accept fails,
// having said why on standard error.
int serveClients(const char* path, int type,
                 const std::function<void(int sock, int listener)>& serve);

}  // namespace detail

}  // namespace hostsim

#endif
