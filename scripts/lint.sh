#!/usr/bin/env bash
# House checks on the library's own sources: clang-format and clang-tidy.
# Needs a configured build tree for the compile commands (default: build/default).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
mapfile -t srcs < <(git ls-files 'include/*.h' 'host/*.cpp' 'host/*.h' 'record/*.cpp' 'record/*.h' 'wire/*.h' 'slotpipe/*.cpp' 'slotpipe/*.h' \
                    'diag/*.cpp' 'diag/*.h' 'glutils/*.cpp' 'glutils/*.h' 'policy/*.cpp' 'policy/*.h')
clang-format --dry-run -Werror "${srcs[@]}"
mapfile -t units < <(printf '%s\n' "${srcs[@]}" | grep '\.cpp$')
clang-tidy --quiet -p "$build" "${units[@]}"
