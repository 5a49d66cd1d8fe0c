#!/usr/bin/env bash
# kivbackup: a backup beside a database, the database damaged twice, and
# verify mode bringing it back from the backup each time.
set -euo pipefail
cd "$WORK"
PATH=$BIN:$PATH

# Shows a command line, then runs it with both its streams in the order it
# writes them, and its exit status.
show() {
  echo "\$ $*"
  local status=0
  stdbuf -oL "$@" 2>&1 || status=$?
  echo "[exit status $status]"
}

echo "== a database of four users, made by kivrestore from dump text"
cat >users.txt <<'TEXT'
{
key(5) = "alice"
data(22) = "uid=1001 shell=/bin/sh"
}
{
key(3) = "bob"
data(24) = "uid=1002 shell=/bin/bash"
}
{
key(5) = "carol"
data(22) = "uid=1003 shell=/bin/sh"
}
{
key(4) = "dave"
data(25) = "uid=1004 shell=/bin/false"
}
TEXT
echo "\$ kivrestore users.kiv <users.txt"
kivrestore users.kiv <users.txt

echo
echo "== the first run makes the backup; a second finds nothing to do"
show kivbackup users.kiv
show kivbackup users.kiv
show ls users.kiv users.kiv.bak
show kivbackup -v users.kiv

echo
echo "== the database's header overwritten with 64 zero bytes"
dd if=/dev/zero of=users.kiv bs=64 count=1 conv=notrunc status=none
show kivbackup -v users.kiv
show kivbackup -v users.kiv
echo "-- its records after the restore, as kivdump prints them:"
kivdump users.kiv

echo
echo "== the database cut short to 100 bytes"
truncate -s 100 users.kiv
show kivbackup -v users.kiv
show kivbackup -v users.kiv

echo
echo "== a damaged database without a backup cannot be restored"
cp users.kiv lonely.kiv
truncate -s 0 lonely.kiv
show kivbackup -v lonely.kiv users.kiv
