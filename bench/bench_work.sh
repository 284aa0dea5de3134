# shellcheck shell=bash
# Sourced by the benchmarks that run on the side-by-side work folder: makes
# sure it is laid out (bench/side_by_side --prepare: the streams, the control
# list of the eight blocked categories and the vetterd roots, each step done
# once) and names the programs ($bin, from $VETTER_BUILD, default build) and
# the folder ($work, from $VETTER_BENCH_WORK, default /tmp/vetter-bench).
build=${VETTER_BUILD:-build}
bin=$build/bin
work=${VETTER_BENCH_WORK:-/tmp/vetter-bench}
# shellcheck disable=SC2015  # meant: either one missing ends here
[ -x "$bin"/vetterd ] && [ -x "$bin"/ur_feed ] || {
  echo "build first: cmake -S . -B $build -G Ninja && ninja -C $build (or set VETTER_BUILD)" >&2
  exit 1
}
bench/side_by_side --prepare --work "$work" --build "$build" >&2
