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
bin=build/bin
[ -x $bin/vetterd ] && [ -x $bin/vetter ] && [ -x $bin/vetter-client ] || {
  echo "build first: cmake -S . -B build -G Ninja && ninja -C build" >&2
  exit 1
}

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/log" "$root/var/run" "$root/etc/obrix" "$root/opt/pelu/dorna/etc" \
         "$root/opt/pelu/obrix"
fill() { sed "s#@ROOT@#$root#g" "$1" > "$2"; }
fill examples/vetterd.conf "$root/etc/vetterd.conf"
fill examples/obrix.config "$root/opt/pelu/obrix/obrix.config"
cp examples/dorna.conf "$root/opt/pelu/dorna/etc/dorna.conf"
cp examples/users.txt examples/sites.txt examples/search.txt "$root/etc/obrix/"

# 1,000,000 listed URLs over eight categories; the requests take every
# 100th of them and as many unlisted ones, from clients of the students range.
awk 'BEGIN{split("sx gb dr gm sp nw et u1",c," ");
  for(i=0;i<1000000;i++){k=i%3;
    if(k==0)u="host" i ".example" i%97 ".com"; else if(k==1)u="www.site" i ".example.org/dir" i%13 "/";
    else u="site" i ".example.net/a/b/page" i ".html";
    print u, c[i%8+1]}}' > "$root/list.txt"
$bin/vetter list build -o "$root/etc/obrix/control.list" "$root/list.txt" 2>/dev/null
awk 'NR%100==1{print "http://" $1 " 172.16.0.5"; print "http://unlisted" NR ".example.com/x 172.16.0.5"}' \
  "$root/list.txt" > "$root/requests.txt"

echo "requests: $(wc -l < "$root/requests.txt") lines x $repeat, window $window" >&2
VETTERD_ROOT=$root $bin/vetter-client --bench --repeat "$repeat" --window "$window" \
  "$root/etc/vetterd.conf" "$root/requests.txt"
