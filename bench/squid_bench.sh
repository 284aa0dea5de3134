#!/usr/bin/env bash
# Lines answered per second by vetter-squid, fed helper lines directly on its
# standard input as Squid does with concurrency=N: N channels, each sending
# its next line as soon as its reply is read. The example configuration with
# the generated 1,000,000-entry control list of bench/bench_root.sh.
#
#   bench/squid_bench.sh [MODE] [LINES] [CONCURRENCY]   (defaults acl 100000 100)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-acl}
lines=${2:-100000}
concurrency=${3:-100}
[ -x build/bin/vetter-squid ] || { echo "build first: ninja -C build" >&2; exit 1; }
. bench/bench_root.sh

args=(--config "$root/etc/vetterd.conf" --mode "$mode")
[ "$mode" = rewrite ] && args+=(--block-url "http://block.example/?u=%u&r=%r")
echo "mode $mode: $lines lines, concurrency $concurrency" >&2
VETTERD_ROOT=$root python3 bench/squid_feed.py "$mode" "$lines" "$concurrency" "$root/requests.txt" \
  build/bin/vetter-squid "${args[@]}"
