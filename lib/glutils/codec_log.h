// SPDX-License-Identifier: Apache-2.0
// Log tag of the GL codec helpers: they write straight to the Android log,
// whatever the tracing level.
#ifndef LIB_GLUTILS_CODEC_LOG_H
#define LIB_GLUTILS_CODEC_LOG_H

#include <android/log.h>

constexpr char kCodecLogTag[] = "eglCodecCommon";

#endif
