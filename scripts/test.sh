#!/usr/bin/env bash
# Builds everything and runs every test: the unit and black-box suites, the same suites under
# AddressSanitizer and UndefinedBehaviorSanitizer, a short run of every fuzz target, clang-tidy
# over the tree, the concurrency-heavy suites under ThreadSanitizer, the Debian package's contents
# and unit, and the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --browser

# The README's Building list is the one this script installs.
readme_packages=$(sed -n '/^sudo apt-get install --no-install-recommends/,/^```/p' README.md |
  tr -s ' \\' '\n' | grep -vxE 'sudo|apt-get|install|--no-install-recommends|```|' | sort)
if [[ $readme_packages != "$(scripts/install-deps.sh --list | sort)" ]]; then
  echo "the README's Building list and scripts/install-deps.sh differ:" >&2
  diff <(echo "$readme_packages") <(scripts/install-deps.sh --list | sort) >&2
  exit 1
fi

cmake --preset default >/dev/null
cmake --build --preset default
# Every test keeps its name from run to run, so that a failure can be run again by name: a
# parameterised suite names its cases instead of numbering them.
if ctest --preset default -N | grep -E '^ *Test +#[0-9]+: .*/[0-9]+$'; then
  echo "the tests above are numbered: give their suite a name generator" >&2
  exit 1
fi
ctest --preset default

cmake --preset sanitize >/dev/null
cmake --build --preset sanitize
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset sanitize

# Every fuzz target briefly over its committed seeds.
scripts/fuzz.sh --ci

# clang-tidy from the clang build's compile commands, before that build: it needs none of its
# output. Then the concurrency-heavy suites under ThreadSanitizer. A race ends the program that ran
# into it (a server the black-box tests started included) and leaves its report in
# build-tsan/tsan-reports.
cmake --preset tsan >/dev/null
scripts/tidy.sh
cmake --build --preset tsan
rm -f build-tsan/tsan-reports/*
tsan_status=0
ctest --preset tsan && ctest --preset tsan-load || tsan_status=$?
if compgen -G "build-tsan/tsan-reports/*" >/dev/null; then
  cat build-tsan/tsan-reports/*
  tsan_status=1
fi
((tsan_status == 0))

scripts/package-check.sh

scripts/e2e.sh
