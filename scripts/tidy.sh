#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every source file and header of the tree,
# from the compile commands of the default build (configured first when missing). Fails when
# any check reports. It takes minutes (about ten of processor time), so CI does not run it.
# Usage: scripts/tidy.sh [--jobs N] [FILE_REGEX...]
#   N files at a time (default 4); FILE_REGEX limits the run to the files it matches.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=4
files=()
while (($#)); do
  case "$1" in
    --jobs) jobs="$2"; shift 2 ;;
    *) files+=("$1"); shift ;;
  esac
done
((${#files[@]})) || files=("^$root/(cmd|internal|models|tests|bench)/")
[[ -f build/compile_commands.json ]] || cmake --preset default >/dev/null
run-clang-tidy -p build -j "$jobs" -quiet -header-filter="^$root/(cmd|internal|models|tests|bench)/" \
  "${files[@]}"
