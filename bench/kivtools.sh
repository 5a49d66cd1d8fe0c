#!/usr/bin/env bash
# Dump and restore of one set of records, side by side with the peers:
#   kivdump db | kivrestore new      against
#   mdb_dump | mdb_load  (LMDB),   db_dump | db_load  (Berkeley DB)   and
#   gdbm_dump | gdbm_load - (gdbm),
# then each dump alone to /dev/null, with the peak memory (maximum resident
# set size) of every process. The small run repeats the measurements on a
# tenth of the records to show whether peak memory follows database size.
# Env: BIN (built binaries), KIVTOOLS_BENCH_RECORDS (default 1000000),
# KIVTOOLS_BENCH_ROUNDS (best of, default 1: a 1,000,000-record run takes
# minutes, most of them in the load tools).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/anon_peak.sh"
: "${BIN:?BIN must name the folder of the built binaries}"
count=${KIVTOOLS_BENCH_RECORDS:-1000000}
rounds=${KIVTOOLS_BENCH_ROUNDS:-1}
for tool in mdb_dump mdb_load db_dump db_load gdbm_dump gdbm_load /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (packages/bench-kivtools.list)"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kivtools-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

now() { date +%s.%N; }
peak() { /usr/bin/time -f %M -o "$@"; }  # peak FILE COMMAND...: KiB into FILE

# make_sources N: the same N records in each of the four databases.
make_sources() {
  local n=$1
  rm -rf src.kiv src.mdb src.mdb-lock src.db src.gdbm
  "$BIN/kivtools_bench_records" "$n" records.txt records.hex src.gdbm
  "$BIN/kivrestore" src.kiv <records.txt
  { printf 'VERSION=3\nformat=bytevalue\ntype=btree\nmapsize=%d\nHEADER=END\n' $((n * 1024 + 1048576))
    cat records.hex; } | mdb_load -n src.mdb 2>/dev/null
  { printf 'VERSION=3\nformat=bytevalue\ntype=hash\nHEADER=END\n'; cat records.hex; } | db_load src.db
  rm -f records.txt records.hex
}

dump_cmd() {
  case $1 in
    kiv) echo "$BIN/kivdump src.kiv" ;;
    lmdb) echo "mdb_dump -n src.mdb" ;;
    bdb) echo "db_dump src.db" ;;
    gdbm) echo "gdbm_dump src.gdbm" ;;
  esac
}
load_cmd() {
  case $1 in
    kiv) echo "$BIN/kivrestore dst.kiv" ;;
    lmdb) echo "mdb_load -n dst.mdb" ;;
    bdb) echo "db_load dst.db" ;;
    gdbm) echo "gdbm_load - dst.gdbm" ;;
  esac
}

# measure PEER N: sets pipe_s, dump_s (best of $rounds) and the peak KiB of
# the dump side, the load side and the dump alone.
measure() {
  local peer=$1 n=$2 best_pipe= best_dump= t0 t1 i
  for ((i = 0; i < rounds; i++)); do
    rm -rf dst.kiv dst.mdb dst.mdb-lock dst.db dst.gdbm
    t0=$(now)
    peak left.kib $(dump_cmd "$peer") | peak right.kib $(load_cmd "$peer") 2>load.err
    t1=$(now)
    # mdb_load names the header keywords of mdb_dump that it does not use.
    grep -v 'unrecognized keyword ignored' load.err >&2 || true
    if [ "$peer" = kiv ]; then
      local restored
      restored=$("$BIN/kivdump" dst.kiv | grep -c '^{$' || true)
      [ "$restored" -eq "$n" ] || { echo "kivrestore stored $restored of $n records"; exit 1; }
    fi
    best_pipe=$(echo "$t0 $t1 ${best_pipe:-}" | awk '{d = $2 - $1; if ($3 == "" || d < $3) print d; else print $3}')
    t0=$(now)
    peak alone.kib $(dump_cmd "$peer") >/dev/null
    t1=$(now)
    best_dump=$(echo "$t0 $t1 ${best_dump:-}" | awk '{d = $2 - $1; if ($3 == "" || d < $3) print d; else print $3}')
  done
  pipe_s=$best_pipe dump_s=$best_dump
  left_kib=$(tail -n 1 left.kib) right_kib=$(tail -n 1 right.kib) alone_kib=$(tail -n 1 alone.kib)
}

# run N: the whole comparison on N records.
run() {
  local n=$1 peer
  echo "== $n records (16-byte random keys, 100-byte random values), best of $rounds"
  make_sources "$n"
  declare -A pipe dump
  printf '%-6s %10s %10s %12s %12s %12s\n' peer "pipe s" "dump s" "dump KiB" "load KiB" "dump-only KiB"
  for peer in kiv lmdb bdb gdbm; do
    measure "$peer" "$n"
    pipe[$peer]=$pipe_s dump[$peer]=$dump_s
    printf '%-6s %10.3f %10.3f %12d %12d %12d\n' "$peer" "$pipe_s" "$dump_s" "$left_kib" "$right_kib" "$alone_kib"
  done
  "$BIN/kivdump" src.kiv >dump.txt
  rm -rf anon.kiv
  anon_peak anon.dump sh -c 'exec "$0" src.kiv >/dev/null' "$BIN/kivdump"
  anon_peak anon.restore sh -c 'exec "$0" anon.kiv <dump.txt' "$BIN/kivrestore"
  echo "kiv own memory (RssAnon, sampled): kivdump $(cat anon.dump) KiB," \
    "kivrestore $(cat anon.restore) KiB"
  rm -rf dump.txt anon.kiv anon.dump anon.restore
  local fastest=lmdb
  for peer in lmdb bdb gdbm; do
    awk -v p="$peer" -v a="${pipe[kiv]}" -v b="${pipe[$peer]}" -v c="${dump[kiv]}" -v d="${dump[$peer]}" \
      'BEGIN { printf "kiv vs %s: pipe time %.2fx, dump time %.2fx (below 1: kiv faster)\n", p, a / b, c / d }'
    awk -v a="${pipe[$peer]}" -v b="${pipe[$fastest]}" 'BEGIN { exit !(a < b) }' && fastest=$peer
  done
  awk -v p="$fastest" -v a="${pipe[kiv]}" -v b="${pipe[$fastest]}" \
    'BEGIN { printf "kiv pipe vs the fastest peer pipe (%s): %.2fx\n", p, a / b }'
  rm -rf src.* dst.*
}

run $((count / 10))
run "$count"
