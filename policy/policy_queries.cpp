/*
 * Each function ignores the string it is given and returns 0.
 */
#include "DruLogger.h"
int DruIsGl3DisabledApp(const char*) { return 0; }
int DruIsASTCApp(const char*) { return 0; }
int DruIsS3TCApp(const char*) { return 0; }
int DruIsPVRTCApp(const char*) { return 0; }
int _hppNeedEnabled(const char*) { return 0; }
