/*
 * Constant answers that ignore their arguments; only the string packer writes memory.
 */
#include "DruLogger.h"
int glUtilsPixelBitSize(GLenum, GLenum) { return 0; }
int glUtilsCalcShaderSourceLen(const char* const*, const int*, int) { return 0; }
// Needs one writable byte at dst, even though the length computed above is 0.
void glUtilsPackStrings(char* dst, const char* const*, const int*, int) { dst[0] = 0; }
GLenum glUtilsColorAttachmentName(unsigned int) { return 0; }
int glUtilsColorAttachmentIndex(GLenum) { return -1; }
unsigned int glUtilsIndirectStructSize(unsigned int) { return 4; }
