#!/bin/bash
# libkiv against LMDB and gdbm: 1,000,000 records of random 16-byte keys and
# 100-byte values (set KIV_BENCH_RECORDS for another count), then the own
# memory of one-transaction loads of 1,000,000 and 10,000,000 records
# (KIV_TX_RECORDS for the larger one), which must not grow with the
# transaction. BIN is the bench build's bin folder; KIV_BENCH_DIR a folder
# on the disk to work in (default a new one under /var/tmp).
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
