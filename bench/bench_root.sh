# Sourced by the daemon benchmarks: lays out the example configuration in a
# temporary root ($root, removed on exit) with a generated control list of
# 1,000,000 listed URLs over eight categories, and writes $root/requests.txt:
# every 100th listed URL and as many unlisted ones, one "URL CLIENT" a line,
# from a client of the students range. The programs are taken from
# $VETTER_BUILD/bin (default build/bin), named $bin.
bin=${VETTER_BUILD:-build}/bin
[ -x $bin/vetterd ] && [ -x $bin/vetter ] || {
  echo "build first: cmake -S . -B build -G Ninja && ninja -C build (or set VETTER_BUILD)" >&2
  exit 1
}

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
scripts/example_root "$root"
bench/generate_list 1000000 > "$root/list.txt"
$bin/vetter list build -o "$root/etc/obrix/control.list" "$root/list.txt" 2>/dev/null
awk 'NR%100==1{print "http://" $1 " 172.16.0.5"; print "http://unlisted" NR ".example.com/x 172.16.0.5"}' \
  "$root/list.txt" > "$root/requests.txt"
