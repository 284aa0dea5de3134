#!/usr/bin/env bash
# A control list of ENTRIES entries beside the 406,056 of the eight blocked
# categories: the same category folders plus a folder of generated entries
# (bench/generate_list) that no request of the stream matches, so every
# verdict stays the same and only the list's size changes. For each list,
# read into memory (heap) and mapped from disk: vetterd's start-up through
# its confirmation (which includes the list's load), its resident memory
# then, and the mix50 stream's URLs per second through ur_feed. Also how
# long the big list takes to generate and to build, and its size. The big
# list is kept in the work folder for the next run.
#
# With REPS rounds the four runs are interleaved REPS times and each figure
# is the median of its rounds; the slowdowns are the small list's URLs per
# second over the big one's, read into memory and mapped, while answering
# (from the start confirmation on: start-up is a figure of its own), and
# again with start-up counted. REPS 0 only lays
# out the lists and the four roots (WORK/big-ENTRIES/root-{small,big}-{heap,mapped}),
# for the benchmarks that start daemons on them.
#
#   bench/big_list.sh [ENTRIES] [REPS]   (defaults 10000000 and 1)
set -euo pipefail
cd "$(dirname "$0")/.."
entries=${1:-10000000}
reps=${2:-1}
. bench/bench_work.sh
. bench/figures.sh
small=$work/vetterd/control.list
big=$work/big-$entries
# A list's entries less its date entry and ID line.
url_entries() { "$bin"/vetter list info "$1" | awk '$1 == "entries" {print $2 - 2}'; }
elapsed() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.2f\n", b - a}'; }

if [ ! -s "$big/control.list" ]; then
  rm -rf "$big"
  mkdir -p "$big/generated/generated"
  t0=$EPOCHREALTIME
  bench/generate_list $((entries - $(url_entries "$small"))) |
    awk -v d="$big/generated/generated/domains" -v u="$big/generated/generated/urls" \
      '{ if (index($1, "/")) print $1 > u; else print $1 > d }'
  echo "generate_s $(elapsed "$t0")"
  t0=$EPOCHREALTIME
  map="$(cat "$work/vetterd/map"),generated=u3"
  "$bin"/vetter list build -o "$big/control.list" --dir --map "$map" \
    "$work/vetterd/blocked" "$big/generated" 2>&1 >/dev/null | tail -n 2 >&2
  echo "build_s $(elapsed "$t0")"
  rm -rf "$big/generated"
fi
echo "small_url_entries $(url_entries "$small")"
echo "big_url_entries $(url_entries "$big/control.list")"
echo "big_file_mb $(du -m "$big/control.list" | cut -f1)"

# Four roots: each list, read into memory or mapped from disk.
for size in small big; do
  list=$small
  [ $size = big ] && list=$big/control.list
  sed "s#^controlfile .*#controlfile \"$list\"#" "$work/vetterd/obrix.config" \
    > "$big/$size-heap.config"
  grep -v '^control_list_access' "$big/$size-heap.config" > "$big/$size-mapped.config"
  for mode in heap mapped; do
    scripts/example_root "$big/root-$size-$mode" "$big/$size-$mode.config"
  done
done

[ "$reps" -eq 0 ] && exit 0

for ((round = 1; round <= reps; round++)); do
  for run in small-heap big-heap small-mapped big-mapped; do
    root=$big/root-$run
    "$bin"/ur_feed --root "$root" "$root/etc/vetterd.conf" "$work/streams/mix50.ur_req" |
      grep -E '^(lost|duplicated|urls_per_s|answering_urls_per_s|startup_s|start_rss|peak_rss_mb)' |
      sed "s/^/${run/-/_}_/"
  done
done | medians | awk '{print} $1 ~ /_urls_per_s$/ {rate[$1] = $2}
  END {
    printf "slowdown_heap %.3f\n", rate["small_heap_answering_urls_per_s"] / rate["big_heap_answering_urls_per_s"]
    printf "slowdown_mapped %.3f\n", rate["small_mapped_answering_urls_per_s"] / rate["big_mapped_answering_urls_per_s"]
    printf "slowdown_heap_startup_counted %.3f\n", rate["small_heap_urls_per_s"] / rate["big_heap_urls_per_s"]
    printf "slowdown_mapped_startup_counted %.3f\n", rate["small_mapped_urls_per_s"] / rate["big_mapped_urls_per_s"]
  }'
