#!/usr/bin/env bash
# Installs the Debian packages this tree needs, only those that are missing.
# Usage: scripts/install-deps.sh [--browser] [--bench] [--package] [--list]
#   --browser adds Chromium and Node.js for the UI tests (and ip, which gives them a network of
#   their own); --bench adds wrk and nginx for bench/http_bench.sh; --package adds lintian for
#   scripts/package-check.sh. --list prints the packages, one a line, and installs nothing (the
#   README's Building list is checked against it).
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libzip-dev zlib1g-dev libexpat1-dev libuchardet-dev libicu-dev
  libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-jwt curl ca-certificates
  clang libclang-rt-14-dev clang-tidy clang-format file systemd)
list_only=false
for option in "$@"; do
  case "$option" in
    --browser)
      packages+=(chromium nodejs fonts-wqy-microhei iproute2)
      # Some machines carry a Node.js build that bundles npm; Debian's npm would clash with it.
      command -v npm >/dev/null || packages+=(npm) ;;
    --bench) packages+=(wrk nginx) ;;
    --package) packages+=(lintian) ;;
    --list) list_only=true ;;
    *) echo "unknown option $option" >&2; exit 2 ;;
  esac
done
if $list_only; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
