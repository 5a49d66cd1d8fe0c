#!/usr/bin/env bash
# vyradd, vyrdel and vyrsearch: a small company directory loaded from LDIF,
# an entry and a whole subtree deleted, the results shown with vyrsearch,
# and the directory copied into a second database through LDIF.
set -euo pipefail
: "${BIN:?}" "${WORK:?}"
cd "$WORK"

step() { printf '\n$ %s\n' "$*"; }
export VYR_URL="$WORK/company.vyr"

cat >company.ldif <<'EOF'
version: 1
dn: dc=example,dc=com
objectClass: dcObject
objectClass: organization
dc: example
o: Example Company

dn: ou=people,dc=example,dc=com
objectClass: organizationalUnit
ou: people

dn: uid=ada,ou=people,dc=example,dc=com
objectClass: inetOrgPerson
uid: ada
cn: Ada Lovelace
sn: Lovelace
mail: ada@example.com

dn: uid=alan,ou=people,dc=example,dc=com
objectClass: inetOrgPerson
uid: alan
cn: Alan Turing
sn: Turing
description:: IHN0YXJ0cyB3aXRoIGEgc3BhY2U=

dn: ou=contractors,dc=example,dc=com
objectClass: organizationalUnit
ou: contractors

dn: uid=grace,ou=contractors,dc=example,dc=com
objectClass: inetOrgPerson
uid: grace
cn: Grace Hopper
sn: Hopper

dn: cn=tools,uid=grace,ou=contractors,dc=example,dc=com
objectClass: device
cn: tools
description: the compiler she brought along
EOF

step "vyradd -v company.ldif     # VYR_URL names the database file"
"$BIN/vyradd" -v company.ldif

step "vyrsearch -b ou=people,dc=example,dc=com -s one"
"$BIN/vyrsearch" -b ou=people,dc=example,dc=com -s one

step "vyradd company.ldif        # every entry exists already: nothing added"
"$BIN/vyradd" company.ldif || echo "status $?"

step "vyrdel uid=alan,ou=people,dc=example,dc=com"
"$BIN/vyrdel" uid=alan,ou=people,dc=example,dc=com

step "vyrdel ou=contractors,dc=example,dc=com        # it still has entries below it"
"$BIN/vyrdel" ou=contractors,dc=example,dc=com || echo "status $?"

step "vyrdel -r ou=contractors,dc=example,dc=com     # the whole subtree, deepest first"
"$BIN/vyrdel" -r ou=contractors,dc=example,dc=com

step "vyrsearch '(objectClass=*)' cn mail"
"$BIN/vyrsearch" '(objectClass=*)' cn mail

step "vyrsearch | vyradd -H copy.vyr; vyrsearch -H copy.vyr | cmp - <(vyrsearch)"
"$BIN/vyrsearch" | "$BIN/vyradd" -H copy.vyr
if cmp <("$BIN/vyrsearch" -H copy.vyr) <("$BIN/vyrsearch"); then
  echo "the copy holds the same $("$BIN/vyrsearch" -H copy.vyr | grep -c '^dn:') entries"
fi

step "vyrsearch -b ou=gone,dc=example,dc=com"
"$BIN/vyrsearch" -b ou=gone,dc=example,dc=com || echo "status $?"

step "vyrsearch -H compnay.vyr      # a mistyped name: readers never make a database"
"$BIN/vyrsearch" -H compnay.vyr || echo "status $?"
[ -e compnay.vyr ] || echo "no compnay.vyr was made"
