// SPDX-License-Identifier: Apache-2.0 OR GPL-2.0-only
/* The doorbell device's shared memory as the guest driver of
 * "/dev/kyrdruipc" and the host process both see it. The device is an
 * inter-VM shared memory device with doorbells: its shared memory (BAR2)
 * holds a control block of request pages, one per connection, followed by
 * one region per connection. The guest driver asks by writing a request
 * page and ringing the host's doorbell; the host answers in the same page
 * and interrupts the guest. C, so that the kernel module includes it too.
 */
#ifndef LIB_WIRE_DOORBELL_WIRE_H
#define LIB_WIRE_DOORBELL_WIRE_H

#ifdef __KERNEL__
#include <linux/ioctl.h>
#include <linux/types.h>
#else
#include <stdint.h>
#include <sys/ioctl.h>
#endif

#define DRU_VM_PAGE_SIZE 4096u
#define DRU_VM_CONTROL_SIZE (4u << 20)
/* Every connection's region is sized for the large channel; a small one
 * maps only the first part of it. */
#define DRU_VM_REGION_SIZE (4u << 20)
/* Room for a guest program's 32 encoder threads and more: 63 connections
 * make BAR2 256 MiB, a power of two, as the device's BAR must be. */
#define DRU_VM_MAX_CONNECTIONS 63u
#define DRU_VM_SHM_SIZE (DRU_VM_CONTROL_SIZE + DRU_VM_MAX_CONNECTIONS * DRU_VM_REGION_SIZE)

#define DRU_VM_REQUEST_OFFSET(i) ((i)*DRU_VM_PAGE_SIZE)
#define DRU_VM_REGION_OFFSET(i) (DRU_VM_CONTROL_SIZE + (i)*DRU_VM_REGION_SIZE)

/* The device's own calls beside the library's requests (whose codes are the
 * codes of device_wire.h). */
#define DRU_VM_OPEN 0xFFFF0001u  /* value: the size the connection maps */
#define DRU_VM_CLOSE 0xFFFF0002u /* the connection's descriptor was closed */
/* The host peer's view of the connection's stream so far, written to the
 * page's struct dru_vm_peer before done: what a test program compares with
 * its own count. */
#define DRU_VM_PEER 0xFFFF0003u

/* One connection's request page. The guest writes code and value, then seq
 * (release; pairs with the host's acquire load of seq), then rings the
 * doorbell. The host writes rc, err and result, then done = seq (release;
 * pairs with the driver's acquire load of done), then interrupts the guest.
 * The host is untrusted: the driver takes done, rc, err and result once each
 * and range-checks them.
 * A request is new to the host when its seq differs from the last one the
 * host took on that page. The memory is zero when the guest attaches and
 * outlives a reboot of the guest, so the driver goes on from the seq it finds
 * on the page, and posts the next request only once done equals its seq. An
 * OPEN on a page whose connection is open replaces that connection (a guest
 * that rebooted does not know what was open). */
struct dru_vm_request {
    uint32_t seq;
    uint32_t code;
    int32_t value;
    uint32_t done;
    int32_t rc;
    int32_t err; /* the errno of a failed request (rc < 0) */
    int32_t result;
    uint32_t reserved;
};

/* The host peer's view, at DRU_VM_PEER_OFFSET in the request page; the
 * same layout at both word sizes, and 8-aligned at both so that a 32-bit
 * side stores and loads each field as one access. */
struct __attribute__((aligned(8))) dru_vm_peer {
    uint64_t bytes; /* decoded after the handshake block */
    uint64_t checksum;
    uint64_t frames;
    uint32_t failed; /* the decoder lost the framing */
    uint32_t reserved;
};
#define DRU_VM_PEER_OFFSET 64u

/* The driver's own request beside the library's: asks DRU_VM_PEER and
 * copies the page's struct dru_vm_peer out. */
#define DRU_VM_IOCTL_PEER _IOR('p', 0x40, struct dru_vm_peer)

/* The doorbell vector each way: the guest rings the host's vector 0, the
 * host signals the guest's vector 0 (one interrupt; the driver looks at
 * every connection's page). The host sends one eventfd per peer, so the
 * device is given vectors=1. */
#define DRU_VM_VECTOR 0u

/* Peer IDs on the device's server socket: the guest rings the host's
 * doorbell with (DRU_VM_HOST_PEER << 16) | DRU_VM_VECTOR. */
#define DRU_VM_HOST_PEER 0u
#define DRU_VM_GUEST_PEER 1u

#endif
