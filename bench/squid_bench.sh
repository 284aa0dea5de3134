#!/usr/bin/env bash
# Lines answered per second by vetter-squid, fed helper lines directly on its
# standard input as Squid does with concurrency=N: N channels, each sending
# its next line as soon as its reply is read (bench/squid_feed.cpp). The
# example configuration with the generated 1,000,000-entry control list of
# bench/bench_root.sh. MODE "null" feeds bench/null_helper instead, a helper
# that does no work: the ceiling of the feeder and the pipes.
#
#   bench/squid_bench.sh [MODE] [LINES] [CONCURRENCY]   (defaults acl 100000 100)
#   MODE: acl, rewrite or null; programs from $VETTER_BUILD/bin (default build/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-acl}
lines=${2:-100000}
concurrency=${3:-100}
. bench/bench_root.sh
[ -x $bin/vetter-squid ] && [ -x $bin/squid_feed ] || {
  echo "build first: ninja -C ${bin%/bin}" >&2
  exit 1
}

helper=($bin/vetter-squid --config "$root/etc/vetterd.conf" --mode "$mode")
feed_mode=$mode
[ "$mode" = rewrite ] && helper+=(--block-url "http://block.example/?u=%u&r=%r")
[ "$mode" = null ] && helper=(bench/null_helper) feed_mode=acl
echo "mode $mode: $lines lines, concurrency $concurrency" >&2
VETTERD_ROOT=$root $bin/squid_feed "$feed_mode" "$lines" "$concurrency" "$root/requests.txt" \
  "${helper[@]}"
