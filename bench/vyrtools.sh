#!/usr/bin/env bash
# The directory tools side by side with OpenLDAP on the same generated LDIF:
#   vyradd of the whole LDIF             against  slapadd -q (mdb backend)
#   vyrsearch of the whole directory     against  slapcat
#   vyrsearch of a 10,000-entry subtree  against  ldapsearch on slapd (CPU of both)
#   vyrdel -r of a 10,000-entry subtree  against  ldapdelete -r on slapd
# Each job is given as our CPU time over OpenLDAP's (below 1: ours is
# faster), with the highest RssAnon (the process's own memory, without the
# pages of files it maps) of each side; slapd's is its growth during the
# job. The deletes are durable per entry on both sides: the flushes
# (fsync, fdatasync) of each side are counted with strace in a second run
# of the same job on another subtree.
# slapd runs from a configuration made here, in a temporary folder, on a
# local socket of its own; the system's configuration is never read.
# Env: BIN (built binaries); VYR_BENCH_SIZES, the directory sizes to run
# (default 100000; "100000 1000000" adds the million, which takes about
# ten times as long and a few GB of disk); each size is a base, ten
# organisational units, and people shared among the units, of which the
# searched and deleted units hold 10,000 (VYR_BENCH_SUBTREE).
set -euo pipefail
: "${BIN:?BIN must name the folder of the built binaries}"
sizes=${VYR_BENCH_SIZES:-100000}
subtree=${VYR_BENCH_SUBTREE:-10000}
for tool in slapadd slapcat slapd ldapsearch ldapdelete strace /usr/bin/time; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "missing $tool (packages/bench.list)"; exit 1; }
done
export PATH="$PATH:/usr/sbin"

work=$(mktemp -d "${TMPDIR:-/tmp}/vyrtools-bench-XXXXXX")
slapd_pid=
stop_slapd() {
  if [ -n "$slapd_pid" ]; then kill "$slapd_pid" 2>/dev/null || true; wait "$slapd_pid" 2>/dev/null || true; fi
  slapd_pid=
}
trap 'stop_slapd; rm -rf "$work"' EXIT
cd "$work"

