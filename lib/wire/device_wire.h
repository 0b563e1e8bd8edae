// The host IPC device: its path, request codes and region sizes. Shared by
// the library and the user-space device so that the two cannot drift.
#ifndef WIRE_DEVICE_WIRE_H
#define WIRE_DEVICE_WIRE_H

#include <sys/ioctl.h>

constexpr char kHstDevicePath[] = "/dev/kyrdruipc";

// Type 'p'. RECV and SEND are write requests carrying a 4-byte size; the
// others carry neither direction nor size (GET_CID is given a pointer anyway).
constexpr unsigned long HST_IOCTL_GET_CID = 0x7001;
constexpr unsigned long HST_IOCTL_RECV = 0x40047003;
constexpr unsigned long HST_IOCTL_SEND = 0x40047004;
constexpr unsigned long HPP_IOCTL_WAIT = 0x7005;
constexpr unsigned long HPP_IOCTL_KICK = 0x7006;
constexpr unsigned long HPP_IOCTL_ENABLE = 0x7007;
static_assert(HST_IOCTL_RECV == _IOW('p', 3, int), "RECV encoding");
static_assert(HST_IOCTL_SEND == _IOW('p', 4, int), "SEND encoding");
static_assert(HST_IOCTL_GET_CID == _IO('p', 1), "GET_CID encoding");

// GET_CID: the value passed in asks for a GROUP2 (large) channel; the class
// that comes back chooses the region size.
constexpr int kHstCidAskGroup2 = 1;
constexpr int kHstClassSmall = 2;
constexpr int kHstClassLarge = 3;
constexpr int kHstSmallMapSize = 0x40000;
constexpr int kHstLargeMapSize = 0x400000;

#endif
