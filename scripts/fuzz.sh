#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs them.
# Usage: scripts/fuzz.sh [--time SECONDS] [--jobs N] [--ci | --merge] [TARGET...]
#   Fuzzes each TARGET (default: every one under fuzz/) for SECONDS (default 600), N targets at a
#   time (default 6), each starting from its committed seeds (fuzz/corpus/TARGET) and from what
#   earlier runs found (build-fuzz/corpus/TARGET, where new finds go). An input that crashes a
#   target, leaks, or runs longer than 10 s is written to build-fuzz/crashes/TARGET/, and the
#   script then fails. At the end each target's executions and executions per second are listed.
#   --ci: runs the targets over their committed seeds only and keeps nothing they find (SECONDS
#   defaults to 3).
#   --merge: fuzzes nothing; adds to the committed seeds the inputs of at most 1 KiB from earlier
#   runs that reach code the seeds do not reach.
# The whole script is read before it runs, so that editing it or checking out another version
# during a long run cannot change what the run does.
{
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=""
jobs=6
ci=false
merge=false
targets=()
while (($#)); do
  case "$1" in
    --time) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --ci) ci=true; shift ;;
    --merge) merge=true; shift ;;
    *) targets+=("$1"); shift ;;
  esac
done
[[ -n "$seconds" ]] || { $ci && seconds=3 || seconds=600; }
if ((${#targets[@]} == 0)); then
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
out=build-fuzz
mkdir -p "$out/logs"

if $merge; then
  for name in "${targets[@]}"; do
    mkdir -p "$out/corpus/$name"
    # Edges alone, not how often each runs, so that few inputs are kept.
    "$out/fuzz/${name}_fuzz" -merge=1 -use_counters=0 -use_cmp=0 -max_len=1024 \
      "fuzz/corpus/$name" "$out/corpus/$name" >"$out/logs/$name.merge.log" 2>&1
    echo "$name: $(ls "fuzz/corpus/$name" | wc -l) seeds"
  done
  exit 0
fi

# Fuzzes one target; its output goes to the target's log.
run_target() {
  local name=$1
  local corpus="$out/corpus/$name"
  $ci && corpus=$(mktemp -d)
  mkdir -p "$corpus" "$out/crashes/$name"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$out/crashes/$name/")
  [[ -e "fuzz/dict/$name.dict" ]] && options+=(-dict="fuzz/dict/$name.dict")
  local status=0
  "$out/fuzz/${name}_fuzz" "${options[@]}" "$corpus" "fuzz/corpus/$name" \
    >"$out/logs/$name.log" 2>&1 || status=$?
  $ci && rm -rf "$corpus"
  return $status
}

failed=()
running=0
declare -A pids
for name in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" &
  pids[$name]=$!
  running=$((running + 1))
done
for name in "${targets[@]}"; do
  wait "${pids[$name]}" || failed+=("$name")
done

printf '%-18s %14s %10s\n' target executions exec/s
for name in "${targets[@]}"; do
  log="$out/logs/$name.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  printf '%-18s %14s %10s\n' "$name" "${runs:-?}" "${speed:-?}"
done
if ((${#failed[@]})); then
  for name in "${failed[@]}"; do
    echo "== $name failed; the end of $out/logs/$name.log:"
    tail -n 40 "$out/logs/$name.log"
  done
  exit 1
fi
exit 0
}
