#!/usr/bin/env bash
# Builds everything and runs every test: the unit and black-box suites, the same suites under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --browser

cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default

cmake --preset sanitize >/dev/null
cmake --build --preset sanitize
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset sanitize

scripts/e2e.sh
