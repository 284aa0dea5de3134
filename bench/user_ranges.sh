#!/usr/bin/env bash
# vetterd's start-up and memory against the size of its user file: for each
# N, a user file of N address ranges (disjoint blocks of 256 addresses, over
# four groups and the example's policies), and one case of POLICIES distinct
# policies, each the policy of one group and that group of one range. Each
# case starts vetterd through ur_feed with the example configuration and the
# example control list, sends requests from clients spread over the ranges,
# then runs again with a SIGHUP every 100 ms while requests flow, long
# enough for reloads to finish: its peak is what a reload holds beside the
# engine that serves. Figures, one "name value" line each, prefixed with the
# case (ranges_N_, policies_P_):
#   ranges, policies    what the user file and the engine configuration hold
#   startup_s           vetterd's start to its confirmation
#   rss_mb              resident just after the confirmation
#   reload_peak_rss_mb  the highest resident size during the reloads
#   lost                requests not answered in either run (0 expected)
# The work folder (/tmp/vetter-user-ranges, or $VETTER_USER_RANGES_WORK) is
# made anew every run.
#
#   bench/user_ranges.sh [N...]   (default 10000 50000 100000; POLICIES, default
#                                  10000, 0 to leave that case out)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${VETTER_BUILD:-build}/bin
[ -x $bin/vetterd ] && [ -x $bin/ur_feed ] && [ -x $bin/vetter ] || {
  echo "build first: cmake -S . -B build -G Ninja && ninja -C build (or set VETTER_BUILD)" >&2
  exit 1
}
sizes=("$@")
((${#sizes[@]})) || sizes=(10000 50000 100000)
policies=${POLICIES:-10000}
work=${VETTER_USER_RANGES_WORK:-/tmp/vetter-user-ranges}
rm -rf "$work"
mkdir -p "$work"
here=$(pwd)

# The requests: 20,000 records from clients spread over the N blocks, each
# for one of three URLs.
make_stream() {  # N OUT
  python3 - "$1" "$2" <<'EOF'
import struct, sys
n, out = int(sys.argv[1]), sys.argv[2]
urls = [b"http://www.example.com/index.html", b"http://casino.example/play", b"http://news.example/"]
with open(out, "wb") as f:
    for i in range(20000):
        client = struct.pack("!I", (10 << 24) + (i * 7919) % n * 256 + i % 256)
        url = urls[i % len(urls)] + b"\0"
        f.write(struct.pack("<iI", 20 + len(url) + 1, i + 1) + client +
                struct.pack("<ii", len(url), 1) + url + b"\0")
EOF
}

# A case's root: the example's, with the user file USERS and POLICY_BLOCKS
# appended to its engine configuration.
make_root() {  # ROOT USERS POLICY_BLOCKS
  cat examples/obrix.config "$3" > "$1.config"
  scripts/example_root --list $bin/vetter "$1" "$1.config" >/dev/null
  cp "$2" "$1/etc/obrix/users.txt"
}

# The block of range I: 10.0.0.0 + 256 I, 256 addresses.
ranges() {  # N GROUP_OF_RANGE_AWK
  awk -v n="$1" "BEGIN { for (i = 0; i < n; ++i) { a = 10 * 16777216 + i * 256;
    printf \"ipaddr %d.%d.%d.0-%d.%d.%d.255 %s\\n\",
      int(a / 16777216), int(a / 65536) % 256, int(a / 256) % 256,
      int(a / 16777216), int(a / 65536) % 256, int(a / 256) % 256, $2 } }"
}

figures() {  # FEED_OUTPUT NAME...: the values of those figures
  local out=$1
  shift
  for name in "$@"; do awk -v n="$name" '$1 == n {print $2}' <<< "$out"; done
}

run_case() {  # TAG RANGES POLICIES ROOT
  local tag=$1 n=$2 p=$3 root=$4 first second startup rss rate records
  make_stream "$n" "$work/$tag.ur_req"
  first=$($bin/ur_feed --root "$root" --records 20000 --idle-timeout 600 \
    "$root/etc/vetterd.conf" "$work/$tag.ur_req")
  read -r startup rss < <(figures "$first" startup_s start_rss_mb | paste -sd' ')
  # As many requests as flow for three start-ups and a second more at the
  # first run's rate, so that the reloads the SIGHUPs start can finish.
  rate=$(awk -v s="$(figures "$first" seconds)" -v u="$startup" 'BEGIN{print 20000 / (s - u)}')
  records=$(awk -v r="$rate" -v u="$startup" 'BEGIN{n = int(r * (3 * u + 1)); print n < 20000 ? 20000 : n}')
  second=$($bin/ur_feed --root "$root" --records "$records" --hup-every 100 --idle-timeout 600 \
    "$root/etc/vetterd.conf" "$work/$tag.ur_req")
  echo "${tag}_ranges $n"
  echo "${tag}_policies $p"
  echo "${tag}_startup_s $startup"
  echo "${tag}_rss_mb $rss"
  echo "${tag}_reload_peak_rss_mb $(figures "$second" peak_rss_mb)"
  echo "${tag}_reloads $(figures "$second" reloads)"
  echo "${tag}_lost $(($(figures "$first" lost) + $(figures "$second" lost)))"
}

# The example's groups name its policies default, staff and guest.
for n in "${sizes[@]}"; do
  printf 'group staff staff\ngroup guests guest\ngroup students default\ngroup others default\n' \
    > "$work/users-$n.txt"
  ranges "$n" '(i % 4 == 0 ? "staff" : i % 4 == 1 ? "guests" : i % 4 == 2 ? "students" : "others")' \
    >> "$work/users-$n.txt"
  : > "$work/none.policies"
  make_root "$work/root-ranges-$n" "$work/users-$n.txt" "$work/none.policies"
  run_case "ranges_$n" "$n" 3 "$work/root-ranges-$n"
  rm -rf "$work/root-ranges-$n"
done

# POLICIES policies, each a group's, each group a range's.
((policies > 0)) || exit 0
awk -v p="$policies" 'BEGIN { split("sx,nd,dr,hs,ex,gb,sp,gm,et", c, ",");
  for (i = 0; i < p; ++i) printf "start_policy\nName p%d\nDeny %s \"%d-23\" \"SUN-SAT\"\nend_Policy\n", i, c[i % 9 + 1], i % 24 }' \
  > "$work/many.policies"
awk -v p="$policies" 'BEGIN { for (i = 0; i < p; ++i) printf "group g%d p%d\n", i, i }' \
  > "$work/users-policies.txt"
ranges "$policies" '"g" i' >> "$work/users-policies.txt"
make_root "$work/root-policies" "$work/users-policies.txt" "$work/many.policies"
run_case "policies_$policies" "$policies" "$((policies + 3))" "$work/root-policies"
