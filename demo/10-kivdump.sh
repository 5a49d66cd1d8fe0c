#!/usr/bin/env bash
# kivdump and kivrestore: a database made from dump text, copied through a
# pipe, one key looked up, and an emergency dump of a damaged copy.
set -euo pipefail
: "${BIN:?}" "${WORK:?}"
cd "$WORK"

step() { printf '\n$ %s\n' "$*"; }

# 2000 user records as dump text, a few with bytes that must be escaped.
awk 'BEGIN {
  for (i = 1; i <= 2000; i++) {
    key = sprintf("user%04d", i)
    value = sprintf("uid=%d home=/home/%s shell=/bin/sh", 1000 + i, key)
    printf "{\nkey(%d) = \"%s\"\ndata(%d) = \"%s\"\n}\n", length(key), key, length(value), value
  }
  # "motd" holds a line feed and a double quote, "tab\tkey" a tab in its key.
  printf "{\nkey(4) = \"motd\"\ndata(17) = \"Say \\22hello\\22\\0Aagain\"\n}\n"
  printf "{\nkey(7) = \"tab\\09key\"\ndata(3) = \"\\00\\FF!\"\n}\n"
}' >users.txt
echo "generated users.txt: $(grep -c '^{$' users.txt) records, $(wc -c <users.txt) bytes"
tail -n 8 users.txt

step "kivrestore users.kiv < users.txt"
"$BIN/kivrestore" users.kiv <users.txt
echo "status $?, $(wc -c <users.kiv) bytes"

step "kivdump users.kiv | kivrestore copy.kiv"
"$BIN/kivdump" users.kiv | "$BIN/kivrestore" copy.kiv
echo "status $?"

step "kivdump copy.kiv | sort | cmp - <(kivdump users.kiv | sort)"
# Records come in traversal order; compare them as sets of lines.
if cmp <("$BIN/kivdump" copy.kiv | sort) <("$BIN/kivdump" users.kiv | sort); then
  echo "the copy holds the same $("$BIN/kivdump" copy.kiv | grep -c '^{$') records"
fi

step "kivdump -k user0042 copy.kiv"
"$BIN/kivdump" -k user0042 copy.kiv
echo
step "kivdump -k motd copy.kiv"
"$BIN/kivdump" -k motd copy.kiv
echo
step "kivdump -k nobody copy.kiv"
"$BIN/kivdump" -k nobody copy.kiv || echo "status $? (no such key)"

step "kivrestore copy.kiv < users.txt"
"$BIN/kivrestore" copy.kiv <users.txt || echo "status $? (kivrestore never writes into an existing file)"

# Damage a copy: 4 KiB of 0xFF bytes in the middle of the file.
cp users.kiv damaged.kiv
size=$(wc -c <damaged.kiv)
step "dd ... of=damaged.kiv seek=$((size / 2)) (4096 bytes of 0xFF)"
head -c 4096 /dev/zero | tr '\0' '\377' |
  dd of=damaged.kiv bs=1 seek=$((size / 2)) conv=notrunc status=none

step "kivdump damaged.kiv > plain.txt"
if "$BIN/kivdump" damaged.kiv >plain.txt 2>plain.err; then
  echo "status 0, $(grep -c '^{$' plain.txt || true) records"
else
  echo "status $?, $(grep -c '^{$' plain.txt || true) records written before the failure"
fi
head -n 3 plain.err

step "kivdump -e damaged.kiv > rescued.txt"
"$BIN/kivdump" -e damaged.kiv >rescued.txt 2>rescued.err || echo "status $?"
head -n 3 rescued.err
echo "rescued $(grep -c '^{$' rescued.txt) of $(grep -c '^{$' users.txt) records"

step "kivrestore rescued.kiv < rescued.txt; kivdump -k user0042 rescued.kiv"
"$BIN/kivrestore" rescued.kiv <rescued.txt
"$BIN/kivdump" -k user0042 rescued.kiv || echo "(user0042 was in the damaged part)"
echo

step "kivdump -e -k motd damaged.kiv"
"$BIN/kivdump" -e -k motd damaged.kiv 2>/dev/null
