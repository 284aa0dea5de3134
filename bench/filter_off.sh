#!/usr/bin/env bash
# Answers per second with URL filtering off: the host configuration lacks
# "url_obrixstate on", so vetterd answers every request allow without
# starting the engine, and what is measured is the request path alone
# (reading, framing, dispatch, answering). The mix50 stream, cycled for
# RECORDS requests, through ur_feed; prints its figures.
#
#   bench/filter_off.sh [RECORDS]   (default 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_work.sh
$bin/ur_feed --root "$work/root-off" --records "${1:-1000000}" \
  "$work/root-off/etc/vetterd.conf" "$work/streams/mix50.ur_req"
