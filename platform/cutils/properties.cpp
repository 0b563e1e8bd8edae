#include <cutils/properties.h>
#include <cstring>
extern "C" int property_get(const char*, char* value, const char* d) { strncpy(value, d ? d : "", PROPERTY_VALUE_MAX - 1); value[PROPERTY_VALUE_MAX - 1] = 0; return (int)strlen(value); }
