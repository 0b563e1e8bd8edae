/*
 * Reports one element for every parameter, without looking at the enum.
 */
#include "DruLogger.h"
int glUtilsParamSize(GLenum) { return 1; }
