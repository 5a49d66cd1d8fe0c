#!/usr/bin/env bash
# seesaw on a two-node GlusterFS volume: the lock probe across the nodes, and
# the hand-over loop with two processes, once across the nodes, once on one
# node and once on a local file: checking locks (-c), with file reads and
# writes (-rw), and with the shared mapping (-rwm).
#
#   seesaw-cluster.sh SEESAW [SECONDS]
#
# SEESAW is the program to try; each hand-over run is measured for about
# SECONDS more than a second (default 1) once both of its processes run in
# step, and the rates are printed at the end. Ends with status 0 when
# every check held, 1 otherwise, and also when the cluster cannot be built:
# without a cluster there is nothing to show, and that must not pass. Run by
# an ordinary user it does nothing and ends with status 77 (skipped).
set -u

seesaw=$(realpath "${1:?usage: seesaw-cluster.sh SEESAW [SECONDS]}") || exit 1
measure=${2:-1}
case $measure in
  '' | *[!0-9]*)
    echo "usage: seesaw-cluster.sh SEESAW [SECONDS]" >&2
    exit 1
    ;;
esac
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=cluster.sh
source "$here/cluster.sh"

# An ordinary user cannot make the nodes: the test is skipped (status 77,
# ctest's SKIP_RETURN_CODE), with the reason. As root, a cluster that does not
# come up is a failure.
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root (network namespaces, mounts, the GlusterFS daemons)"
  exit 77
fi

work=$(mktemp -d /tmp/seesaw-cluster.XXXXXX) || exit 1
failures=0
rates=()
started=() # pids of the seesaw processes that still run

fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

