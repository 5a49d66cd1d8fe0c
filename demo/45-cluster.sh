#!/usr/bin/env bash
# seesaw on a real cluster file system: a two-node GlusterFS volume built on
# this machine, each node in network and mount namespaces of its own, joined
# by a veth pair with documentation-range addresses (192.0.2.1, 192.0.2.2).
# The lock probe runs on one node and then on the other; the hand-over loop
# runs with one process on each node, then with both on a local file.
set -uo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "The cluster demo needs root (namespaces, mounts, GlusterFS daemons): skipped."
  exit 0
fi
for tool in glusterd glusterfs gluster nsenter unshare; do
  if ! command -v "$tool" >/dev/null; then
    echo "The cluster demo needs $tool (packages/demo-cluster.list): skipped."
    exit 0
  fi
done

top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tests/cluster/cluster.sh"
seesaw=$BIN/seesaw
loops=()
outputs=()

cleanup() {
  [ ${#loops[@]} -eq 0 ] || cluster_kill "${loops[@]}"
  cluster_down
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Runs seesaw ARGS... on WHERE (0: this machine, 1 or 2: a node) in the
# background, output into OUT.
loop() {
  local where=$1 out=$2
  shift 2
  if [ "$where" = 0 ]; then
    "$seesaw" "$@" </dev/null >"$out" 2>&1 &
  else
    nsenter -t "${CLUSTER_HOLDER[$where]}" -n -m -- "$seesaw" "$@" </dev/null >"$out" 2>&1 &
  fi
  loops+=($!)
  outputs+=("$out")
}

# Lets the loops run for SECONDS, keeps what they wrote so far, and ends them.
# (A loop that outlived its partner for a moment would add a report of its
# own increment alone.)
run_for() {
  local out
  sleep "$1"
  for out in "${outputs[@]}"; do
    cp "$out" "$out.seen"
  done
  cluster_kill "${loops[@]}"
  loops=()
  outputs=()
}

# Shows what a loop wrote, one rate report a line (on a terminal each
# overwrites the last).
show() {
  echo "--- $1"
  tr '\r' '\n' <"$2.seen" | sed '/^$/d'
}

echo "Building a two-node GlusterFS cluster under $WORK/cluster:"
echo "  node 1 at 192.0.2.1, node 2 at 192.0.2.2, one glusterd and one brick each,"
echo "  a replica-2 volume with quick-read, stat-prefetch, write-behind and the eager"
echo "  lock off, mounted on each node with --attribute-timeout=0 --auto-invalidation=on."
SECONDS=0
if ! cluster_up "$WORK/cluster"; then
  cluster_show_logs
  echo "The cluster could not be built."
  exit 1
fi
echo "Ready after $SECONDS s."
m1=$(node_mount 1)
m2=$(node_mount 2)

echo
echo "The probe: seesaw -l on node 1 takes the lock and waits for a key..."
mkfifo "$WORK/key"
exec 7<>"$WORK/key"
nsenter -t "${CLUSTER_HOLDER[1]}" -n -m -- "$seesaw" -l "$m1/probe" <"$WORK/key" >"$WORK/probe1.out" 2>&1 &
first=$!
loops+=("$first")
for _ in $(seq 150); do
  grep -q 'another node now' "$WORK/probe1.out" && break
  sleep 0.2
done
echo "\$ seesaw -l $m1/probe      (node 1, pid $first)"
cat "$WORK/probe1.out"
echo
echo "...while the same command on node 2, through node 2's own mount, is refused:"
echo "\$ seesaw -l $m2/probe      (node 2)"
nsenter -t "${CLUSTER_HOLDER[2]}" -n -m -- "$seesaw" -l "$m2/probe" </dev/null
echo "(both nodes share one kernel here, so the pid that node 2 is told is node 1's"
echo " real pid; between separate hosts it would mean nothing)"
echo
echo "A key for node 1:"
echo >&7
for _ in $(seq 150); do
  cluster_gone "$first" && break
  sleep 0.2
done
cluster_kill "$first"
loops=()
exec 7>&-
tail -n 1 "$WORK/probe1.out"

echo
echo "The hand-over loop, seesaw -rw FILE 3, one process on each node for 4 s:"
loop 1 "$WORK/two-rw.1" -rw "$m1/handover-rw" 3
loop 2 "$WORK/two-rw.2" -rw "$m2/handover-rw" 3
run_for 4
show "node 1" "$WORK/two-rw.1"
show "node 2" "$WORK/two-rw.2"
echo "Each process sees an increment of 2: its own write and the other node's."

echo
echo "The same with -rwm, through a shared mapping of the file on each node:"
loop 1 "$WORK/two-rwm.1" -rwm "$m1/handover-rwm" 3
loop 2 "$WORK/two-rwm.2" -rwm "$m2/handover-rwm" 3
run_for 4
show "node 1" "$WORK/two-rwm.1"
show "node 2" "$WORK/two-rwm.2"
echo "The locks hand over, but each process sees its own increment only: a mapping"
echo "of a file on a FUSE mount lives in its node's page cache, and what is written"
echo "there does not reach the other node under the lock."

echo
echo "For comparison, both processes on node 1 (-rw), then both on a local file (-rw):"
loop 1 "$WORK/one-rw.1" -rw "$m1/one-node-rw" 3
loop 1 "$WORK/one-rw.2" -rw "$m1/one-node-rw" 3
run_for 4
show "node 1, first" "$WORK/one-rw.1"
show "node 1, second" "$WORK/one-rw.2"
loop 0 "$WORK/local-rw.1" -rw "$WORK/local-rw" 3
loop 0 "$WORK/local-rw.2" -rw "$WORK/local-rw" 3
run_for 4
show "local, first" "$WORK/local-rw.1"
show "local, second" "$WORK/local-rw.2"

echo
echo "Taking the cluster down."
trap - EXIT
cluster_down || exit 1
echo "Done: no namespace, mount or process of the cluster is left."
