// Reference counting of the platform's utility library, host-build stand-in.
#ifndef PLATFORM_UTILS_REFBASE_H
#define PLATFORM_UTILS_REFBASE_H

namespace android {

class RefBase {
public:
    void incStrong(const void* id) const;
    void decStrong(const void* id) const;   // deletes the object at zero
protected:
    RefBase();
    virtual ~RefBase();
private:
    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;
    void* mRefs;
};

template <typename T> class sp {
public:
    sp() : m_ptr(nullptr) {}
    ~sp() { if (m_ptr) m_ptr->decStrong(this); }
    T* m_ptr;
};

}  // namespace android

#endif
