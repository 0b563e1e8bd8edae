/*
 * hppAlloc returns null for any size; hppFlush just returns 0.
 */
#include "DruLogger.h"
unsigned char* hppAlloc(Hst*, int) { return nullptr; }
int hppFlush(Hst*) { return 0; }
