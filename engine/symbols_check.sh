#!/bin/sh
# Names every global symbol an engine library defines beyond what it may, and
# fails if there is one. API lists the C API's names, one a line.
#   symbols_check.sh exports NM libobrix.a API
#     the shipped library: the C API and nothing else, weak symbols included,
#     so that no name of the engine's can meet one of its host's.
#   symbols_check.sh namespace NM libobrix_internal.a API
#     the engine's own units: the C API and what is inside namespace obrix.
#     Weak symbols (inline functions, templates made for the engine's types)
#     are left out: every program that uses them has its own.
set -eu
mode=$1
nm=$2
library=$3
api=$4

case $mode in
  exports) demangle= ;;
  namespace) demangle=-C ;;
  *) echo "unknown check: $mode" >&2; exit 2 ;;
esac
# nm prints "value type name"; a demangled name may hold blanks.
listing=$("$nm" $demangle --defined-only -g "$library")
strays=$(printf '%s\n' "$listing" | awk -v mode="$mode" -v api="$api" '
  BEGIN { while ((getline name < api) > 0) if (name != "") exported[name] = 1 }
  NF < 3 { next }
  {
    type = $2
    name = $0
    sub(/^[^ ]* [^ ]* /, "", name)
    if (name in exported) next
    if (mode == "namespace") {
      if (type ~ /^[WVu]$/) next
      if (name ~ /^((vtable|typeinfo|typeinfo name|guard variable|VTT) for )?obrix::/) next
    }
    print "  " type " " name
  }')
if [ -n "$strays" ]; then
  if [ "$mode" = exports ]; then
    echo "$library defines global symbols outside the C API:"
  else
    echo "$library defines global symbols outside the C API and namespace obrix:"
  fi
  printf '%s\n' "$strays"
  exit 1
fi
echo "$library: $mode ok"
