#!/usr/bin/env bash
# The Debian package, as `cpack -G DEB` makes it from a built tree: what it
# holds, its control fields, what lintian says of it, and the package
# installed by dpkg into a throw-away root (dpkg --root, its maintainer
# scripts run outside a chroot with DPKG_ROOT set): an upgrade from 0.1.0's
# layout, its programs over the configuration it installs giving the demo's
# verdicts, then removal and purge.
#
# usage: package_test.sh CPACK BUILD_DIR
# Exit status 77 (skipped) where dpkg-deb, dpkg-shlibdeps or lintian is missing.
set -euo pipefail

cpack=$1
build=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)

for tool in dpkg-deb dpkg-shlibdeps lintian; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (apt-get install dpkg-dev lintian)"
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
            /usr/share/man/man8/vetterd.8.gz /usr/share/man/man1/vetter.1.gz \
            /usr/share/man/man8/vetter-squid.8.gz /usr/share/man/man1/vetter-client.1.gz \
            /usr/share/doc/vetterd/README.Debian /usr/share/doc/vetterd/copyright \
            /usr/share/doc/vetterd/changelog.gz \
            /usr/share/doc/vetterd/examples/squid/acl.conf \
            /usr/share/doc/vetterd/examples/squid/ERR_VETTER_COACH \
            /usr/share/squid/errors/templates/ERR_VETTER_BLOCKED \
            /usr/share/squid/errors/templates/ERR_VETTER_COACH \
            /usr/share/vetterd/control.list \
            $(cat "$conffiles"); do
  grep -qxF "$path" "$work/files" || fail "the package lacks $path"
