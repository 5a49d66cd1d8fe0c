#!/usr/bin/env bash
# seesaw: a probe answered by a second probe, then two hand-over loops on one
# file that see each other's writes.
set -euo pipefail
: "${BIN:?}" "${WORK:?}"
file=$WORK/locktest
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

echo "== the probe: the first one takes the lock and waits for a key"
mkfifo "$WORK/key"
exec 3<>"$WORK/key"   # keeps the pipe open, so the first probe waits for us
"$BIN/seesaw" -l "$file" <"$WORK/key" >"$WORK/first.out" &
first=$!
pids+=("$first")
until grep -q "Holding lock" "$WORK/first.out" 2>/dev/null; do sleep 0.05; done
sed 's/^/  first> /' "$WORK/first.out"
echo "== a second probe, while the first (pid $first) holds the lock"
"$BIN/seesaw" -l "$file" | sed 's/^/  second> /'
echo "== a key for the first probe"
echo >&3
wait "$first"
pids=()
exec 3>&-
sed -n '3,$s/^/  first> /p' "$WORK/first.out"

echo
echo "== two loops, -rw on 3 bytes, for about 3 seconds, then SIGTERM"
"$BIN/seesaw" -rw "$file" 3 >"$WORK/a.out" &
pids+=($!)
"$BIN/seesaw-static" -rw "$file" 3 >"$WORK/b.out" &
pids+=($!)
sleep 3
# Both stop before either ends, so that neither runs on alone for a moment.
for p in "${pids[@]}"; do kill -STOP "$p"; done
for p in "${pids[@]}"; do kill -TERM "$p"; kill -CONT "$p"; done
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
pids=()
echo "-- seesaw (each rate report ends in a carriage return; shown here as lines):"
tr '\r' '\n' <"$WORK/a.out" | sed 's/^/  a> /'
echo "-- seesaw-static:"
tr '\r' '\n' <"$WORK/b.out" | sed 's/^/  b> /'
echo "Each loop adds one to every byte per pass, so each sees an increment of 2."
