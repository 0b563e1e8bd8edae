/*
 * Both calls return 0 and leave their arguments untouched.
 */
#include "DruLogger.h"
int hppRecv(Hst*, int, unsigned char**) { return 0; }
int hppSync(Hst*) { return 0; }
