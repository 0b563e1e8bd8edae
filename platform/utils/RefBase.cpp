// Strong reference counting of the utility library stand-in: the count lives
// in its own block behind mRefs; the last decStrong deletes the object through
// its virtual destructor.
#include <utils/RefBase.h>

#include <atomic>
#include <cstdint>

namespace android {

namespace {

struct RefCounts {
    std::atomic<int32_t> strong{0};
};

RefCounts* counts(void* refs) {
    return static_cast<RefCounts*>(refs);
}

}  // namespace

RefBase::RefBase() : mRefs(new RefCounts) {}

RefBase::~RefBase() {
    delete counts(mRefs);
}

void RefBase::incStrong(const void* /*id*/) const {
    counts(mRefs)->strong.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::decStrong(const void* /*id*/) const {
    // acq_rel: every owner's last use happens before the deleting owner's destructor.
    if (counts(mRefs)->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace android
