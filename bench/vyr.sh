#!/usr/bin/env bash
# libvyr against OpenLDAP (packages/bench-vyr.list), side by side on one
# generated LDIF of VYR_BENCH_ENTRIES entries (default 100,000: a base, ten
# organisational units, inetOrgPerson entries shared among them):
#   load    vyr_bench load (one outer transaction, durable at its commit;
#           again with one nested level, as vyradd runs a stream)
#           against slapadd -q, mdb backend
#   search  a subtree search of one unit (a tenth of the entries), all
#           attributes: the library call, and the call plus LDIF text of
#           every entry, against ldapsearch on slapd over ldapi (best of 5)
#   memory  the highest RssAnon (the process's own memory, without the
#           pages of files it maps) of each load, and of ours on a fifth of
#           the entries, to show what grows with the LDIF
# slapd runs from a configuration written to a temporary directory, on a
# socket there, and is stopped at the end; the system's slapd configuration
# is never read or touched. The machine's other load makes wall-clock times
# vary: CPU times (user + system) are given too.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/anon_peak.sh"
: "${BIN:?BIN must name the folder of the built benchmarks}"
count=${VYR_BENCH_ENTRIES:-100000}
for tool in slapadd slapd ldapsearch /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (packages/bench-vyr.list)"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vyr-bench-XXXXXX")
slapd_pid=
cleanup() {
  if [ -n "$slapd_pid" ]; then
    kill "$slapd_pid" 2>/dev/null || true
    wait "$slapd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# timed FILE COMMAND...: "wall user system" seconds into FILE.
timed() { local out=$1; shift; /usr/bin/time -f '%e %U %S' -o "$out" "$@"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
cpu() { awk '{ printf "%.2f", $2 + $3 }' "$1"; }
wall() { awk '{ printf "%.2f", $1 }' "$1"; }

"$BIN/vyr_bench" gen "$count" entries.ldif
"$BIN/vyr_bench" gen $((count / 5)) small.ldif
echo "LDIF: $count entries, $(du -k entries.ldif | cut -f1) KiB"

mkdir -p slap/db
cat >slap/slapd.conf <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile $work/slap/slapd.pid
sizelimit unlimited
database mdb
suffix "dc=example,dc=com"
rootdn "cn=admin,dc=example,dc=com"
directory $work/slap/db
maxsize 8589934592
CONF

echo "== load"
timed t.vyr "$BIN/vyr_bench" load dir.vyr entries.ldif >vyr.out
timed t.nested "$BIN/vyr_bench" load nested.vyr entries.ldif nested >/dev/null
timed t.slap slapadd -q -f slap/slapd.conf -l entries.ldif
printf '%-32s %8s %8s\n' "" "wall s" "cpu s"
printf '%-32s %8s %8s\n' "vyr (one outer transaction)" "$(wall t.vyr)" "$(cpu t.vyr)"
printf '%-32s %8s %8s\n' "vyr (outer + nested level)" "$(wall t.nested)" "$(cpu t.nested)"
printf '%-32s %8s %8s\n' "slapadd -q (mdb)" "$(wall t.slap)" "$(cpu t.slap)"
echo "slapadd/vyr: wall $(ratio "$(wall t.slap)" "$(wall t.vyr)"), cpu $(ratio "$(cpu t.slap)" "$(cpu t.vyr)") (above 1: vyr faster)"
echo "files: vyr $(du -k dir.vyr | cut -f1) KiB, mdb $(du -k slap/db/data.mdb | cut -f1) KiB"

echo "== memory (highest RssAnon)"
anon_peak m.big "$BIN/vyr_bench" load mem-big.vyr entries.ldif >/dev/null
anon_peak m.small "$BIN/vyr_bench" load mem-small.vyr small.ldif >/dev/null
rm -rf slap/db2 && mkdir slap/db2
sed "s|$work/slap/db\$|$work/slap/db2|" slap/slapd.conf >slap/slapd2.conf
anon_peak m.slap slapadd -q -f slap/slapd2.conf -l entries.ldif
echo "vyr load of $count entries: $(cat m.big) KiB; of $((count / 5)): $(cat m.small) KiB"
echo "slapadd -q of $count entries: $(cat m.slap) KiB"

echo "== search"
base="ou=unit0,dc=example,dc=com"
"$BIN/vyr_bench" search dir.vyr "$base" 5 >search.out
found=$(awk '$1 == "search_entries" { print $2 }' search.out)
ours=$(awk '$1 == "search" { print $2 }' search.out)
ours_ldif=$(awk '$1 == "search_ldif" { print $2 }' search.out)
sock="$work/slap/ldapi"
url="ldapi://$(printf '%s' "$sock" | sed 's|/|%2F|g')"
slapd -d 0 -f slap/slapd.conf -h "$url" >slap/slapd.log 2>&1 &
slapd_pid=$!
# Ready once it answers (its socket appears before it listens).
ready=
for _ in $(seq 100); do
  if ldapsearch -x -LLL -H "$url" -b "dc=example,dc=com" -s base dn >/dev/null 2>&1; then ready=1; break; fi
  sleep 0.1
done
[ -n "$ready" ] || { echo "slapd did not start:"; cat slap/slapd.log; exit 1; }
best=
for _ in 1 2 3 4 5; do
  timed t.search ldapsearch -x -LLL -H "$url" -b "$base" -s sub '(objectClass=*)' >search.ldif
  w=$(wall t.search)
  if [ -z "$best" ] || awk -v a="$w" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$w; fi
done
theirs=$(grep -c '^dn:' search.ldif)
kill "$slapd_pid"; wait "$slapd_pid" 2>/dev/null || true; slapd_pid=
echo "entries found: vyr $found, slapd $theirs"
printf '%-40s %8s\n' "vyr_search" "$ours"
printf '%-40s %8s\n' "vyr_search + LDIF text" "$ours_ldif"
printf '%-40s %8s\n' "ldapsearch on slapd (ldapi, LDIF text)" "$best"
echo "slapd/vyr: $(ratio "$best" "$ours") (search alone), $(ratio "$best" "$ours_ldif") (with LDIF text)"
