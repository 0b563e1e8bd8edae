#include "DruLogger.h"
