/*
 * Sizes every type at 4 bytes; both pointer-data packers leave their destination untouched.
 */
#include "DruLogger.h"
int glSizeof(GLenum) { return 4; }
void glUtilsPackPointerData(unsigned char*, const unsigned char*, int, GLenum, unsigned int, unsigned int) {}
void glUtilsWritePackPointerData(Hst*, const unsigned char*, int, GLenum, unsigned int, unsigned int) {}
