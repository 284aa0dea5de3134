#!/usr/bin/env bash
# Every daemon benchmark against one build, one after the other. Each
# figure is one "name value" line, prefixed with its benchmark:
#   side_by_side_  vetterd beside squidGuard (bench/side_by_side, REPS rounds)
#   ur_feed_null_  ur_feed against bench/null_daemon.cpp: the driver's and the pipes' ceiling
#   squid_null_    bench/squid_bench.sh null: the same for squid_feed
#   squid_acl_     bench/squid_bench.sh acl: vetter-squid at concurrency 100
#   filter_off_    bench/filter_off.sh: the request path without the engine
#   reload_storm_  bench/reload_storm.sh: 1,000,000 requests, SIGHUP every 100 ms
#   big_list_      bench/big_list.sh: 10,000,000 entries beside 406,056
# plus, per benchmark, the load average before it and the seconds it took
# (figures from a machine busy with something else mean little), and
# NAME_failed 1 for one that did not finish; the others still run.
#
#   bench/run_all.sh [REPS]   (default 5; programs from $VETTER_BUILD, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}
export VETTER_BUILD=${VETTER_BUILD:-build}
bin=$VETTER_BUILD/bin
work=${VETTER_BENCH_WORK:-/tmp/vetter-bench}

. bench/figures.sh
run side_by_side bench/side_by_side --reps "$reps"
run ur_feed_null "$bin"/ur_feed --daemon "$bin"/null_daemon --records 2000000 /dev/null \
  "$work/streams/mix50.ur_req"
run squid_null bench/squid_bench.sh null 1000000 100
run squid_acl bench/squid_bench.sh acl 300000 100
run filter_off bench/filter_off.sh 1000000
run reload_storm bench/reload_storm.sh 1000000 100
run big_list bench/big_list.sh 10000000
