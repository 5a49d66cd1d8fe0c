#!/usr/bin/env bash
# The DHCP client tools at work: tenure asks the DHCP server on this host how
# long a lease has left, relinquish releases a lease on a client's behalf.
# Both talk to a small stand-in server inside a network namespace made here,
# on an interface with documentation-range addresses; nothing leaves it.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "The DHCP demo needs root (it makes a network namespace): skipped."
  exit 0
fi

top=$(cd "$(dirname "$0")/.." && pwd)
standin=$BIN/dhcp_standin
if [ ! -x "$standin" ]; then
  echo "Building the stand-in DHCP server (a test helper) into the work folder."
  c++ -std=c++20 -O1 -o "$WORK/dhcp_standin" "$top/tests/dhcp/dhcp_standin.cc"
  standin=$WORK/dhcp_standin
fi

ns=suite-dhcp-demo-$$
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT
in_ns() { ip netns exec "$ns" "$@"; }

echo "Making network namespace $ns with interface eth0: 198.51.100.1/24 and 192.0.2.1/24."
ip netns add "$ns"
in_ns ip link set lo up
in_ns ip link add eth0 type veth peer name eth0-peer
in_ns ip link set eth0-peer up
in_ns ip link set eth0 up
in_ns ip addr add 198.51.100.1/24 dev eth0
in_ns ip addr add 192.0.2.1/24 dev eth0

echo "Starting the stand-in server on port 67; it answers for 192.0.2.10 with a lease of 93784 s."
# Started without the in_ns function, so that $! is the server itself (ip
# netns exec execs it) and not a subshell around it.
ip netns exec "$ns" "$standin" -a 192.0.2.10 -t 93784 >"$WORK/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^ready' "$WORK/server.log" && break
  sleep 0.05
done
grep -q '^ready' "$WORK/server.log" || { echo "the stand-in server did not start"; exit 1; }

show() {
  echo
  echo "\$ $*"
  local tool=$1
  shift
  local output status=0
  output=$(in_ns "$BIN/$tool" "$@" 2>&1) || status=$?
  echo "$output"
  if [ "$status" -gt 128 ]; then
    local signal
    signal=$(kill -l "$status")
    echo "(ended by signal $signal)"
    if [ "$signal" = ALRM ]; then
      # tenure waits for the reply under alarm(3) with no handler: the alarm
      # ending the process is how it gives up (tenure(1), EXIT STATUS).
      echo "(no reply came: the three-second alarm that tenure sets, SIGALRM, ended it;"
      echo " a shell sees status $status, that is 128 + $((status - 128)), the signal's number)"
    fi
  else
    echo "(exit status $status)"
  fi
}

show tenure 192.0.2.10
show tenure 256.1.1.1
echo
echo "An address the server does not answer for: tenure gives up after three seconds."
show tenure 192.0.2.11
show relinquish eth0 192.0.2.10 00:11:22:33:44:55 01:00:11:22:33:44:55
show relinquish eth0

# Waits for the server to have logged the release, then takes it apart.
for _ in $(seq 100); do
  [ "$(grep -c '^from' "$WORK/server.log")" -ge 3 ] && break
  sleep 0.05
done
echo
echo "What the server received (one line a datagram: sender, destination, length):"
grep '^from' "$WORK/server.log" | cut -d' ' -f1-6
release=$(grep '^from' "$WORK/server.log" | tail -n 1)
hex=${release##* }
byte() { echo -n "${hex:$((2 * $1)):$((2 * ${2:-1}))}"; }
dotted() { printf '%d.%d.%d.%d' "0x$(byte "$1")" "0x$(byte $(($1 + 1)))" \
  "0x$(byte $(($1 + 2)))" "0x$(byte $(($1 + 3)))"; }
echo
echo "The release, field by field:"
echo "  op $(byte 0)  htype $(byte 1)  hlen $(byte 2)  ciaddr $(dotted 12)"
echo "  chaddr $(byte 28 16)"
echo "  cookie $(byte 236 4)"
echo "  options $(byte 240 20)"
echo "  (53 = message type 7, DHCPRELEASE; 54 = server identifier $(dotted 245),"
echo "   the local address in the lease's subnet; 61 = client identifier; ff = end)"