# measure NAME COMMAND...: NAME.cpu (user + system seconds) and NAME.kib
# (highest RssAnon, sampled every 20 ms) of COMMAND.
measure() {
  local name=$1 max=0 kib pid=
  shift
  /usr/bin/time -f '%U %S' -o "$name.t" "$@" &
  local timer=$!
  while kill -0 "$timer" 2>/dev/null; do
    [ -n "$pid" ] || pid=$(pgrep -P "$timer" | head -n 1 || true)
    if [ -n "$pid" ]; then
      kib=$(awk '/^RssAnon:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
      [ -n "$kib" ] && [ "$kib" -gt "$max" ] && max=$kib
    fi
    sleep 0.02
  done
  wait "$timer"
  awk '{ printf "%.3f", $1 + $2 }' "$name.t" >"$name.cpu"
  echo "$max" >"$name.kib"
}
# CPU seconds and RssAnon (KiB) of the running slapd.
slapd_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$slapd_pid/stat"; }
slapd_kib() { awk '/^RssAnon:/ { print $2 }' "/proc/$slapd_pid/status"; }
# slapd_job NAME COMMAND...: the client's CPU plus slapd's during it, and
# the client's peak memory and slapd's growth.
slapd_job() {
  local name=$1 c0 k0
  shift
  c0=$(slapd_cpu)
  k0=$(slapd_kib)
  measure "$name.client" "$@"
  awk -v a="$(cat "$name.client.cpu")" -v b="$(slapd_cpu)" -v c="$c0" 'BEGIN { printf "%.3f", a + b - c }' >"$name.cpu"
  echo "$(cat "$name.client.kib") + $(($(slapd_kib) - k0))" >"$name.kib"
}
# flushes FILE COMMAND...: the fsync and fdatasync calls of COMMAND.
flushes() {
  local out=$1
  shift
  strace -f -qq -c -e trace=fsync,fdatasync -o "$out.strace" "$@" >/dev/null
  awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$out.strace" >"$out"
}
# ... of slapd while COMMAND runs.
slapd_flushes() {
  local out=$1 tracer
  shift
  strace -f -qq -c -e trace=fsync,fdatasync -o "$out.strace" -p "$slapd_pid" &
  tracer=$!
  sleep 1
  "$@" >/dev/null
  kill -INT "$tracer"
  wait "$tracer" || true
  awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$out.strace" >"$out"
}
ratio() { awk -v a="$(cat "$1")" -v b="$(cat "$2")" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
row() { # JOB OURS THEIRS
  printf '%-40s %9s %9s %7sx %12s %14s\n' "$1" "$(cat "$2.cpu")" "$(cat "$3.cpu")" \
    "$(ratio "$2.cpu" "$3.cpu")" "$(cat "$2.kib")" "$(cat "$3.kib")"
}

run_size() {
  local entries=$1 people
  people=$((entries - 11))
  rm -rf size && mkdir size && cd size
  awk -v people="$people" -v sub_people=$((subtree - 1)) 'BEGIN {
    print "dn: dc=example,dc=com\nobjectClass: top\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n"
    for (u = 0; u < 10; u++)
      printf "dn: ou=unit%d,dc=example,dc=com\nobjectClass: top\nobjectClass: organizationalUnit\nou: unit%d\ndescription: Unit %d of the example company\n\n", u, u, u
    # Units 3, 5 and 6 (searched and deleted) get sub_people each, in turn;
    # the other seven share the rest.
    split("3 5 6", busy, " "); split("0 1 2 4 7 8 9", rest, " ")
    for (n = 0; n < people; n++) {
      u = n < 3 * sub_people ? busy[n % 3 + 1] : rest[(n - 3 * sub_people) % 7 + 1]
      printf "dn: uid=user%d,ou=unit%d,dc=example,dc=com\n", n, u
      printf "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\nobjectClass: inetOrgPerson\n"
      printf "uid: user%d\ncn: Given%d Family%d\nsn: Family%d\ngivenName: Given%d\n", n, n, n, n, n
      printf "mail: user%d@example.com\ntelephoneNumber: +1 555 %07d\nemployeeNumber: %d\n", n, n, n
      printf "title: Engineer grade %d\ndescription: Person number %d in unit %d\n\n", n % 7, n, u
    }
  }' >data.ldif
  echo "== $entries entries ($(($(wc -c <data.ldif) / 1024)) KiB of LDIF)"

  mkdir -p slapd-db
  cat >slapd.conf <<EOF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
pidfile $PWD/slapd.pid
sizelimit unlimited
modulepath /usr/lib/ldap
moduleload back_mdb
database mdb
suffix "dc=example,dc=com"
rootdn "cn=admin,dc=example,dc=com"
rootpw secret
directory $PWD/slapd-db
maxsize 17179869184
EOF

  measure slapadd slapadd -q -f slapd.conf -l data.ldif
  measure vyradd "$BIN/vyradd" -H vyr.db data.ldif >add.out
  grep -q "^Added $entries records successfully$" add.out || { cat add.out; exit 1; }

  measure slapcat slapcat -f slapd.conf -l slapcat.ldif
  measure vyrcat "$BIN/vyrsearch" -H vyr.db >vyrcat.ldif
  [ "$(grep -c '^dn:' vyrcat.ldif)" -eq "$entries" ] || { echo "vyrsearch printed $(grep -c '^dn:' vyrcat.ldif)"; exit 1; }
  [ "$(grep -c '^dn:' slapcat.ldif)" -eq "$entries" ] || { echo "slapcat printed $(grep -c '^dn:' slapcat.ldif)"; exit 1; }

  local socket="$PWD/ldapi" url
  url="ldapi://$(printf '%s' "$socket" | sed 's,/,%2F,g')"
  slapd -f slapd.conf -h "$url" -d 0 2>slapd.err &
  slapd_pid=$!
  local ready=
  for _ in $(seq 100); do
    if ldapsearch -x -LLL -H "$url" -b "dc=example,dc=com" -s base dn >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.1
  done
  [ -n "$ready" ] || { cat slapd.err; echo "slapd did not start"; exit 1; }

  local base="ou=unit3,dc=example,dc=com" n
  n=$(($(grep -c "^dn: .*,ou=unit3,dc=example,dc=com$" data.ldif) + 1))
  measure vyrsub "$BIN/vyrsearch" -H vyr.db -b "$base" >vyr.search
  slapd_job ldapsub ldapsearch -x -H "$url" -b "$base" -LLL >ldap.search
  [ "$(grep -c '^dn:' vyr.search)" -eq "$n" ] || { echo "vyrsearch found $(grep -c '^dn:' vyr.search)"; exit 1; }
  [ "$(grep -c '^dn:' ldap.search)" -eq "$n" ] || { echo "ldapsearch found $(grep -c '^dn:' ldap.search)"; exit 1; }

  base="ou=unit5,dc=example,dc=com"
  measure vyrdel "$BIN/vyrdel" -H vyr.db -r "$base" >del.out
  grep -q "^Deleted $n records$" del.out || { cat del.out; exit 1; }
  slapd_job ldapdel ldapdelete -x -H "$url" -D "cn=admin,dc=example,dc=com" -w secret -r "$base"
  base="ou=unit6,dc=example,dc=com"
  flushes vyrdel.flushes "$BIN/vyrdel" -H vyr.db -r "$base"
  slapd_flushes ldapdel.flushes ldapdelete -x -H "$url" -D "cn=admin,dc=example,dc=com" -w secret -r "$base"
  stop_slapd

  printf '\n%-40s %9s %9s %8s %12s %14s\n' "job ($entries entries)" "ours cpu" "theirs" "ratio" "ours KiB" "theirs KiB"
  row "vyradd / slapadd -q" vyradd slapadd
  row "vyrsearch / slapcat (all)" vyrcat slapcat
  row "vyrsearch / ldapsearch+slapd ($n)" vyrsub ldapsub
  row "vyrdel -r / ldapdelete -r ($n)" vyrdel ldapdel
  echo "flushes of a $n-entry subtree delete: vyrdel $(cat vyrdel.flushes), slapd $(cat ldapdel.flushes)"
  echo "database sizes: vyr $(($(du -k vyr.db | cut -f1) / 1024)) MiB, slapd mdb $(($(du -k slapd-db/data.mdb | cut -f1) / 1024)) MiB"
  echo "(ratio: our CPU seconds over OpenLDAP's, below 1 means ours is faster;"
  echo " KiB: highest RssAnon; for slapd, the client's and slapd's growth)"
  cd ..
}

for s in $sizes; do run_size "$s"; done
