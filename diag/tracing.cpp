/*
 * Tracing stubs that print nothing; druFatal still ends the process.
 */
#include "diag/trace.h"
#include <cstdlib>
int _DruTracingConfig;
FILE* dru_log_fp;
void DruUtilsTracingInit() {}
void DruLogPrint(int, const char*, const char*, ...) {}
// Gives an empty name; buf must hold one byte.
int DruUtilsGetProcName(char* buf, int) { buf[0] = 0; return 0; }
void druFatal(const char*, ...) { exit(1); }
