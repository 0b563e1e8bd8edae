// SPDX-License-Identifier: Apache-2.0 OR GPL-2.0-only
// The host IPC device: its path, requests and region sizes. Shared by the
// library, the user-space device, the host process and the guest's kernel
// driver (C) so that they cannot drift.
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

// The device's requests, one row each: the constant of its code, its name,
// its number under type 'p', and its argument's direction and size. RECV and
// SEND carry the 4-byte size the guest writes; the others carry neither
// direction nor size (GET_CID is given a pointer anyway: the class asked for
// in, the class answered out). Every decode of a code goes through this
// table (hstRequestOf), so a new request is one new row.
//
//  code constant       name     nr  direction  size
#define HST_DEVICE_REQUESTS(X)                     \
    X(HST_IOCTL_GET_CID, GET_CID, 1, _IOC_NONE, 0) \
    X(HST_IOCTL_RECV, RECV, 3, _IOC_WRITE, 4)      \
    X(HST_IOCTL_SEND, SEND, 4, _IOC_WRITE, 4)      \
    X(HPP_IOCTL_WAIT, WAIT, 5, _IOC_NONE, 0)       \
    X(HPP_IOCTL_KICK, KICK, 6, _IOC_NONE, 0)       \
    X(HPP_IOCTL_ENABLE, ENABLE, 7, _IOC_NONE, 0)

#define HST_WIRE_CODE(code, name, nr, dir, size) \
    HST_WIRE_CONST unsigned long code = _IOC(dir, 'p', nr, size);
HST_DEVICE_REQUESTS(HST_WIRE_CODE)
#undef HST_WIRE_CODE

// A request's place in the table; HST_REQUEST_NONE (also the count) for a
// code the device does not know.
enum HstRequest {
#define HST_WIRE_KIND(code, name, nr, dir, size) HST_REQUEST_##name,
    HST_DEVICE_REQUESTS(HST_WIRE_KIND)
#undef HST_WIRE_KIND
        HST_REQUEST_NONE
};

struct HstRequestRow {
    unsigned long code;
    const char* name;
    unsigned int dir;   // _IOC_NONE or _IOC_WRITE: whether the guest passes a value
    unsigned int size;  // bytes of that value
};

HST_WIRE_CONST struct HstRequestRow kHstRequests[HST_REQUEST_NONE] = {
// The code spelt out again, not named: C takes no variable in an initializer.
#define HST_WIRE_ROW(code, name, nr, dir, size) {_IOC(dir, 'p', nr, size), #name, dir, size},
    HST_DEVICE_REQUESTS(HST_WIRE_ROW)
#undef HST_WIRE_ROW
};

// The row of a code, decoded once per side; HST_REQUEST_NONE when unknown.
static inline enum HstRequest hstRequestOf(unsigned long code) {
    int k;
    for (k = 0; k < HST_REQUEST_NONE; k++)
        if (kHstRequests[k].code == code) return (enum HstRequest)k;
    return HST_REQUEST_NONE;
}

#ifdef __cplusplus
// The codes are the wire: the guest's kernel and the library agree on them.
static_assert(HST_IOCTL_GET_CID == 0x7001, "GET_CID encoding");
static_assert(HST_IOCTL_RECV == 0x40047003 && HST_IOCTL_RECV == _IOW('p', 3, int), "RECV encoding");
static_assert(HST_IOCTL_SEND == 0x40047004 && HST_IOCTL_SEND == _IOW('p', 4, int), "SEND encoding");
static_assert(HPP_IOCTL_WAIT == 0x7005, "WAIT encoding");
static_assert(HPP_IOCTL_KICK == 0x7006, "KICK encoding");
static_assert(HPP_IOCTL_ENABLE == 0x7007, "ENABLE encoding");
#endif

// GET_CID: the value passed in asks for a GROUP2 (large) channel; the class
// that comes back chooses the region size.
HST_WIRE_CONST int kHstCidAskGroup2 = 1;
HST_WIRE_CONST int kHstClassSmall = 2;
HST_WIRE_CONST int kHstClassLarge = 3;
HST_WIRE_CONST int kHstSmallMapSize = 0x40000;
HST_WIRE_CONST int kHstLargeMapSize = 0x400000;

#endif
