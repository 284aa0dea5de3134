#!/usr/bin/env bash
# The Debian package, as `cpack -G DEB` makes it from a built tree: what it
# holds, its control fields, and its programs run from a throw-away root
# (dpkg -x) over the configuration it installs, giving the demo's verdicts.
#
# usage: package_test.sh CPACK BUILD_DIR
# Exit status 77 (skipped) where dpkg-deb or dpkg-shlibdeps is missing.
set -euo pipefail

cpack=$1
build=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)

for tool in dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (apt-get install dpkg-dev)"
    exit 77
  fi
done

work=$build/package-test
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A directory of its own, so that a package made by hand in the tree is left alone.
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
debs=("$work"/out/vetterd_*.deb)
if [ "${#debs[@]}" != 1 ] || [ ! -f "${debs[0]}" ]; then
  ls "$work/out"
  echo "FAIL: expected one vetterd_*.deb"
  exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"

# ---- contents ----
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6}' | sort >"$work/files"
conffiles=$source_dir/packaging/debian/conffiles
for path in /usr/bin/vetterd /usr/bin/vetter /usr/bin/vetter-squid /usr/bin/vetter-client \
            /usr/share/man/man8/vetterd.8 /usr/share/man/man1/vetter.1 \
            /usr/share/man/man8/vetter-squid.8 /usr/share/man/man1/vetter-client.1 \
            /usr/share/doc/vetterd/README.Debian \
            /usr/share/doc/vetterd/examples/squid/acl.conf \
            /usr/share/doc/vetterd/examples/squid/ERR_VETTER_BLOCKED \
            /usr/share/doc/vetterd/examples/squid/ERR_VETTER_COACH \
            $(cat "$conffiles"); do
  grep -qxF "$path" "$work/files" || fail "the package lacks $path"
