#!/bin/bash
# libkiv against LMDB and gdbm: 1,000,000 records of random 16-byte keys and
# 100-byte values (set KIV_BENCH_RECORDS for another count), then the own
# memory of one-transaction loads of 1,000,000 and 10,000,000 records
# (KIV_TX_RECORDS for the larger one), which must not grow with the
# transaction, then the latency of a durable commit of 1, 10 and 100 new
# records beside LMDB (synced) and SQLite (WAL, synchronous=FULL), with the
# CPU time and page faults per commit and the flushes per commit (counted
# with strace when it is there), of those and of a kiv_store outside a
# transaction
# (KIV_COMMITS commits each, default 200). BIN is the bench build's bin
# folder; KIV_BENCH_DIR a folder on the disk to work in (default a new one
# under /var/tmp).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/anon_peak.sh"
: "${BIN:?BIN must name the folder of the built benchmarks}"
"$BIN/kiv_bench" "$@"

work=$(mktemp -d "${KIV_BENCH_DIR:-/var/tmp}/kiv-tx-XXXXXX")
trap 'rm -rf "$work"' EXIT
for n in 1000000 "${KIV_TX_RECORDS:-10000000}"; do
  start=$(date +%s.%N)
  anon_peak "$work/peak" "$BIN/kiv_tx_load" "$work/tx.kiv" "$n"
  end=$(date +%s.%N)
  printf 'one transaction of %d records: %.1f s, own memory (RssAnon peak) %d KiB, file %d MiB\n' \
    "$n" "$(echo "$end - $start" | bc -l)" "$(cat "$work/peak")" \
    $(($(stat -c %s "$work/tx.kiv") / 1048576))
  rm -f "$work/tx.kiv"
done

# Flushes per commit of `kiv_commit ENGINE CHANGES`: those of a run of
# KIV_COMMITS commits less those of a run that only creates the database. A
# flush is a successful fdatasync, fsync or msync, or a write to a
# descriptor opened with O_DSYNC or O_SYNC (LMDB writes its meta page so).
commits=${KIV_COMMITS:-200}
flushes_per_commit() {
  if ! command -v strace >/dev/null; then
    echo "-"
    return
  fi
  local n counts=()
  for n in "$commits" 0; do
    rm -rf "$work/commit" && mkdir "$work/commit"
    strace -f -o "$work/strace" \
      -e trace=open,openat,close,write,pwrite64,pwritev,pwritev2,fdatasync,fsync,msync \
      "$BIN/kiv_commit" "$1" "$2" "$n" "$work/commit" >/dev/null
    counts+=("$(awk '
      { sub(/^[0-9]+ +/, ""); split($0, a, /[(,]/); fd = a[2] }
      /^(fdatasync|fsync|msync)\(/ && !/= -1/ { n++ }
      /^(write|pwrite64|pwritev|pwritev2)\(/ && (fd in synced) { n++ }
      /^close\(/ { delete synced[fd] }
      /^open(at)?\(/ && /O_D?SYNC/ && $NF ~ /^[0-9]+$/ { synced[$NF] = 1 }
      END { print n + 0 }' "$work/strace")")
  done
  echo "scale=2; (${counts[0]} - ${counts[1]}) / $commits" | bc -l
}

echo
echo "commits of new records (16-byte keys, 100-byte values), $commits each:"
printf '%-32s %7s %9s %9s %9s %9s %9s %15s\n' engine changes mean_us p50_us p99_us cpu_us \
  faults flushes/commit
for run in "kiv 1" "kiv 10" "kiv 100" "lmdb 1" "lmdb 10" "lmdb 100" "sqlite 1" "sqlite 10" \
  "sqlite 100" "kiv-store 1"; do
  set -- $run
  case $1 in
    kiv) name="libkiv transaction" ;;
    kiv-store) name="libkiv kiv_store, no transaction" ;;
    lmdb) name="LMDB (synced)" ;;
    sqlite) name="SQLite (WAL, synchronous=FULL)" ;;
  esac
  rm -rf "$work/commit" && mkdir "$work/commit"
  read -r _ _ mean p50 p99 cpu faults < <("$BIN/kiv_commit" "$1" "$2" "$commits" "$work/commit")
  printf '%-32s %7s %9s %9s %9s %9s %9s %15s\n' "$name" "$2" "$mean" "$p50" "$p99" "$cpu" "$faults" \
    "$(flushes_per_commit "$1" "$2")"
done
