#!/usr/bin/env bash
# Backing up a database of 1,000,000 records (16-byte random keys, 100-byte
# random values): kivbackup, which re-inserts, recounts and syncs every
# record, against the peers' own hot-backup commands on the same records,
# mdb_copy (LMDB) and sqlite3's ".backup". Each copy is timed on a warm page
# cache, best of three; the ratios are kivbackup's time over the peer's.
# Then the parts of one kivbackup copy, each timed on its own by
# kivbackup_bench_parts: the traversal of the source, the copy (traversal
# and load), the commit, the flush and the reopen with the recount, and for
# comparison the load into a table made large enough at once.
#
# Env: BIN (the bench build's bin folder), KIVBACKUP_BENCH_RECORDS (default
# 1000000), KIVBACKUP_BENCH_DIR (a folder on the disk to work in; default a
# new one under /var/tmp).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/anon_peak.sh"
count=${KIVBACKUP_BENCH_RECORDS:-1000000}
seed=20261216
hash_size=0  # the default, as the tools make databases
runs=3
for tool in mdb_copy mdb_load sqlite3; do
  command -v "$tool" >/dev/null || { echo "kivbackup bench: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d "${KIVBACKUP_BENCH_DIR:-/var/tmp}/kivbackup-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

# best_of NAME COMMAND...: runs the copy $runs times after removing its
# output ($work/NAME.out*), prints the best wall time in seconds.
best_of() {
  local name=$1 best="" start end t
  shift
  for _ in $(seq "$runs"); do
    rm -rf "$work/$name".out*
    sync
    start=$(now)
    "$@" >/dev/null
    end=$(now)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  printf '%.3f\n' "$best"
}

echo "making $count records in each store"
"$BIN/kivbackup_bench_data" kiv "$count" "$seed" "$hash_size" "$work/kiv"
"$BIN/kivbackup_bench_data" lmdb "$count" "$seed" | mdb_load -n "$work/lmdb"
"$BIN/kivbackup_bench_data" sql "$count" "$seed" | sqlite3 "$work/sqlite" >/dev/null
for db in kiv lmdb sqlite; do
  printf '  %-7s %6d MiB\n' "$db" $(($(stat -c %s "$work/$db") / 1048576))
done

# kivbackup writes <db>.bak; the peers are pointed at a name alike.
kiv_copy() { "$BIN/kivbackup" -s .out "$work/kiv"; }
lmdb_copy() { mdb_copy -n "$work/lmdb" "$work/lmdb.out"; }
# kivbackup flushes its copy before it counts and renames it; mdb_copy
# leaves the flush to the system. The same copy with a flush of its file:
lmdb_copy_flushed() { mdb_copy -n "$work/lmdb" "$work/lmdb.out" && sync -d "$work/lmdb.out"; }
sqlite_copy() { sqlite3 "$work/sqlite" ".backup '$work/sqlite.out'"; }

t_kiv=$(best_of kiv kiv_copy)
t_lmdb=$(best_of lmdb lmdb_copy)
t_lmdb_flushed=$(best_of lmdb lmdb_copy_flushed)
t_sqlite=$(best_of sqlite sqlite_copy)

echo "backup of $count records, best of $runs:"
printf '  %-18s %8.3f s\n' "kivbackup" "$t_kiv"
printf '  %-18s %8.3f s   kivbackup / mdb_copy = %.2f\n' "mdb_copy" "$t_lmdb" \
  "$(echo "$t_kiv / $t_lmdb" | bc -l)"
printf '  %-18s %8.3f s   kivbackup / (mdb_copy and flush) = %.2f\n' "mdb_copy, flushed" \
  "$t_lmdb_flushed" "$(echo "$t_kiv / $t_lmdb_flushed" | bc -l)"
printf '  %-18s %8.3f s   kivbackup / sqlite3 = %.2f\n' "sqlite3 .backup" "$t_sqlite" \
  "$(echo "$t_kiv / $t_sqlite" | bc -l)"

echo "parts of one kivbackup copy of $count records (cpu: user and system):"
"$BIN/kivbackup_bench_parts" "$work/kiv" "$work/parts"

# kivbackup's own memory (RssAnon: heap and stack, not the mapped files) at
# a tenth of the records and at all of them: it must not follow the size.
"$BIN/kivbackup_bench_data" kiv $((count / 10)) "$seed" "$hash_size" "$work/small"
rm -f "$work"/*.out*
anon_peak "$work/peak.small" "$BIN/kivbackup" -s .out "$work/small"
anon_peak "$work/peak.big" "$BIN/kivbackup" -s .out "$work/kiv"
echo "kivbackup own memory (RssAnon, sampled): $((count / 10)) records $(cat "$work/peak.small") KiB," \
  "$count records $(cat "$work/peak.big") KiB"