done
# Nothing else: no tests, benchmarks, libraries or headers, and nothing that
# would enable the filter in Squid on its own.
while read -r path; do
  case $path in
    /usr/bin/vetterd | /usr/bin/vetter | /usr/bin/vetter-squid | /usr/bin/vetter-client) ;;
    /usr/share/man/man[18]/*.[18] | /usr/share/doc/vetterd/*) ;;
    /etc/* | /opt/*) grep -qxF "$path" "$conffiles" || fail "$path is not a conffile" ;;
    *) fail "the package should not hold $path" ;;
  esac
done <"$work/files"

dpkg-deb -e "$deb" "$work/control"
cmp -s "$conffiles" "$work/control/conffiles" || fail "the package's conffiles differ from $conffiles"
[ -x "$work/control/postinst" ] || fail "no executable postinst"

# ---- control fields ----
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vetterd ] || fail "Package: $(field Package)"
[ "$(field Recommends)" = "squid-openssl | squid" ] || fail "Recommends: $(field Recommends)"
[ -n "$(field Section)" ] && [ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] ||
  fail "Section, Maintainer or Description is empty"
depends=$(field Depends)
echo "Depends: $depends"
[[ $depends == *libc6* && $depends == *libssl* ]] || fail "Depends was not computed: '$depends'"
if grep -Eq -- '-dev\b|gtest|gmock|benchmark' <<<"$depends"; then
  fail "Depends names a build-only package: $depends"
fi

# ---- the installed programs over the installed configuration ----
root=$work/root
dpkg -x "$deb" "$root"
daemon_conf=$root/etc/vetterd.conf
engine_conf=$root/opt/pelu/obrix/obrix.config
grep -q '^url_obrixconfig "/opt/pelu/obrix/obrix.config"' "$daemon_conf" ||
  fail "vetterd.conf does not name the engine configuration at its fixed path"
# Every file the engine configuration names is in the package, where it says.
while read -r key path; do
  path=${path//\"/}
  [ -f "$root$path" ] || fail "obrix.config's $key $path is not in the package"
done < <(grep -E '^(controlfile|sitefile|searchfile|userfile) ' "$engine_conf")

# The daemon takes its fixed paths below VETTERD_ROOT; the files the
# configuration names are absolute, so they are pointed into the root here.
sed -i "s#\"/#\"$root/#" "$daemon_conf" "$engine_conf"
mkdir -p "$root/var/log" "$root/var/run"
export VETTERD_ROOT=$root

# The demo's requests and verdicts (examples/urls.txt), less the staff
# gambling request, whose verdict depends on the hour.
cases=(
  # URL                                            client        referrer                 verdict
  "http://news.example.org/world/today.html        172.16.0.5    -                        allow"
  "http://casino.example.net/poker/                172.16.0.5    http://news.example.org/ deny"
  "http://sports.example.com/results               172.16.0.5    http://news.example.org/ coach"
  "http://movies.example.org/trailer               172.16.0.5    -                        delay"
  "http://downloads.example.org/setup.exe          172.16.0.5    -                        deny"
  "http://www.search.example/find?q=online+casino  172.16.0.5    -                        deny"
  "http://blocked.example.org/                     172.16.0.5    -                        deny"
  "http://intranet.example.com/                    172.16.0.5    -                        allow"
  "http://adult.example.com/                       10.1.2.3      -                        deny"
  "http://news.example.org/                        192.168.7.20  -                        deny"
  "http://news.example.org/                        192.168.99.4  -                        deny-all"
)
expected=() input=()
for row in "${cases[@]}"; do
  read -r url client referrer verdict <<<"$row"
  expected+=("$verdict")
  if [ "$referrer" = - ]; then input+=("$url $client"); else input+=("$url $client $referrer"); fi
  args=(--config "$engine_conf" --client "$client")
  [ "$referrer" = - ] || args+=(--referrer "$referrer")
  got=$(cd "$root" && "$root/usr/bin/vetter" check "${args[@]}" "$url" | awk '$1 == "verdict" {print $3}')
  [ "$got" = "$verdict" ] || fail "vetter check $url (client $client): '$got', expected $verdict"
done

# The installed vetterd, started by the installed vetter-client beside it, as
# the demo runs it.
if ! (cd "$root" && printf '%s\n' "${input[@]}" |
      "$root/usr/bin/vetter-client" --format tsv "$daemon_conf") >"$work/answers" 2>"$work/client.err"; then
  cat "$work/client.err"
  fail "vetter-client over the installed configuration"
fi
mapfile -t got < <(tail -n +2 "$work/answers" | cut -f 2)
for i in "${!cases[@]}"; do
  [ "${got[$i]:-}" = "${expected[$i]}" ] ||
    fail "vetterd on '${input[$i]}': '${got[$i]:-}', expected ${expected[$i]}"
done

# The packaged nightly update script, as installed, finds the packaged vetter
# on PATH and installs a list built from a file:// archive over the shipped
# one (no daemon runs: none to reload is no failure).
update=$root/usr/share/doc/vetterd/examples/update/vetter-list-update
if [ ! -x "$update" ]; then
  fail "the package's update script is not executable"
elif command -v curl >/dev/null || command -v wget >/dev/null; then
  mkdir -p "$work/pack/blacklists/gambling"
  for i in $(seq 1 20); do echo "site$i.example"; done >"$work/pack/blacklists/gambling/domains"
  tar -czf "$work/pack.tar.gz" -C "$work/pack" blacklists
  list=$root/etc/obrix/control.list
  shipped=$(md5sum <"$list")
  if ! PATH=$root/usr/bin:/usr/bin:/bin URL=file://$work/pack.tar.gz MAP=gambling=gb \
      LIST=$list CONFIG=$daemon_conf WORK=$work "$update" >"$work/update.log" 2>&1; then
    cat "$work/update.log"
    fail "the packaged update script"
  fi
  [ "$(md5sum <"$list.prev")" = "$shipped" ] && [ "$(md5sum <"$list")" != "$shipped" ] ||
    fail "the packaged update script did not install the new list"
fi

if ((failures)); then
  echo "$failures failure(s); the package and its root are in $work"
  exit 1
fi
rm -rf "$work"
echo "package ok"
