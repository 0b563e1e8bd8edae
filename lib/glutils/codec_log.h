// Log tag of the GL codec helpers: they write straight to the Android log,
// whatever the tracing level.
#ifndef GLUTILS_CODEC_LOG_H
#define GLUTILS_CODEC_LOG_H

#include <android/log.h>

constexpr char kCodecLogTag[] = "eglCodecCommon";

#endif
