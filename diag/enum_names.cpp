#include "DruLogger.h"
const char* DruUtilsEnumToStr(unsigned int) { return "UNKNOWN-ENUM"; }
