#!/usr/bin/env bash
# exports.sh LIBRARY SONAME HEADER...
# Lists the dynamic symbols a shared library defines and fails when one of
# them is not a name declared in its public headers (a C++ symbol, a helper
# left visible) or when the library exports nothing or has another soname.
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
