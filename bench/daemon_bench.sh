#!/usr/bin/env bash
# Requests answered per second by vetterd with filtering on: the example
# configuration with a generated control list of 1,000,000 entries, and a
# stream of requests half listed, half unlisted, sent through
# `vetter-client --bench`. Prints the client's figures.
#
#   bench/daemon_bench.sh [REPEAT] [WINDOW]     (defaults 10 and 64)
set -euo pipefail
cd "$(dirname "$0")/.."
repeat=${1:-10}
window=${2:-64}
. bench/bench_root.sh
[ -x $bin/vetter-client ] || { echo "build first: ninja -C ${bin%/bin}" >&2; exit 1; }

echo "requests: $(wc -l < "$root/requests.txt") lines x $repeat, window $window" >&2
VETTERD_ROOT=$root $bin/vetter-client --bench --repeat "$repeat" --window "$window" \
  "$root/etc/vetterd.conf" "$root/requests.txt"