stop_started() {
  [ ${#started[@]} -eq 0 ] || cluster_kill "${started[@]}" ||
    fail "a node's FUSE client could not be restarted"
  started=()
}

finish() {
  local status=$?
  stop_started
  cluster_down || {
    echo "FAIL: the cluster was not taken down completely"
    status=1
  }
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 1' INT TERM HUP

# Starts seesaw ARGS... in the background on WHERE (0 for this machine, or a
# node), reading INPUT and writing into OUT; leaves its pid in `pid`. nsenter
# replaces itself with seesaw, so the pid is seesaw's own.
start_seesaw() {
  local where=$1 input=$2 out=$3
  shift 3
  # There before the child opens it, for whoever looks first.
  : >"$out"
  if [ "$where" = 0 ]; then
    "$seesaw" "$@" <"$input" >"$out" 2>&1 &
  else
    nsenter -t "${CLUSTER_HOLDER[$where]}" -n -m -- "$seesaw" "$@" <"$input" >"$out" 2>&1 &
  fi
  pid=$!
  started+=("$pid")
}

# Waits up to SECONDS for the command CHECK... to succeed.
wait_for() {
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds * 5; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# The increments that a hand-over run reported so far, one per line.
increments() { tr '\r' '\n' <"$1" | sed -n 's/^data increment = \([0-9]*\)$/\1/p'; }
reports() { tr '\r' '\n' <"$1" | sed '/^ *[0-9]* locks\/sec$/d; /^$/d' | tr '\n' ' '; }
last_increment() { increments "$1" | tail -n 1; }
# True once both runs have reported, and their latest reports are WANT.
settled() { [ "$(last_increment "$2")" = "$1" ] && [ "$(last_increment "$3")" = "$1" ]; }
# The latest rate a run reported: the "%8u locks/sec" reports end in a
# carriage return each.
last_rate() { tr '\r' '\n' <"$1" | sed -n 's/^ *\([0-9]*\) locks\/sec$/\1/p' | tail -n 1; }
rate_reports() { tr '\r' '\n' <"$1" | grep -c 'locks/sec$'; }
more_rate_reports() { [ "$(rate_reports "$1")" -ge "$2" ]; }

# Waits up to 30 seconds for the end of the seesaw with pid P, and leaves its
# exit status in `status` (or why there is none).
finish_probe() {
  local p=$1 keep=() q
  if ! wait_for 30 cluster_gone "$p"; then
    status="none, still running after 30 s"
    return
  fi
  wait "$p"
  status=$?
  for q in "${started[@]}"; do
    [ "$q" = "$p" ] || keep+=("$q")
  done
  started=("${keep[@]}")
}

# seesaw -l on node 2 with nothing on standard input; its output goes into
# OUT, its exit status into `status`.
probe_node2() {
  start_seesaw 2 /dev/null "$1" -l "$(node_mount 2)/probe"
  finish_probe "$pid"
}

# The probe: a first seesaw -l on node 1 holds the lock and waits for a key;
# a second one on node 2, through the other mount, must be refused and name
# the first as the holder. Once the first has gone, the lock is free on
# node 2 as well.
probe_across() {
  local first expected status
  mkfifo "$work/key" && exec 7<>"$work/key" || {
    fail "probe: cannot make the key pipe"
    return
  }
  start_seesaw 1 "$work/key" "$work/probe1.out" -l "$(node_mount 1)/probe"
  first=$pid
  wait_for 30 grep -q '^You should run the same command on another node now\.$' "$work/probe1.out" || {
    fail "probe: the first seesaw -l on node 1 does not hold the lock: $(cat "$work/probe1.out")"
    exec 7>&-
    return
  }

  probe_node2 "$work/probe2.out"
  expected="file already locked, calling check_lock to tell us who has it locked:
check_lock failed: lock held: pid='$first', type='1', start='0', len='0'
Working POSIX byte range locks"
  [ "$status" = 0 ] && [ "$(cat "$work/probe2.out")" = "$expected" ] ||
    fail "probe: node 2 does not see node 1's lock (status $status):
$(cat "$work/probe2.out")"

  echo >&7
  finish_probe "$first"
  exec 7>&-
  expected="Holding lock, press any key to continue...
You should run the same command on another node now.
Good bye."
  [ "$status" = 0 ] && [ "$(cat "$work/probe1.out")" = "$expected" ] ||
    fail "probe: the first seesaw -l ended with status $status:
$(cat "$work/probe1.out")"

  # Standard input at its end stands for the key: the probe takes the lock,
  # says so and leaves at once.
  probe_node2 "$work/probe3.out"
  [ "$status" = 0 ] && [ "$(cat "$work/probe3.out")" = "$expected" ] ||
    fail "probe: node 1's lock is not released on node 2 (status $status):
$(cat "$work/probe3.out")"
}

# Two hand-over loops with FLAGS on the same file, seen by the first as FILE1
# from WHERE1 and by the second as FILE2 from WHERE2. Once both run, each must
# report the increment WANT (- for loops without -r, which report none) and
# keep it while they are measured, both going on at a rate above 0 without a
# failure. The sum of their rates goes into `rates`.
handover() {
  local name=$1 flags=$2 want=$3 where1=$4 file1=$5 where2=$6 file2=$7
  local out1=$work/$name$flags.1.out out2=$work/$name$flags.2.out
  local reports1 reports2 seen1 seen2 rate1 rate2 pid1 pid2

  start_seesaw "$where1" /dev/null "$out1" "$flags" "$file1" 3
  pid1=$pid
  start_seesaw "$where2" /dev/null "$out2" "$flags" "$file2" 3
  pid2=$pid
  if [ "$want" = - ]; then
    wait_for 20 more_rate_reports "$out1" 1 && wait_for 20 more_rate_reports "$out2" 1
  else
    wait_for 20 settled "$want" "$out1" "$out2"
  fi || {
    stop_started
    fail "$name $flags: the loops did not settle: first reported [$(reports "$out1")], second [$(reports "$out2")]"
    return
  }
  reports1=$(increments "$out1" | wc -l)
  reports2=$(increments "$out2" | wc -l)
  seen1=$(rate_reports "$out1")
  seen2=$(rate_reports "$out2")
  # The report after the next one covers an interval wholly inside the
  # measured time; each further report adds a second.
  wait_for $((measure + 10)) more_rate_reports "$out1" $((seen1 + 1 + measure))
  wait_for $((measure + 10)) more_rate_reports "$out2" $((seen2 + 1 + measure))
  kill -0 "$pid1" && kill -0 "$pid2" || fail "$name $flags: a loop ended: [$(reports "$out1")], [$(reports "$out2")]"
  # What both wrote while both ran: a loop outliving its partner for a moment
  # sees only its own writes and reports an increment of 1.
  cp "$out1" "$out1.seen" && cp "$out2" "$out2.seen"
  stop_started
  out1=$out1.seen
  out2=$out2.seen

  [ "$(increments "$out1" | wc -l)" = "$reports1" ] && [ "$(increments "$out2" | wc -l)" = "$reports2" ] ||
    fail "$name $flags: the increment did not stay at $want: first reported [$(reports "$out1")], second [$(reports "$out2")]"
  if grep -q 'failed' "$out1" "$out2"; then
    fail "$name $flags: $(grep -h 'failed' "$out1" "$out2" | sort -u | head -n 5)"
  fi
  rate1=$(last_rate "$out1")
  rate2=$(last_rate "$out2")
  [ "${rate1:-0}" -gt 0 ] && [ "${rate2:-0}" -gt 0 ] ||
    fail "$name $flags: the loops stalled: rates ${rate1:-none} and ${rate2:-none}"
  rates+=("$(printf '%-10s %-5s %8s lock operations/s (%s + %s)' "$name" "$flags" \
    "$((${rate1:-0} + ${rate2:-0}))" "${rate1:-?}" "${rate2:-?}")")
}

echo "setting up a two-node GlusterFS volume under $work"
if ! cluster_up "$work/cluster"; then
  cluster_show_logs
  echo "FAIL: the cluster could not be set up"
  exit 1
fi
echo "the cluster came up in $SECONDS s"
m1=$(node_mount 1)
m2=$(node_mount 2)

probe_across
# Lock only, each loop asking at every step whether another process holds
# the byte it holds: never, when the locks exclude each other across nodes.
handover two-nodes -c - 1 "$m1/two-nodes-c" 2 "$m2/two-nodes-c"
handover one-node -c - 1 "$m1/one-node-c" 1 "$m1/one-node-c"
handover local -c - 0 "$work/local-c" 0 "$work/local-c"
# Reads and writes reach the other node under the lock: each loop sees the
# other's increment besides its own.
handover two-nodes -rw 2 1 "$m1/two-nodes-rw" 2 "$m2/two-nodes-rw"
handover one-node -rw 2 1 "$m1/one-node-rw" 1 "$m1/one-node-rw"
handover local -rw 2 0 "$work/local-rw" 0 "$work/local-rw"
# A shared mapping of a file on a FUSE mount is backed by the page cache of
# its own node, which neither the lock nor the other node's writes reach: the
# locks still hand over, but each loop sees its own increment only.
handover two-nodes -rwm 1 1 "$m1/two-nodes-rwm" 2 "$m2/two-nodes-rwm"
handover one-node -rwm 2 1 "$m1/one-node-rwm" 1 "$m1/one-node-rwm"
handover local -rwm 2 0 "$work/local-rwm" 0 "$work/local-rwm"

printf '%s\n' "${rates[@]}"
echo "all done after $SECONDS s"
if [ "$failures" -ne 0 ]; then
  echo "FAIL: $failures check(s) failed"
  exit 1
fi
echo "seesaw works across the nodes"
