#!/usr/bin/env bash
# The directory tools side by side with OpenLDAP on the same generated LDIF:
#   vyradd of the whole LDIF          against  slapadd -q (mdb backend)
#   vyrsearch of a 10,000-entry subtree  against  ldapsearch on slapd
#   vyrdel -r of a 10,000-entry subtree  against  ldapdelete -r on slapd
# slapd runs from a configuration made here, in a temporary folder, on a
# local socket of its own; the system's configuration is never read.
# Env: BIN (built binaries), VYR_BENCH_OUS (organisational units, default
# 10) and VYR_BENCH_PER_OU (entries below each, default 9999): by default
# 100,001 entries, each unit with its people a subtree of 10,000.
set -euo pipefail
: "${BIN:?BIN must name the folder of the built binaries}"
ous=${VYR_BENCH_OUS:-10}
per_ou=${VYR_BENCH_PER_OU:-9999}
for tool in slapadd slapd ldapsearch ldapdelete; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "missing $tool (packages/bench.list)"; exit 1; }
done
export PATH="$PATH:/usr/sbin"

work=$(mktemp -d "${TMPDIR:-/tmp}/vyrtools-bench-XXXXXX")
slapd_pid=
cleanup() {
  if [ -n "$slapd_pid" ]; then kill "$slapd_pid" 2>/dev/null || true; wait "$slapd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc -l; }
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }

# A base, $ous organisational units, $per_ou inetOrgPerson entries in each.
awk -v ous="$ous" -v per="$per_ou" 'BEGIN {
  print "dn: dc=example,dc=com\nobjectClass: top\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n"
  for (u = 0; u < ous; u++) {
    printf "dn: ou=unit%d,dc=example,dc=com\nobjectClass: top\nobjectClass: organizationalUnit\nou: unit%d\ndescription: Unit %d of the example company\n\n", u, u, u
    for (i = 0; i < per; i++) {
      n = u * per + i
      printf "dn: uid=user%d,ou=unit%d,dc=example,dc=com\n", n, u
      printf "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\nobjectClass: inetOrgPerson\n"
      printf "uid: user%d\ncn: Given%d Family%d\nsn: Family%d\ngivenName: Given%d\n", n, n, n, n, n
      printf "mail: user%d@example.com\ntelephoneNumber: +1 555 %07d\nemployeeNumber: %d\n", n, n, n
      printf "title: Engineer grade %d\ndescription: Person number %d in unit %d\n\n", n % 7, n, u
    }
  }
}' >data.ldif
entries=$((1 + ous * (per_ou + 1)))
subtree=$((per_ou + 1))
echo "LDIF: $entries entries, $(($(wc -c <data.ldif) / 1024)) KiB; subtrees of $subtree entries"

# --- OpenLDAP, configured here ----------------------------------------------
mkdir -p slapd-db
cat >slapd.conf <<EOF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
pidfile $work/slapd.pid
sizelimit unlimited
modulepath /usr/lib/ldap
moduleload back_mdb
database mdb
suffix "dc=example,dc=com"
rootdn "cn=admin,dc=example,dc=com"
rootpw secret
directory $work/slapd-db
maxsize 4294967296
EOF

t0=$(now)
slapadd -q -f slapd.conf -l data.ldif
t1=$(now)
slapadd_s=$(secs "$t0" "$t1")

# --- vyradd -----------------------------------------------------------------
t0=$(now)
"$BIN/vyradd" -H vyr.db data.ldif >add.out
t1=$(now)
vyradd_s=$(secs "$t0" "$t1")
grep -q "^Added $entries records successfully$" add.out || { cat add.out; exit 1; }

# --- subtree search ---------------------------------------------------------
socket="$work/ldapi"
url="ldapi://$(printf '%s' "$socket" | sed 's,/,%2F,g')"
slapd -f slapd.conf -h "$url" -d 0 2>slapd.err &
slapd_pid=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || { cat slapd.err; echo "slapd did not start"; exit 1; }

base="ou=unit3,dc=example,dc=com"
t0=$(now)
"$BIN/vyrsearch" -H vyr.db -b "$base" >vyr.search
t1=$(now)
vyrsearch_s=$(secs "$t0" "$t1")
t0=$(now)
ldapsearch -x -H "$url" -b "$base" -LLL >ldap.search
t1=$(now)
ldapsearch_s=$(secs "$t0" "$t1")
[ "$(grep -c '^dn:' vyr.search)" -eq "$subtree" ] || { echo "vyrsearch found $(grep -c '^dn:' vyr.search)"; exit 1; }
[ "$(grep -c '^dn:' ldap.search)" -eq "$subtree" ] || { echo "ldapsearch found $(grep -c '^dn:' ldap.search)"; exit 1; }

# --- subtree delete ---------------------------------------------------------
base="ou=unit5,dc=example,dc=com"
t0=$(now)
"$BIN/vyrdel" -H vyr.db -r "$base" >del.out
t1=$(now)
vyrdel_s=$(secs "$t0" "$t1")
grep -q "^Deleted $subtree records$" del.out || { cat del.out; exit 1; }
t0=$(now)
ldapdelete -x -H "$url" -D "cn=admin,dc=example,dc=com" -w secret -r "$base"
t1=$(now)
ldapdelete_s=$(secs "$t0" "$t1")

printf '\n%-34s %10s %10s %8s\n' "operation ($entries entries)" "ours s" "OpenLDAP s" "ratio"
printf '%-34s %10.3f %10.3f %8s\n' "vyradd / slapadd -q" "$vyradd_s" "$slapadd_s" "$(ratio "$slapadd_s" "$vyradd_s")x"
printf '%-34s %10.3f %10.3f %8s\n' "vyrsearch / ldapsearch ($subtree)" "$vyrsearch_s" "$ldapsearch_s" "$(ratio "$ldapsearch_s" "$vyrsearch_s")x"
printf '%-34s %10.3f %10.3f %8s\n' "vyrdel -r / ldapdelete -r ($subtree)" "$vyrdel_s" "$ldapdelete_s" "$(ratio "$ldapdelete_s" "$vyrdel_s")x"
echo "(ratio: OpenLDAP's time over ours; above 1 means ours is faster)"
echo "database sizes: vyr $(($(du -k vyr.db | cut -f1) / 1024)) MiB, slapd mdb $(($(du -k slapd-db/data.mdb | cut -f1) / 1024)) MiB"
