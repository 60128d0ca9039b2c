#!/usr/bin/env bash
# Builds the Debian package and checks it: the three programs, the front-end, the systemd unit and
# the settings file (mode 0600, kept across upgrades) are in it and nothing lands on the PATH;
# lintian finds nothing, at its pedantic and informational levels too, but the tags its override
# file gives a reason for; the packaged server refuses the shipped placeholders; the unit passes
# systemd-analyze verify and its exposure stays low. In a shallow clone, whose package cpack
# refuses, it checks that refusal and then a package with a stand-in version.
# Usage: scripts/package-check.sh   (leaves the package in build-package/; installs lintian when
# it is missing)
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "package-check: $*" >&2
  exit 1
}

scripts/install-deps.sh --package
version_setting=-UDEB_VERSION
if [[ $(git rev-parse --is-shallow-repository 2>/dev/null) == true ]]; then
  cmake --preset package -UDEB_VERSION >/dev/null
  refusal=$(cpack --preset package 2>&1) && fail "cpack made a package of a shallow clone"
  grep -q 'no package: the tree is a shallow clone' <<<"$refusal" ||
    fail "unexpected refusal: $refusal"
  version_setting=-DDEB_VERSION=0.1.0~shallow.check
fi
cmake --preset package "$version_setting" >/dev/null
cmake --build --preset package
rm -f build-package/salesdesk_*.deb
cpack --preset package >/dev/null
deb=$(echo build-package/salesdesk_*.deb)
[[ -f $deb ]] || fail "cpack made no package"

listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
for entry in '-rwxr-xr-x root/root ./usr/lib/salesdesk/server' \
  '-rwxr-xr-x root/root ./usr/lib/salesdesk/server-login' \
  '-rwxr-xr-x root/root ./usr/lib/salesdesk/server-basic' \
  '-rw-r--r-- root/root ./usr/share/salesdesk/frontend/index.html' \
  '-rw-r--r-- root/root ./usr/lib/systemd/system/salesdesk.service' \
  '-rw------- root/root ./etc/salesdesk/salesdesk.env'; do
  grep -qxF -- "$entry" <<<"$listing" || fail "no '$entry' in $deb"
done
grep -q ' \./usr/s\?bin/' <<<"$listing" && fail "$deb puts programs on the PATH"
[[ $(dpkg-deb -f "$deb" Depends) == *libboost-json* ]] || fail "Depends lacks the runtime libraries"
[[ $(dpkg-deb -I "$deb" conffiles) == /etc/salesdesk/salesdesk.env ]] ||
  fail "the settings file is not a conffile"

# lintian says as much when it runs as root; the tags themselves go to standard output.
lintian_report=$(lintian -I --pedantic --fail-on error,warning,info,pedantic "$deb" 2>/dev/null) ||
  fail "lintian: ${lintian_report:-failed}"

root=$(mktemp -d "${TMPDIR:-/tmp}/package-check.XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

# The shipped settings start nothing until their placeholders are replaced.
mkdir "$root/work"
settings=()
while IFS= read -r line; do settings+=("$line"); done < <(grep -E '^[A-Z_]+=' "$root/etc/salesdesk/salesdesk.env")
if output=$(cd "$root/work" && env -i "${settings[@]}" "$root/usr/lib/salesdesk/server" 2>&1); then
  fail "the server started with the shipped placeholders"
fi
grep -q 'AUTH_USERNAME still holds a placeholder' <<<"$output" ||
  fail "unexpected refusal: $output"

# The unit as shipped, its program paths pointed into the unpacked package.
unit=$root/salesdesk.service
sed "s# /usr/# $root/usr/#g; s#=/usr/#=$root/usr/#g" "$root/usr/lib/systemd/system/salesdesk.service" >"$unit"
# verify only warns about a setting it cannot parse: any word from it fails the check.
verdict=$(systemd-analyze verify "$unit" 2>&1) && [[ -z $verdict ]] ||
  fail "systemd-analyze verify: ${verdict:-failed}"
systemd-analyze security --offline=true --threshold=20 "$unit" >/dev/null ||
  fail "the unit's exposure rose above 2.0: systemd-analyze security --offline=true $unit"
echo "package-check: $deb passed"
