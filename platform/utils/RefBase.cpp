#include <utils/RefBase.h>
namespace android {
RefBase::RefBase() : mRefs(nullptr) {}
RefBase::~RefBase() {}
void RefBase::incStrong(const void*) const {}
void RefBase::decStrong(const void*) const {}
}
