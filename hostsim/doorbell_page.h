// SPDX-License-Identifier: Apache-2.0
// The request page of the doorbell device (lib/wire/doorbell_wire.h) as user space
// touches it: every access goes through these verbs, the host process's and
// the guest driver's (which tests and benchmarks play in user space). Each
// word is loaded or stored once, whole, by an atomic access: the other side
// is another address space that may write at any moment.
#ifndef HOSTSIM_DOORBELL_PAGE_H
#define HOSTSIM_DOORBELL_PAGE_H

#include <cstdint>

#include "lib/wire/doorbell_wire.h"

namespace hostsim::doorbell {

// One request as the host took it: each word read once.
struct Request {
    uint32_t seq;
    uint32_t code;
    int32_t value;
};

// One answer as the guest took it: each word read once.
struct Answer {
    int32_t rc;
    int32_t err;
    int32_t result;
};

// The view's 64-bit words lie 8-aligned in the page (DRU_VM_PEER_OFFSET is
// 64, the page aligned): said so, a 32-bit clang build moves each in one
// access instead of calling into libatomic, which it does not link.
struct alignas(8) PeerWord {
    uint64_t v;
};
inline void storePeerWord(uint64_t& w, uint64_t v) {
    auto* at = static_cast<PeerWord*>(__builtin_assume_aligned(&w, 8));
    __atomic_store_n(&at->v, v, __ATOMIC_RELAXED);
}
inline uint64_t loadPeerWord(const uint64_t& w) {
    const auto* at = static_cast<const PeerWord*>(__builtin_assume_aligned(&w, 8));
    return __atomic_load_n(&at->v, __ATOMIC_RELAXED);
}

inline dru_vm_request* page(unsigned char* shm, uint32_t index) {
    const uint32_t at = DRU_VM_REQUEST_OFFSET(index);
    return reinterpret_cast<dru_vm_request*>(shm + at);
}

// Host: the request on the page, if its seq differs from the last one taken.
// [seq] The acquire load pairs with the guest's release store of seq in
// postRequest: code and value are the request's.
inline bool takeRequest(dru_vm_request* p, uint32_t last, Request* out) {
    const uint32_t seq = __atomic_load_n(&p->seq, __ATOMIC_ACQUIRE);
    if (seq == last) return false;
    out->seq = seq;
    out->code = __atomic_load_n(&p->code, __ATOMIC_RELAXED);
    out->value = __atomic_load_n(&p->value, __ATOMIC_RELAXED);
    return true;
}

// Host: whether the page holds a request newer than last, for the doorbell's
// scan; takeRequest orders what is read after it.
inline bool pending(const dru_vm_request* p, uint32_t last) {
    return __atomic_load_n(&p->seq, __ATOMIC_RELAXED) != last;
}

// Host: the answer to request seq.
// [done] The release store of done pairs with the guest's acquire load of
// done in takeAnswer: rc, err and result are the answer's.
inline void postAnswer(dru_vm_request* p, uint32_t seq, const Answer& a) {
    __atomic_store_n(&p->rc, a.rc, __ATOMIC_RELAXED);
    __atomic_store_n(&p->err, a.err, __ATOMIC_RELAXED);
    __atomic_store_n(&p->result, a.result, __ATOMIC_RELAXED);
    __atomic_store_n(&p->done, seq, __ATOMIC_RELEASE);
}

// Host: the host peer's view of the stream, the answer's body to a
// DRU_VM_PEER; stored before postAnswer, whose release of done orders it.
inline void postPeer(dru_vm_request* p, const dru_vm_peer& v) {
    auto* at =
        reinterpret_cast<dru_vm_peer*>(reinterpret_cast<unsigned char*>(p) + DRU_VM_PEER_OFFSET);
    storePeerWord(at->bytes, v.bytes);
    storePeerWord(at->checksum, v.checksum);
    storePeerWord(at->frames, v.frames);
    __atomic_store_n(&at->failed, v.failed, __ATOMIC_RELAXED);
}

// Guest: request seq. [seq] The release store pairs with the host's acquire
// load of seq in takeRequest.
inline void postRequest(dru_vm_request* p, uint32_t seq, uint32_t code, int32_t value) {
    __atomic_store_n(&p->code, code, __ATOMIC_RELAXED);
    __atomic_store_n(&p->value, value, __ATOMIC_RELAXED);
    __atomic_store_n(&p->seq, seq, __ATOMIC_RELEASE);
}

// Guest: the page's seq as found, which the next request goes on from.
inline uint32_t lastSeq(const dru_vm_request* p) {
    return __atomic_load_n(&p->seq, __ATOMIC_RELAXED);
}

// Guest: the answer to request seq once the host gave it.
// [done] The acquire load pairs with the host's release store of done in
// postAnswer.
inline bool takeAnswer(dru_vm_request* p, uint32_t seq, Answer* out) {
    if (__atomic_load_n(&p->done, __ATOMIC_ACQUIRE) != seq) return false;
    out->rc = __atomic_load_n(&p->rc, __ATOMIC_RELAXED);
    out->err = __atomic_load_n(&p->err, __ATOMIC_RELAXED);
    out->result = __atomic_load_n(&p->result, __ATOMIC_RELAXED);
    return true;
}

// Guest: the host peer's view that the answer to a DRU_VM_PEER carried;
// read after takeAnswer, whose acquire of done orders it.
inline dru_vm_peer takePeer(const dru_vm_request* p) {
    const auto* at = reinterpret_cast<const dru_vm_peer*>(
        reinterpret_cast<const unsigned char*>(p) + DRU_VM_PEER_OFFSET);
    dru_vm_peer v = {};
    v.bytes = loadPeerWord(at->bytes);
    v.checksum = loadPeerWord(at->checksum);
    v.frames = loadPeerWord(at->frames);
    v.failed = __atomic_load_n(&at->failed, __ATOMIC_RELAXED);
    return v;
}

}  // namespace hostsim::doorbell

#endif
