# Two-node GlusterFS cluster on one machine, for trying byte-range locks
# across nodes. Source this file with bash, then:
#
#   cluster_up DIR       build the cluster with all its state under DIR
#   on_node N CMD...     run CMD on node N (1 or 2), in its namespaces
#   node_mount N         the path under which node N sees the volume
#   node_remount N       give node N a new FUSE client
#   cluster_kill PIDS... kill processes started on the nodes, and reap them
#   cluster_down         stop every process of the cluster and remove DIR
#
# Every step is bounded in time (the daemons' commands run under timeout), so
# that a hanging daemon makes the caller fail rather than wait forever.
#
# A node is a network namespace joined to the other by a veth pair
# (192.0.2.1 and 192.0.2.2, a documentation range no real host uses) and a
# private mount namespace in which the daemon's fixed directories
# (/var/lib/glusterd, /run/gluster, /var/log/glusterfs) are bind mounts of the
# node's own directories. Each node runs one glusterd, one brick of a replica-2
# volume and one FUSE mount of that volume. Nothing outside DIR and the two
# namespaces is touched, so several clusters can run side by side.
#
# Every process of a node lives in the node's network namespace, and that is
# how cluster_down finds them: by process id, among the processes whose
# network namespace is the node's. It must run on every way out (trap it);
# once it is done the namespaces, the veth pair and the mounts are gone with
# the last process that held them.

CLUSTER_DIR=
CLUSTER_HOLDER=()   # per node: pid of the process that keeps the namespaces
CLUSTER_NETNS=()    # per node: identity of its network namespace
CLUSTER_VOLUME=seesawvol

cluster_log() { printf 'cluster: %s\n' "$*" >&2; }

on_node() {
  local n=$1
  shift
  nsenter -t "${CLUSTER_HOLDER[$n]}" -n -m -- "$@"
}

node_mount() { printf '%s/node%s/mnt\n' "$CLUSTER_DIR" "$1"; }

node_gluster() {
  local n=$1
  shift
  on_node "$n" timeout 120 gluster --mode=script --glusterd-sock=/run/gluster/glusterd.socket "$@"
}