done
# Nothing else: no tests, benchmarks, libraries or headers, nothing under
# /opt, nothing in /etc that is not a conffile, and nothing that would enable
# the filter in Squid on its own.
while read -r path; do
  case $path in
    /usr/bin/vetterd | /usr/bin/vetter | /usr/bin/vetter-squid | /usr/bin/vetter-client) ;;
    /usr/share/man/man[18]/*.[18].gz | /usr/share/doc/vetterd/*) ;;
    /usr/share/squid/errors/templates/ERR_VETTER_BLOCKED | \
    /usr/share/squid/errors/templates/ERR_VETTER_COACH | /usr/share/vetterd/control.list) ;;
    /usr/share/lintian/overrides/vetterd) ;;
    /etc/*) grep -qxF "$path" "$conffiles" || fail "$path is not a conffile" ;;
    *) fail "the package should not hold $path" ;;
  esac
done <"$work/files"

dpkg-deb -e "$deb" "$work/control"
cmp -s "$conffiles" "$work/control/conffiles" || fail "the package's conffiles differ from $conffiles"
# The live control list is replaced by the administrator: a conffile would
# stop every upgrade that ships a new example at a question.
grep -q 'control\.list' "$conffiles" && fail "the control list is a conffile"
for script in preinst postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
done

# ---- lintian: any error fails; overrides stand in the package with a reason ----
if ! lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  fail "lintian reports errors"
fi
grep -E '^(E|W):' "$work/lintian.log" || true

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

# ---- installed into a throw-away root, over 0.1.0's layout ----
# dpkg --root keeps its database in the root; the maintainer scripts run
# outside a chroot, with DPKG_ROOT naming the root. The libraries the package
# depends on are this machine's, so dependencies are not asked for.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log" "$root/var/run"
: >"$root/var/lib/dpkg/status"
install_deb() {
  dpkg --root="$root" --force-script-chrootless --force-depends --force-confdef \
    --force-confold "$@" >>"$work/dpkg.log" 2>&1
}
# What 0.1.0 installed: the engine and host configuration at their fixed
# paths under /opt and the control list, all conffiles. The administrator
# edited the engine configuration and installed a list of their own.
old=$work/old
mkdir -p "$old/DEBIAN" "$old/opt/pelu/obrix" "$old/opt/pelu/dorna/etc" "$old/etc/obrix"
printf '%s\n' /opt/pelu/obrix/obrix.config /opt/pelu/dorna/etc/dorna.conf \
  /etc/obrix/control.list >"$old/DEBIAN/conffiles"
printf 'Package: vetterd\nVersion: 0.1.0\nArchitecture: all\nMaintainer: t <t@example.org>\nDescription: 0.1.0\n' \
  >"$old/DEBIAN/control"
echo "# 0.1.0's" >"$old/opt/pelu/dorna/etc/dorna.conf"
echo "# 0.1.0's" >"$old/opt/pelu/obrix/obrix.config"
echo "0.1.0's list" >"$old/etc/obrix/control.list"
dpkg-deb --root-owner-group -b "$old" "$work/old.deb" >/dev/null
install_deb -i "$work/old.deb" || fail "installing 0.1.0's layout"
echo "# edited" >>"$root/opt/pelu/obrix/obrix.config"
echo "the administrator's list" >"$root/etc/obrix/control.list"

if ! install_deb -i "$deb"; then
  cat "$work/dpkg.log"
  fail "dpkg -i over 0.1.0"
fi
grep -q '^# edited' "$root/etc/obrix/obrix.config" ||
  fail "the edited engine configuration did not move to /etc/obrix/obrix.config"
[ "$(cat "$root/etc/obrix/control.list")" = "the administrator's list" ] ||
  fail "the upgrade replaced the administrator's control list"
# The new engine configuration, as a fresh installation has it, for the rest.
cp "$root/etc/obrix/obrix.config.dpkg-new" "$root/etc/obrix/obrix.config" 2>/dev/null ||
  fail "the upgrade kept no copy of the new engine configuration"
cp "$root/usr/share/vetterd/control.list" "$root/etc/obrix/control.list"

# The fixed paths are links that hold in this root, and the trace log's
# folder is made.
for fixed in /opt/pelu/obrix/obrix.config:/etc/obrix/obrix.config \
             /opt/pelu/dorna/etc/dorna.conf:/etc/pelu/dorna.conf; do
  link=$root${fixed%%:*} target=$root${fixed#*:}
  [ -L "$link" ] && [ "$(readlink -f "$link")" = "$(readlink -f "$target")" ] ||
    fail "${fixed%%:*} is not a link to ${fixed#*:}"
done
[ -d "$root/var/log/vetterd" ] || fail "postinst made no /var/log/vetterd"

# ---- the installed programs over the installed configuration ----
daemon_conf=$root/etc/vetterd.conf
engine_conf=$root/etc/obrix/obrix.config
grep -q '^url_obrixconfig "/opt/pelu/obrix/obrix.config"' "$daemon_conf" ||
  fail "vetterd.conf does not name the engine configuration at its fixed path"
# Every file the engine configuration names is installed, where it says.
while read -r key path; do
  path=${path//\"/}
  [ -f "$root$path" ] || fail "obrix.config's $key $path is not installed"
done < <(grep -E '^(controlfile|sitefile|searchfile|userfile) ' "$engine_conf")

# The daemon takes its fixed paths below VETTERD_ROOT; the files the
# configuration names are absolute, so they are pointed into the root here
# (through the files in /etc: sed -i would replace the links with copies).
sed -i "s#\"/#\"$root/#" "$daemon_conf" "$engine_conf"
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

# ---- removal and purge ----
# Removal with Squid still running the helper says so, naming the file; a
# commented-out line is no reason to.
mkdir -p "$root/etc/squid/conf.d"
printf '# external_acl_type vetter /usr/bin/vetter-squid\n' >"$root/etc/squid/squid.conf"
printf 'external_acl_type vetter ttl=60 %%URI %%SRC /usr/bin/vetter-squid\n' \
  >"$root/etc/squid/conf.d/vetterd.conf"
: >"$work/dpkg.log"
install_deb -r vetterd || fail "dpkg -r"
grep -q 'WARNING' "$work/dpkg.log" && grep -q '^ *\/etc\/squid\/conf.d\/vetterd.conf$' "$work/dpkg.log" &&
  ! grep -q '/etc/squid/squid.conf' "$work/dpkg.log" ||
  fail "removal did not name (only) the Squid configuration that runs the helper"
[ -f "$root/etc/obrix/control.list" ] && [ -L "$root/opt/pelu/obrix/obrix.config" ] ||
  fail "removal took the configuration or its links"

# Purge leaves nothing the package made: the conffiles, the links and their
# folders, the control list with the one kept before it, the trace log.
[ -f "$root/etc/obrix/control.list.prev" ] || [ ! -x "$update" ] ||
  fail "no control.list.prev to purge (the update test made one)"
install_deb -P vetterd || fail "dpkg -P"
left=$(cd "$root" && find etc opt var/log -mindepth 1 ! -path 'etc/squid*' 2>/dev/null)
[ -z "$left" ] || fail "purge left: $left"

if ((failures)); then
  echo "$failures failure(s); the package and its root are in $work"
  exit 1
fi
rm -rf "$work"
echo "package ok"
