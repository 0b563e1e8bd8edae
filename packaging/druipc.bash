# SPDX-License-Identifier: Apache-2.0
# bash completion of druipc: its commands, each command's options and an
# option's fixed values (--pipe classic|slot|both), read from druipc's own
# --help so that nothing is listed twice; file names where none fit.
_druipc_help() {  # the program, then the command or nothing
  "$1" ${2:+"$2"} --help 2>/dev/null
}

_druipc() {
  local prog=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev="" cmd="" i w
  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # --opt=value: bash splits at the '=' (COMP_WORDBREAKS).
  if [ "$cur" = "=" ]; then
    prev=${COMP_WORDS[COMP_CWORD - 1]} cur=""
  elif [ "$prev" = "=" ] && [ "$COMP_CWORD" -gt 1 ]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  local -a cmds
  mapfile -t cmds < <(_druipc_help "$prog" | awk '/^Subcommands:/ { on = 1; next }
    on && /^  [a-z]/ { print $1 } on && /^$/ { exit }')
  for ((i = 1; i < COMP_CWORD; i++)); do
    for w in "${cmds[@]}"; do [ "${COMP_WORDS[i]}" = "$w" ] && cmd=$w; done
  done
  # Each option line: "  -h,--help   text" or "  --pipe classic|slot|both   text":
  # its names, then the type of its value, if it takes one.
  local table
  table=$(_druipc_help "$prog" "$cmd" | awk '/^  -/ {
    col = substr($0, 3); sub(/  .*/, "", col)
    n = split(col, f, " "); k = split(f[1], names, ",")
    for (i = 1; i <= k; i++) if (names[i] ~ /^--/) print names[i], (n > 1 ? f[2] : "")
  }')
  # After an option that takes a value: its fixed values, or file names.
  local value
  value=$(printf '%s\n' "$table" | awk -v o="$prev" '$1 == o { print $2 }')
  if [ -n "$value" ]; then
    [[ $value == *"|"* ]] && mapfile -t COMPREPLY < <(compgen -W "${value//|/ }" -- "$cur")
    return
  fi
  local words
  words=$(printf '%s\n' "$table" | awk '{ print $1 }')
  [ -z "$cmd" ] && words="$words ${cmds[*]}"
  case $cur in
    -* | "") mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur") ;;
    *) [ -z "$cmd" ] && mapfile -t COMPREPLY < <(compgen -W "${cmds[*]}" -- "$cur") ;;
  esac
}
complete -o default -F _druipc druipc