# Retries CMD... up to TRIES times, a fifth of a second apart.
cluster_retry() {
  local tries=$1 i
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

# Pids of the processes in node N's network namespace.
node_pids() {
  local want=${CLUSTER_NETNS[$1]:-}
  [ -n "$want" ] || return 0
  want=${want//[/\\[}
  want=${want//]/\\]}
  find /proc/[0-9]*/ns/net -maxdepth 0 -lname "$want" 2>/dev/null | cut -d/ -f3
  return 0
}

# Starts the process that holds node N's namespaces until cluster_down.
node_create() {
  local n=$1 dir=$CLUSTER_DIR/node$1 pid i
  mkdir -p "$dir/lib" "$dir/run" "$dir/log" "$dir/brick" "$dir/mnt" || return 1
  # The packaged option groups and hooks, so that glusterd finds what it
  # expects in its working directory.
  cp -a /var/lib/glusterd/. "$dir/lib/" || return 1
  # The command-line socket lives in /run itself unless moved; moved into the
  # node's own /run/gluster, the two daemons neither collide nor touch /run.
  sed 's|^\([[:space:]]*option working-directory .*\)$|\1\n    option glusterd-sockfile /run/gluster/glusterd.socket|' \
    /etc/glusterfs/glusterd.vol >"$dir/glusterd.vol" || return 1
  grep -q glusterd-sockfile "$dir/glusterd.vol" || {
    cluster_log "cannot place glusterd's socket: unexpected /etc/glusterfs/glusterd.vol"
    return 1
  }

  unshare --net --mount --propagation private sleep infinity &
  pid=$!
  # The shell reaps it without a word once cluster_down has ended it with
  # the rest of the node.
  disown "$pid"
  CLUSTER_HOLDER[$n]=$pid
  # unshare enters the namespaces, then becomes sleep under the same pid.
  for ((i = 0; i < 50; i++)); do
    if [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] &&
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sleep ]; then
      CLUSTER_NETNS[$n]=$(readlink "/proc/$pid/ns/net")
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "${CLUSTER_NETNS[$n]:-}" ] || {
    kill -KILL "$pid" 2>/dev/null
    cluster_log "node $n: cannot create its namespaces"
    return 1
  }
  on_node "$n" ip link set lo up &&
    on_node "$n" mount --bind "$dir/lib" /var/lib/glusterd &&
    on_node "$n" mount --bind "$dir/run" /run/gluster &&
    on_node "$n" mount --bind "$dir/log" /var/log/glusterfs
}

node_address() { printf '192.0.2.%s\n' "$1"; }

cluster_link() {
  on_node 1 ip link add veth0 type veth peer name veth0 netns "${CLUSTER_HOLDER[2]}" || return 1
  local n
  for n in 1 2; do
    on_node "$n" ip addr add "$(node_address "$n")/24" dev veth0 &&
      on_node "$n" ip link set veth0 up || return 1
  done
}

node_glusterd() {
  local n=$1
  on_node "$n" timeout 120 glusterd -f "$CLUSTER_DIR/node$n/glusterd.vol" -p /run/gluster/glusterd.pid || {
    cluster_log "node $n: glusterd did not start (log: $CLUSTER_DIR/node$n/log/glusterd.log)"
    return 1
  }
}

node_answers() {
  cluster_retry 50 node_gluster "$1" peer status || {
    cluster_log "node $1: glusterd does not answer"
    return 1
  }
}

cluster_volume() {
  local o
  cluster_retry 25 node_gluster 1 peer probe "$(node_address 2)" || {
    cluster_log "peer probe of node 2 failed"
    return 1
  }
  # The bricks live on the root file system, which glusterd only accepts
  # when forced.
  node_gluster 1 volume create "$CLUSTER_VOLUME" replica 2 \
    "$(node_address 1):$CLUSTER_DIR/node1/brick" \
    "$(node_address 2):$CLUSTER_DIR/node2/brick" force >/dev/null || {
    cluster_log "volume create failed"
    return 1
  }
  # With these caches on, a node keeps reading what it read before even
  # after the other node wrote under a lock. With the eager lock on, a node
  # that wrote keeps the replication lock on the file for a second after its
  # write, so every write from the other node waits that long.
  for o in performance.quick-read performance.stat-prefetch performance.write-behind \
    cluster.eager-lock; do
    node_gluster 1 volume set "$CLUSTER_VOLUME" "$o" off >/dev/null || {
      cluster_log "volume set $o off failed"
      return 1
    }
  done
  node_gluster 1 volume start "$CLUSTER_VOLUME" >/dev/null || {
    cluster_log "volume start failed"
    return 1
  }
}

# True once node N's mount is connected to both bricks.
node_connected() {
  local graph
  graph="$(node_mount "$1")/.meta/graphs/active"
  on_node "$1" grep -q 'connected = 1' "$graph/$CLUSTER_VOLUME-client-0/private" &&
    on_node "$1" grep -q 'connected = 1' "$graph/$CLUSTER_VOLUME-client-1/private"
}

node_fuse() {
  local n=$1
  on_node "$n" timeout 60 glusterfs --volfile-server="$(node_address "$n")" --volfile-id="$CLUSTER_VOLUME" \
    --attribute-timeout=0 --auto-invalidation=on -p /run/gluster/mount.pid \
    -l /var/log/glusterfs/mount.log "$(node_mount "$n")" || {
    cluster_log "node $n: mounting the volume failed"
    return 1
  }
  cluster_retry 100 node_connected "$n" || {
    cluster_log "node $n: the mount did not reach both bricks (log: $CLUSTER_DIR/node$n/log/mount.log)"
    return 1
  }
}

# Replaces node N's FUSE client by a new one. A process killed while its
# blocking lock request waits inside the client is held by the kernel until
# the client answers; should the client never answer, only its end frees
# the process.
node_remount() {
  local n=$1 pid i
  pid=$(cat "$CLUSTER_DIR/node$n/run/mount.pid" 2>/dev/null)
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  on_node "$n" umount -l "$(node_mount "$n")" 2>/dev/null
  node_fuse "$n"
}

# True when none of the pids runs.
cluster_gone() {
  local pid
  for pid; do
    kill -0 "$pid" 2>/dev/null && return 1
  done
  return 0
}

# Kills the processes PIDS... (children of the caller, on this machine or on
# the nodes). One killed inside a blocking lock request on a
# FUSE mount ends only when the file system answers the request; a node
# whose client still holds one after a few seconds gets a new client, which
# frees it.
cluster_kill() {
  local pid i n stuck
  # Disowned, they are reaped without a word from the shell about the kill.
  for pid; do
    disown "$pid" 2>/dev/null
  done
  kill -KILL "$@" 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    cluster_gone "$@" && break
    sleep 0.1
  done
  if ! cluster_gone "$@" && [ -n "$CLUSTER_DIR" ]; then
    for n in 1 2; do
      stuck=$(node_pids "$n" | grep -x -F "$(printf '%s\n' "$@")")
      [ -n "$stuck" ] || continue
      cluster_log "node $n: killed processes stuck in the FUSE client ($(echo $stuck)); restarting it"
      node_remount "$n" || return 1
    done
  fi
  return 0
}

cluster_up() {
  CLUSTER_DIR=$1
  CLUSTER_HOLDER=()
  CLUSTER_NETNS=()
  [ "$(id -u)" -eq 0 ] || {
    cluster_log "needs root"
    return 1
  }
  mkdir -p "$CLUSTER_DIR" || return 1
  node_create 1 && node_create 2 && cluster_link &&
    node_glusterd 1 && node_glusterd 2 && node_answers 1 && node_answers 2 &&
    cluster_volume &&
    node_fuse 1 && node_fuse 2
}

# The ends of the daemons' logs, for a cluster that would not come up.
cluster_show_logs() {
  local log
  for log in "$CLUSTER_DIR"/node*/log/*.log; do
    [ -f "$log" ] || continue
    printf '==> %s\n' "$log" >&2
    tail -n 15 "$log" >&2
  done
}

# Signals every process of both nodes, then waits up to TRIES fifths of a
# second for them to end. True when none is left.
cluster_signal() {
  local sig=$1 tries=$2 n pids i
  for n in 1 2; do
    pids=$(node_pids "$n")
    [ -n "$pids" ] && kill "-$sig" $pids 2>/dev/null
  done
  for ((i = 0; i < tries; i++)); do
    [ -z "$(node_pids 1)$(node_pids 2)" ] && return 0
    sleep 0.2
  done
  return 1
}

cluster_down() {
  # The daemons and the FUSE clients shut down cleanly on SIGTERM; the
  # holders go with them.
  cluster_signal TERM 50 || cluster_signal KILL 50 || {
    cluster_log "processes left behind: $(node_pids 1) $(node_pids 2)"
    return 1
  }
  CLUSTER_HOLDER=()
  CLUSTER_NETNS=()
  [ -n "$CLUSTER_DIR" ] && rm -rf "$CLUSTER_DIR"
  CLUSTER_DIR=
  return 0
}
