#!/usr/bin/env bash
# Dump and restore of one set of records, side by side with the peers:
#   kivdump db | kivrestore new      against
#   mdb_dump | mdb_load  (LMDB),   db_dump | db_load  (Berkeley DB)   and
#   gdbm_dump | gdbm_load - (gdbm),
# then each dump alone to /dev/null, with the peak memory (maximum resident
# set size) of every process. Each pipe is measured by its wall time and by
# its CPU time (user and system, both sides added up): on a machine shared
# with other work the CPU time is the steadier figure, and a load tool that
# waits for the disk shows there only in the wall time. The ratios are ours
# over the peer's (below 1: kiv faster).
# Env: BIN (built binaries), KIVTOOLS_BENCH_SIZES (record counts, default
# "100000 1000000"; the 1,000,000-record run takes some minutes, most of
# them in the peers' load tools: leave it out with KIVTOOLS_BENCH_SIZES=100000),
# KIVTOOLS_BENCH_ROUNDS (best of, default 1).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/anon_peak.sh"
: "${BIN:?BIN must name the folder of the built binaries}"
sizes=${KIVTOOLS_BENCH_SIZES:-100000 1000000}
rounds=${KIVTOOLS_BENCH_ROUNDS:-1}
for tool in mdb_dump mdb_load db_dump db_load gdbm_dump gdbm_load /usr/bin/time bc; do
  command -v "$tool" >/dev/null || { echo "missing $tool (packages/bench-kivtools.list)"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kivtools-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

now() { date +%s.%N; }
# peak FILE COMMAND...: "<peak KiB> <user s> <system s>" into FILE
peak() { /usr/bin/time -f '%M %U %S' -o "$@"; }
kib() { tail -n 1 "$1" | awk '{ print $1 }'; }
cpu() { tail -n 1 "$1" | awk '{ print $2 + $3 }'; }
# min A B: the smaller number, B when A is empty
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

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

# measure PEER N: sets pipe_s, pipe_cpu, dump_s (best of $rounds) and the
# peak KiB of the dump side, the load side and the dump alone.
measure() {
  local peer=$1 n=$2 best_pipe= best_cpu= best_dump= t0 t1 i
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
    best_pipe=$(min "$best_pipe" "$(echo "$t1 - $t0" | bc -l)")
    best_cpu=$(min "$best_cpu" "$(awk -v a="$(cpu left.kib)" -v b="$(cpu right.kib)" 'BEGIN { print a + b }')")
    t0=$(now)
    peak alone.kib $(dump_cmd "$peer") >/dev/null
    t1=$(now)
    best_dump=$(min "$best_dump" "$(echo "$t1 - $t0" | bc -l)")
  done
  pipe_s=$best_pipe pipe_cpu=$best_cpu dump_s=$best_dump
  left_kib=$(kib left.kib) right_kib=$(kib right.kib) alone_kib=$(kib alone.kib)
}

# ratio A B: A / B to two places
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# run N: the whole comparison on N records.
run() {
  local n=$1 peer
  echo "== $n records (16-byte random keys, 100-byte random values), best of $rounds"
  make_sources "$n"
  declare -A pipe cpu dump
  printf '%-6s %10s %10s %10s %12s %12s %12s\n' peer "pipe s" "pipe cpu s" "dump s" \
    "dump KiB" "load KiB" "dump-only KiB"
  for peer in kiv lmdb bdb gdbm; do
    measure "$peer" "$n"
    pipe[$peer]=$pipe_s cpu[$peer]=$pipe_cpu dump[$peer]=$dump_s
    printf '%-6s %10.3f %10.3f %10.3f %12d %12d %12d\n' "$peer" "$pipe_s" "$pipe_cpu" "$dump_s" \
      "$left_kib" "$right_kib" "$alone_kib"
  done
  "$BIN/kivdump" src.kiv >dump.txt
  rm -rf anon.kiv
  anon_peak anon.dump sh -c 'exec "$0" src.kiv >/dev/null' "$BIN/kivdump"
  anon_peak anon.restore sh -c 'exec "$0" anon.kiv <dump.txt' "$BIN/kivrestore"
  echo "kiv own memory (RssAnon, sampled): kivdump $(cat anon.dump) KiB," \
    "kivrestore $(cat anon.restore) KiB"
  rm -rf dump.txt anon.kiv anon.dump anon.restore
  local fastest_wall=lmdb fastest_cpu=lmdb
  for peer in lmdb bdb gdbm; do
    echo "kiv vs $peer: pipe wall $(ratio "${pipe[kiv]}" "${pipe[$peer]}")x," \
      "pipe cpu $(ratio "${cpu[kiv]}" "${cpu[$peer]}")x," \
      "dump wall $(ratio "${dump[kiv]}" "${dump[$peer]}")x (below 1: kiv faster)"
    awk -v a="${pipe[$peer]}" -v b="${pipe[$fastest_wall]}" 'BEGIN { exit !(a < b) }' &&
      fastest_wall=$peer
    awk -v a="${cpu[$peer]}" -v b="${cpu[$fastest_cpu]}" 'BEGIN { exit !(a < b) }' &&
      fastest_cpu=$peer
  done
  echo "$n records: kiv pipe vs the fastest peer pipe:" \
    "wall $(ratio "${pipe[kiv]}" "${pipe[$fastest_wall]}")x ($fastest_wall)," \
    "cpu $(ratio "${cpu[kiv]}" "${cpu[$fastest_cpu]}")x ($fastest_cpu)"
  rm -rf src.* dst.*
}

for n in $sizes; do run "$n"; done
