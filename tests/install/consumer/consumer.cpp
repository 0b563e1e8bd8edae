// SPDX-License-Identifier: Apache-2.0
// A program of another project, built against the installed library.
#include <DruLogger.h>

#include <cstdio>

int main() {
    std::printf("%s %d\n", DruUtilsEnumToStr(0x0DE1), glSizeof(0x1406));
    return 0;
}
