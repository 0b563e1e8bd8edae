// SPDX-License-Identifier: Apache-2.0
// The tracing level set for one scope, and what a call traces.
#ifndef TESTS_KIT_TRACING_H
#define TESTS_KIT_TRACING_H

#include <string>

#include "DruLogger.h"
#include "tests/kit/log_capture.h"

namespace kit {

// The tracing level for one scope.
class Tracing {
public:
    explicit Tracing(int level) : saved_(_DruTracingConfig) { _DruTracingConfig = level; }
    ~Tracing() { _DruTracingConfig = saved_; }
    Tracing(const Tracing&) = delete;
    Tracing& operator=(const Tracing&) = delete;

private:
    int saved_;
};

// What f wrote to standard error with tracing on.
template <typename F>
std::string traced(F&& f) {
    Tracing on(1);
    StderrCapture capture;
    f();
    return capture.text();
}

}  // namespace kit

#endif
