// SPDX-License-Identifier: Apache-2.0
// Internal logging helpers of the channel code: trace lines only while the
// tracing level is non-zero, and the fatal end of a broken connection.
#ifndef LIB_DIAG_TRACE_H
#define LIB_DIAG_TRACE_H

#include "DruLogger.h"
#include "lib/diag/hidden.h"

DRU_HIDDEN_BEGIN

enum { DRU_PRIO_TRACE = 2, DRU_PRIO_INFO = 4, DRU_PRIO_ERROR = 6 };

// The level may be changed by a concurrent DruUtilsTracingInit or by a client;
// a relaxed atomic read keeps that race defined without ordering anything.
inline int druTracingLevel() {
    return __atomic_load_n(&_DruTracingConfig, __ATOMIC_RELAXED);
}

#define DRU_TRACE(...)                                                               \
    do {                                                                             \
        if (druTracingLevel() != 0) DruLogPrint(DRU_PRIO_TRACE, "ZEV", __VA_ARGS__); \
    } while (0)

#define DRU_INFO(...) DruLogPrint(DRU_PRIO_INFO, "ZEV", __VA_ARGS__)
#define DRU_ERROR(...) DruLogPrint(DRU_PRIO_ERROR, "ZEV", __VA_ARGS__)

// Logs the line at priority 6 and ends the process with status 1.
[[noreturn]] void druFatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

DRU_HIDDEN_END

#endif
