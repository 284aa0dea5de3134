#!/usr/bin/env bash
# Many daemons on one list, as a proxy that starts a helper per child runs
# them: how much memory the machine gives the list however many serve it.
# For each list (the 406,056 entries of the eight blocked categories, and the
# ENTRIES of bench/big_list.sh) and each way of holding it (read into memory,
# mapped), DAEMONS vetterd processes are started one after another on the
# same root, and each answers the first thousand requests of the mix50 stream
# before the next starts. Memory is the proportional set size from
# /proc/PID/smaps_rollup (a page that n processes share counts 1/n to each,
# so the sum over processes is what they hold together): the first daemon's
# while it runs alone, then the sum over all once every one has answered.
# Figures, per list and way (small_heap_, small_mapped_, big_heap_, big_mapped_):
#   one_pss_mb                 the first daemon, alone
#   all_pss_mb                 the sum over the DAEMONS daemons
#   ratio                      all_pss_mb / one_pss_mb: 1 when all of a
#                              daemon is shared, DAEMONS when nothing is
#   all_anon_mb, all_file_mb, all_shmem_mb   the sum's parts: private
#                              memory, pages of files, shared memory
# and the lists' figures of bench/big_list.sh (their entries, ...).
# The daemons run on fifos and end when their input is closed; nothing but
# the daemons started here is stopped.
#
#   bench/shared_pss.sh [DAEMONS] [ENTRIES]   (defaults 10 and 10000000)
set -euo pipefail
cd "$(dirname "$0")/.."
daemons=${1:-10}
entries=${2:-10000000}
requests=1000
. bench/bench_work.sh
bench/big_list.sh "$entries" 0 # the lists (their figures) and their four roots
big=$work/big-$entries
stream=$work/streams/mix50.ur_req

fifos=$(mktemp -d /tmp/shared_pss.XXXXXX)
pids=() to=() from=()
# Closes every daemon's input, waits for each to end, closes its output.
stop_daemons() {
  local fd
  for fd in "${to[@]}"; do exec {fd}>&-; done
  for pid in "${pids[@]}"; do wait "$pid" || echo "vetterd $pid ended with $?" >&2; done
  for fd in "${from[@]}"; do exec {fd}<&-; done
  pids=() to=() from=()
  rm -f "$fifos"/*
}
trap 'stop_daemons; rmdir "$fifos"' EXIT

# The length of the stream's first $requests records: each starts with its
# length, a little-endian 32-bit word.
request_bytes=$(head -c 1048576 "$stream" | od -An -v -t u1 | tr -s ' ' '\n' | awk -v n="$requests" '
  NF { b[count++] = $1 }
  END {
    for (at = k = 0; k < n; k++) at += b[at] + 256 * b[at + 1] + 65536 * b[at + 2] + 16777216 * b[at + 3]
    if (at > count) exit 1
    print at
  }')
answer_bytes=$((4 + requests * 20)) # the start confirmation, then an answer record each

# Starts a daemon on ROOT and has it answer the first requests of the stream.
start_daemon() {
  local root=$1 k=${#pids[@]} in out got
  mkfifo "$fifos/in$k" "$fifos/out$k"
  VETTERD_ROOT=$root "$bin"/vetterd "$root/etc/vetterd.conf" <"$fifos/in$k" >"$fifos/out$k" &
  pids+=($!)
  exec {in}>"$fifos/in$k" {out}<"$fifos/out$k"
  to+=("$in") from+=("$out")
  head -c "$request_bytes" "$stream" >&"$in"
  got=$(head -c "$answer_bytes" <&"$out" | wc -c)
  if [ "$got" -ne "$answer_bytes" ]; then
    echo "vetterd on $root answered $got of $answer_bytes bytes" >&2
    exit 1
  fi
}

# Kilobytes of the fields Pss, Pss_Anon, Pss_File and Pss_Shmem, summed over the PIDS.
pss_kb() {
  local pid
  for pid in "$@"; do cat "/proc/$pid/smaps_rollup"; done |
    awk '$1 ~ /^Pss(_Anon|_File|_Shmem)?:$/ {kb[$1] += $2}
      END {print kb["Pss:"], kb["Pss_Anon:"], kb["Pss_File:"], kb["Pss_Shmem:"]}'
}

for size in small big; do
  for mode in heap mapped; do
    start_daemon "$big/root-$size-$mode"
    read -r one _ < <(pss_kb "${pids[0]}")
    while [ ${#pids[@]} -lt "$daemons" ]; do start_daemon "$big/root-$size-$mode"; done
    read -r all anon file shmem < <(pss_kb "${pids[@]}")
    awk -v p="${size}_${mode}_" -v one="$one" -v all="$all" -v anon="$anon" -v file="$file" \
      -v shmem="$shmem" 'BEGIN {
        printf "%sone_pss_mb %.1f\n%sall_pss_mb %.1f\n%sratio %.2f\n", p, one / 1024, p, all / 1024, p, all / one
        printf "%sall_anon_mb %.1f\n%sall_file_mb %.1f\n%sall_shmem_mb %.1f\n", p, anon / 1024, p, file / 1024, p, shmem / 1024
      }'
    stop_daemons
  done
done
echo "daemons $daemons"
