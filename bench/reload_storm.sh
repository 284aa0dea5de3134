#!/usr/bin/env bash
# Requests flowing while the engine is reloaded again and again: RECORDS
# requests of the mix50 stream with a SIGHUP every INTERVAL milliseconds,
# filtering on with the 406,056-entry list of the eight blocked categories.
# ur_feed's figures show whether any request was lost or answered twice
# (lost, duplicated), and the longest time a request waited for its answer
# (max_answer_ms): the figure that says whether answers wait for a load.
# With ANSWERS, every answer is written there ("id result categories", by
# id), to be checked against a run without reloads.
#
#   bench/reload_storm.sh [RECORDS] [INTERVAL_MS] [ANSWERS]   (defaults 1000000 and 100)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_work.sh
"$bin"/ur_feed --root "$work/root-on" --records "${1:-1000000}" --hup-every "${2:-100}" \
  ${3:+--answers "$3"} "$work/root-on/etc/vetterd.conf" "$work/streams/mix50.ur_req"
