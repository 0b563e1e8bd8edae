// SPDX-License-Identifier: Apache-2.0 OR GPL-2.0-only
// The host IPC device: its path, request codes and region sizes. Shared by
// the library, the user-space device and the guest's kernel driver (C) so
// that they cannot drift.
#ifndef LIB_WIRE_DEVICE_WIRE_H
#define LIB_WIRE_DEVICE_WIRE_H

#ifdef __KERNEL__
#include <linux/ioctl.h>
#else
#include <sys/ioctl.h>
#endif

#ifdef __cplusplus
#define HST_WIRE_CONST constexpr
#else
#define HST_WIRE_CONST static const
#endif

HST_WIRE_CONST char kHstDevicePath[] = "/dev/kyrdruipc";

// Type 'p'. RECV and SEND are write requests carrying a 4-byte size; the
// others carry neither direction nor size (GET_CID is given a pointer anyway).
HST_WIRE_CONST unsigned long HST_IOCTL_GET_CID = 0x7001;
HST_WIRE_CONST unsigned long HST_IOCTL_RECV = 0x40047003;
HST_WIRE_CONST unsigned long HST_IOCTL_SEND = 0x40047004;
HST_WIRE_CONST unsigned long HPP_IOCTL_WAIT = 0x7005;
HST_WIRE_CONST unsigned long HPP_IOCTL_KICK = 0x7006;
HST_WIRE_CONST unsigned long HPP_IOCTL_ENABLE = 0x7007;
#ifdef __cplusplus
static_assert(HST_IOCTL_RECV == _IOW('p', 3, int), "RECV encoding");
static_assert(HST_IOCTL_SEND == _IOW('p', 4, int), "SEND encoding");
static_assert(HST_IOCTL_GET_CID == _IO('p', 1), "GET_CID encoding");
#endif

// GET_CID: the value passed in asks for a GROUP2 (large) channel; the class
// that comes back chooses the region size.
HST_WIRE_CONST int kHstCidAskGroup2 = 1;
HST_WIRE_CONST int kHstClassSmall = 2;
HST_WIRE_CONST int kHstClassLarge = 3;
HST_WIRE_CONST int kHstSmallMapSize = 0x40000;
HST_WIRE_CONST int kHstLargeMapSize = 0x400000;

#endif
