#!/bin/bash
# kivhdr: a database whose values carry 24-byte record headers is dumped with
# its headers, converted to 20-byte headers, to none and back to 24, and its
# payloads are copied into a plain database through dump text.
set -euo pipefail
: "${BIN:?}" "${WORK:?}"
cd "$WORK"

# Runs a tool of the build after printing its command line (with the tool's
# name, as a user types it); its standard error follows its output, and a
# status other than 0 is shown.
show() {
  local status=0 tool=$1
  shift
  echo
  echo "\$ $tool $*"
  "$BIN/$tool" "$@" 2>stderr.txt || status=$?
  if [ -s stderr.txt ]; then
    echo "[standard error]"
    cat stderr.txt
  fi
  if [ "$status" -ne 0 ]; then echo "[exit status $status]"; fi
}

# The escaped bytes of an unsigned little-endian integer of $2 bytes.
le() {
  local value=$1 width=$2 i out=""
  for ((i = 0; i < width; i++)); do
    out+=$(printf '\\%02X' $((value & 0xFF)))
    value=$((value >> 8))
  done
  printf '%s' "$out"
}

# One record of dump text whose value is a 24-byte header and a payload:
# record key rsn dmaster flags payload
record() {
  local key=$1 rsn=$2 dmaster=$3 flags=$4 payload=$5
  printf '{\nkey(%d) = "%s"\n' "${#key}" "$key"
  printf 'data(%d) = "%s%s%s%s%s%s"\n}\n' $((24 + ${#payload})) \
    "$(le "$rsn" 8)" "$(le $((dmaster & 0xFFFFFFFF)) 4)" "$(le 0 4)" "$(le "$flags" 4)" \
    "$(le 0 4)" "$payload"
}

echo "Making hosts.kiv, three records with 24-byte headers and one with a header only:"
{
  record alpha 1001 0 0x1 "first payload"
  record beta 1002 2 0x80000000 "second payload"
  record gamma 42 -1 0x0 "third"
  record deleted 7 1 0x4 ""
} | tee hosts.txt
"$BIN/kivrestore" hosts.kiv < hosts.txt

show kivhdr -p dump hosts.kiv
show kivhdr -e -p dump hosts.kiv

echo
echo "Converting between header sizes: 24 -> 20 -> 0 -> 24"
show kivhdr -e -o 32 convert hosts.kiv hosts20.kiv
show kivhdr -e -s 32 -p dump hosts20.kiv
show kivhdr -e -s 32 -o 0 convert hosts20.kiv hosts0.kiv
show kivhdr -e -s 0 dump hosts0.kiv
show kivhdr -e -s 0 -o 64 convert hosts0.kiv hosts24.kiv
echo "(the headers were dropped on the way: what comes back is the default header)"
show kivhdr -e -p dump hosts24.kiv

echo
echo "The 20-byte database read with the 24-byte default shows the wrong size:"
show kivhdr -p dump hosts20.kiv

echo
echo "A conversion never writes into an existing file:"
show kivhdr convert hosts.kiv hosts20.kiv

echo
echo "The payloads alone, through dump text, into a plain database:"
echo "\$ kivhdr -p dump hosts.kiv | kivrestore plain.kiv"
"$BIN/kivhdr" -p dump hosts.kiv | "$BIN/kivrestore" plain.kiv
show kivdump plain.kiv

echo
echo "kivhdr-static needs no shared library of the project:"
echo "\$ ldd kivhdr-static"
ldd "$BIN/kivhdr-static" 2>&1 || true
show kivhdr-static -s 32 -p dump hosts20.kiv
