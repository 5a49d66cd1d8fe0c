#!/usr/bin/env bash
# exports.sh LIBRARY SONAME HEADER...
# Lists the dynamic symbols a shared library defines and fails when one of
# them is not a name declared in its public headers (a C++ symbol, a helper
# left visible), when a function the headers declare is not exported, or when
# the library has another soname.
set -euo pipefail
lib=$1 soname=$2
shift 2

actual_soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$actual_soname" != "$soname" ]; then
  echo "soname is '$actual_soname', expected '$soname'"
  exit 1
fi

# Every identifier of the headers, comments left out.
declared=$(cat "$@" | sed 's,/\*.*\*/,,g' | grep -o '[A-Za-z_][A-Za-z0-9_]*' | sort -u)
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
echo "$(basename "$lib") ($soname) exports:"
echo "$symbols" | sed 's/^/  /'
[ -n "$symbols" ] || { echo "no symbol exported"; exit 1; }
strays=$(comm -23 <(echo "$symbols") <(echo "$declared"))
if [ -n "$strays" ]; then
  echo "exported but not declared in $*:"
  echo "$strays" | sed 's/^/  /'
  exit 1
fi

# Every function the headers declare is exported: the compiler lists the
# prototypes it saw (-aux-info), those of the headers are kept.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for h in "$@"; do printf '#include "%s"\n' "$h"; done >"$work/all.c"
# A header may include another public header beside it.
includes=()
for h in "$@"; do includes+=("-I$(dirname "$h")"); done
cc -c -o /dev/null "${includes[@]}" -aux-info "$work/aux" "$work/all.c"
functions=$(for h in "$@"; do grep -F "/* $h:" "$work/aux" || true; done |
            sed -n 's/^[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\) (.*$/\1/p' | sort -u)
[ -n "$functions" ] || { echo "no function found in $*"; exit 1; }
missing=$(comm -13 <(echo "$symbols") <(echo "$functions"))
if [ -n "$missing" ]; then
  echo "declared in $* but not exported:"
  echo "$missing" | sed 's/^/  /'
  exit 1
fi
