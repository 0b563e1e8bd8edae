// System properties, host-build stand-in: same declarations as the platform's.
#ifndef PLATFORM_CUTILS_PROPERTIES_H
#define PLATFORM_CUTILS_PROPERTIES_H

#define PROPERTY_KEY_MAX   32
#define PROPERTY_VALUE_MAX 92

// Fills value (PROPERTY_VALUE_MAX bytes) with the property, or with
// default_value when it is unset; returns the length of the value.
extern "C" int property_get(const char* key, char* value, const char* default_value);

#endif
