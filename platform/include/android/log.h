// Android log, host-build stand-in: same declarations as the platform's.
#ifndef PLATFORM_ANDROID_LOG_H
#define PLATFORM_ANDROID_LOG_H

#include <stdarg.h>

// Values rise with severity and serve as indexes into the loggers' letter table, so 2 prints as V
// and 7 as F.
enum {
    ANDROID_LOG_VERBOSE = 2,
    ANDROID_LOG_DEBUG = 3,
    ANDROID_LOG_INFO = 4,
    ANDROID_LOG_WARN = 5,
    ANDROID_LOG_ERROR = 6,
    ANDROID_LOG_FATAL = 7,
};

// The attribute has the compiler check arguments from the fourth on against fmt.
extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap);

#endif
