#!/usr/bin/env bash
# Lock operations per second of seesaw's hand-over loop against seesaw_bare,
# the same two fcntl calls per step and nothing else, with 1, 2 and 3
# processes on 4 and on 100 bytes of one file on local disk. Every case runs
# three times for each program, the two taking turns to go first, and the
# median counts, to even out the drift of a shared machine. Each process's
# rate is taken from the end of its first second on; a run's rate is the sum
# over its processes.
set -euo pipefail
: "${BIN:?BIN must name the folder of built programs}"
seconds=${SEESAW_BENCH_SECONDS:-3}
work=$(mktemp -d /tmp/seesaw-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# seesaw_rate PROCS BYTES: seesaw's reports, the first of each process left out.
seesaw_rate() {
  local procs=$1 bytes=$2 k
  rm -f "$work/file" "$work"/out.*
  pids=()
  for ((k = 0; k < procs; k++)); do
    "$BIN/seesaw" "$work/file" "$bytes" >"$work/out.$k" &
    pids+=($!)
  done
  sleep "$seconds.5"
  for p in "${pids[@]}"; do kill -TERM "$p"; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  for ((k = 0; k < procs; k++)); do
    tr '\r' '\n' <"$work/out.$k" | awk '/locks\/sec/ { n++; if (n > 1) { s += $1; m++ } }
      END { printf "%.0f\n", m ? s / m : 0 }'
  done | awk '{ s += $1 } END { printf "%.0f\n", s }'
}

# bare_rate PROCS BYTES
bare_rate() {
  local procs=$1 bytes=$2 k
  rm -f "$work/file" "$work"/out.*
  pids=()
  for ((k = 0; k < procs; k++)); do
    "$BIN/seesaw_bare" "$work/file" "$bytes" "$seconds" >"$work/out.$k" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  pids=()
  cat "$work"/out.* | awk '{ s += $1 } END { printf "%.0f\n", s }'
}

median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }

echo "lock operations per second (sum over processes), ${seconds}s runs, median of three"
printf '%6s %6s %14s %14s %8s\n' bytes procs seesaw bare seesaw/bare
for bytes in 4 100; do
  for procs in 1 2 3; do
    s=() b=()
    for round in 1 2 3; do
      if ((round % 2)); then
        s+=("$(seesaw_rate "$procs" "$bytes")")
        b+=("$(bare_rate "$procs" "$bytes")")
      else
        b+=("$(bare_rate "$procs" "$bytes")")
        s+=("$(seesaw_rate "$procs" "$bytes")")
      fi
    done
    sm=$(median3 "${s[@]}")
    bm=$(median3 "${b[@]}")
    printf '%6s %6s %14s %14s %7s%%\n' "$bytes" "$procs" "$sm" "$bm" \
      "$(awk -v s="$sm" -v b="$bm" 'BEGIN { printf "%.1f", b ? 100 * s / b : 0 }')"
  done
done
