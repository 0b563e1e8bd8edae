// SPDX-License-Identifier: Apache-2.0
// The device C library's property limits, which the platform's
// cutils/properties.h takes from this header; the host's C library has none.
#ifndef PLATFORM_SYS_SYSTEM_PROPERTIES_H
#define PLATFORM_SYS_SYSTEM_PROPERTIES_H

#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92

#endif
