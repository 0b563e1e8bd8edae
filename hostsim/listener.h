// SPDX-License-Identifier: Apache-2.0
// The host process's listening socket: one user's guests reach it.
#ifndef HOSTSIM_LISTENER_H
#define HOSTSIM_LISTENER_H

#include <functional>

namespace hostsim {

// Listens at path (a socket of type, its file for this user only) and hands
// each client of this user to serve with the listening socket; serve owns
// the client's socket. A client of another user is closed at once: its
// guest must not reach this user's host. Returns the exit status once the
// socket cannot be made (2: path cannot be a socket's) or accept fails,
// having said why on standard error.
int serveClients(const char* path, int type,
                 const std::function<void(int sock, int listener)>& serve);

}  // namespace hostsim

#endif
