/*
 * Defines the enum table with 997 rows, all zero-initialized.
 */
#include "DruLogger.h"
const DruUtilsEnumEntry gDruUtilsEnums[997] = {};
