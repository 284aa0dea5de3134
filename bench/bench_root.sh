# Sourced by the daemon benchmarks: lays out the example configuration in a
# temporary root ($root, removed on exit) with a generated control list of
# 1,000,000 listed URLs over eight categories, and writes $root/requests.txt:
# every 100th listed URL and as many unlisted ones, one "URL CLIENT" a line,
# from a client of the students range.
bin=build/bin
[ -x $bin/vetterd ] && [ -x $bin/vetter ] || {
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

awk 'BEGIN{split("sx gb dr gm sp nw et u1",c," ");
  for(i=0;i<1000000;i++){k=i%3;
    if(k==0)u="host" i ".example" i%97 ".com"; else if(k==1)u="www.site" i ".example.org/dir" i%13 "/";
    else u="site" i ".example.net/a/b/page" i ".html";
    print u, c[i%8+1]}}' > "$root/list.txt"
$bin/vetter list build -o "$root/etc/obrix/control.list" "$root/list.txt" 2>/dev/null
awk 'NR%100==1{print "http://" $1 " 172.16.0.5"; print "http://unlisted" NR ".example.com/x 172.16.0.5"}' \
  "$root/list.txt" > "$root/requests.txt"
