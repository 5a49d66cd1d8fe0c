# Sourced by the benchmark scripts.
#
# anon_peak FILE COMMAND...: the highest RssAnon in KiB (heap and stack: the
# process's own memory, without the pages of files it maps) seen while
# COMMAND runs, sampled every 20 ms, written into FILE. The stores map their
# database files, so the whole resident set would also count the file pages
# they touch.
anon_peak() {
  local out=$1
  shift
  "$@" &
  local pid=$! max=0 kib
  while kib=$(awk '/^RssAnon:/ { print $2 }' /proc/$pid/status 2>/dev/null) && [ -n "$kib" ]; do
    [ "$kib" -gt "$max" ] && max=$kib
    sleep 0.02
  done
  wait "$pid"
  echo "$max" >"$out"
}
