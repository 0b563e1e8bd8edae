// SPDX-License-Identifier: Apache-2.0
// Marks the library's internal declarations hidden. -fvisibility=hidden
// covers definitions only: a call through a declaration of default
// visibility is compiled as a PLT call (at 32 bits with the GOT register set
// up for it), which the linker then binds directly but cannot make shorter.
// Each internal header wraps its declarations in this pair.
#ifndef LIB_DIAG_HIDDEN_H
#define LIB_DIAG_HIDDEN_H

#define DRU_HIDDEN_BEGIN _Pragma("GCC visibility push(hidden)")
#define DRU_HIDDEN_END _Pragma("GCC visibility pop")

#endif
