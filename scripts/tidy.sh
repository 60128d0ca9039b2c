#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every source file and header of the tree,
# from the compile commands of the clang build (the tsan preset, configured first when missing):
# clang knows every flag there, and its -Wthread-safety checks the lock annotations of the files
# that build does not compile too. Fails when any check or compiler warning reports, or when a lock
# is not a locking::Mutex. CI runs it over the whole tree: about 40 seconds on 15 cores (six
# minutes of processor time).
# Usage: scripts/tidy.sh [--jobs N] [FILE_REGEX...]
#   N files at a time (default: one per processor); FILE_REGEX limits the run to the files it
#   matches.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
files=()
while (($#)); do
  case "$1" in
    --jobs) jobs="$2"; shift 2 ;;
    *) files+=("$1"); shift ;;
  esac
done
((${#files[@]})) || files=("^$root/(cmd|internal|models|tests|bench)/")
[[ -f build-tsan/compile_commands.json ]] || cmake --preset tsan >/dev/null
# Every lock is a locking::Mutex, the one the thread-safety analysis knows; the std types it wraps
# appear in internal/locking alone.
std_locks='std::(mutex|shared_mutex|recursive_mutex|timed_mutex|condition_variable(_any)?'
std_locks+='|lock_guard|unique_lock|scoped_lock|shared_lock)\b'
if grep -rnE --include='*.h' --include='*.cpp' "$std_locks" cmd internal models tests bench fuzz |
    grep -v '^internal/locking/'; then
  echo "tidy: the locks above want locking::Mutex, MutexLock and CondVar" >&2
  exit 1
fi
# -Werror as in CI, also where the build was configured without it: clang-tidy shows compiler
# warnings only as errors.
run-clang-tidy -p build-tsan -j "$jobs" -quiet -extra-arg=-Werror \
  -header-filter="^$root/(cmd|internal|models|tests|bench)/" "${files[@]}"
