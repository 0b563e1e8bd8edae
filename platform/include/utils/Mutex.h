// Mutex of the platform's utility library, host-build stand-in (all inline).
#ifndef PLATFORM_UTILS_MUTEX_H
#define PLATFORM_UTILS_MUTEX_H

#include <pthread.h>

namespace android {

class Mutex {
public:
    Mutex() { pthread_mutex_init(&mMutex, nullptr); }
    ~Mutex() { pthread_mutex_destroy(&mMutex); }
    pthread_mutex_t mMutex;
};

}  // namespace android

#endif
