# SPDX-License-Identifier: Apache-2.0
# Toolchain file: the target's ABI as the NDK builds Android x86 (32-bit
# i686 with SSSE3, SSE arithmetic), by the host's own GCC or clang. The m32
# and clang-m32 presets, the benchmarks' 32-bit trees and the 32-bit fuzz
# targets use it:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/i686.cmake ...
#
# A build's own flags given as CMAKE_<LANG>_FLAGS_INIT (the NDK's, GCC's
# tuning) follow these. CMake reads this file more than once in one
# configure, so each value is built from the cache afresh, never appended.
set(dru_i686_flags "-m32 -march=i686 -mssse3 -mfpmath=sse")
foreach(lang C CXX)
  string(STRIP "${dru_i686_flags} $CACHE{CMAKE_${lang}_FLAGS_INIT}" CMAKE_${lang}_FLAGS_INIT)
endforeach()
foreach(kind EXE SHARED)
  string(STRIP "-m32 $CACHE{CMAKE_${kind}_LINKER_FLAGS_INIT}" CMAKE_${kind}_LINKER_FLAGS_INIT)
endforeach()
