#!/usr/bin/env bash
# Runs the browser tests in tests/e2e against the three programs, each started in a temporary
# working folder on loopback, in headless Chromium. Ends with the line "N passed, M failed".
# Usage: scripts/e2e.sh [--build-dir DIR]   (DIR holds server, server-login, server-basic; default build/)
# Chromium comes from $CHROMIUM or PATH (scripts/install-deps.sh --browser installs it).
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$repo/build
while (($#)); do
  case $1 in
    --build-dir) build_dir=${2:?--build-dir needs a folder}; shift 2 ;;
    --build-dir=*) build_dir=${1#*=}; shift ;;
    -h | --help) sed -n '2,5p' "$0" | cut -c3-; exit 0 ;;
    *) echo "e2e: unknown argument: $1" >&2; exit 2 ;;
  esac
done
build_dir_given=$build_dir

pids=()
work_dirs=()
logs=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  ((${#work_dirs[@]})) && rm -rf "${work_dirs[@]}"
}
trap cleanup EXIT

# A failure before any test ran still ends with the summary line.
fail_setup() {
  echo "e2e: $*" >&2
  echo "0 passed, 1 failed"
  exit 1
}

build_dir=$(cd "$build_dir" 2>/dev/null && pwd) || fail_setup "no build folder $build_dir_given"
for program in server server-login server-basic; do
  [[ -x $build_dir/$program ]] || fail_setup "missing program $build_dir/$program (build it first)"
done
chromium=${CHROMIUM:-$(command -v chromium || true)}
[[ -n $chromium && -x $chromium ]] || fail_setup "no Chromium: install it (scripts/install-deps.sh --browser) or set CHROMIUM"
{ command -v node && command -v npm; } >/dev/null || fail_setup "node and npm are needed"

# Offline first: from npm's cache alone when it holds the locked packages (under a second), else
# from the registry with one short retry, so that an unreachable registry fails in seconds rather
# than after minutes of retries.
npm_ci() { (cd "$repo/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error "$@"); }
if [[ -z ${E2E_PRIVATE_NETWORK:-} ]]; then
  npm_ci --offline 2>/dev/null ||
    npm_ci --prefer-offline --fetch-retries=1 --fetch-retry-mintimeout=2000 \
      --fetch-retry-maxtimeout=5000 --fetch-timeout=20000 ||
    fail_setup "npm ci failed in tests/e2e"
  # The programs, Chromium and the tests then run in a network of their own with just the
  # loopback device where the kernel allows it (as root), so that server-basic's fixed port 8080
  # is free whatever else runs on the machine; elsewhere they wait for it.
  if command -v ip >/dev/null && unshare --net true 2>/dev/null; then
    E2E_PRIVATE_NETWORK=1 exec unshare --net bash -c 'ip link set lo up && exec "$@"' e2e \
      "${BASH_SOURCE[0]}" --build-dir "$build_dir"
  fi
fi

free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Reminders must never leave the machine. Passes run every 2 s, so that the screen soon has the
# reason of a reminder not delivered.
unset FEISHU_WEBHOOK_URL FEISHU_WEBHOOK_SECRET
export REMINDER_PERIOD_SECONDS=2
export AUTH_USERNAME=e2e-admin
export AUTH_PASSWORD=e2e-password
JWT_SECRET=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
export JWT_SECRET

# listens PID PORT: whether process PID holds the listening TCP socket on PORT, so that the
# tests never talk to some other program that got the port first.
listens() {
  local port_hex inode fd
  port_hex=$(printf ':%04X' "$2")
  while read -r inode; do
    for fd in /proc/"$1"/fd/*; do
      [[ $(readlink "$fd" 2>/dev/null) == "socket:[$inode]" ]] && return 0
    done
  done < <(awk -v port="$port_hex" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  return 1
}

# start PROGRAM PORT: runs the program in a fresh working folder holding ./frontend and waits
# until it listens on PORT. A program that exits first (the port was taken) is tried again
# once the port is free, a few times; server-basic always wants 8080.
start() {
  local program=$1 port=$2 dir pid
  dir=$(mktemp -d "${TMPDIR:-/tmp}/e2e-$program.XXXXXX")
  work_dirs+=("$dir")
  logs+=("$dir/output.log")
  ln -s "$repo/frontend" "$dir/frontend"
  for _ in 1 2 3; do
    for _ in $(seq 100); do
      port_in_use "$port" || break
      sleep 0.1
    done
    (cd "$dir" && PORT=$port exec "$build_dir/$program" >>"$dir/output.log" 2>&1) &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 100); do
      listens "$pid" "$port" && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null
  done
  cat "$dir/output.log" >&2
  fail_setup "$program did not start listening on port $port"
}

server_port=$(free_port)
login_port=$(free_port)
while [[ $login_port == "$server_port" ]]; do login_port=$(free_port); done
start server "$server_port"
start server-login "$login_port"
start server-basic 8080

tap=$(mktemp "${TMPDIR:-/tmp}/e2e-tap.XXXXXX")
work_dirs+=("$tap")
(
  cd "$repo/tests/e2e" &&
    E2E_URL_SERVER=http://127.0.0.1:$server_port \
    E2E_URL_SERVER_LOGIN=http://127.0.0.1:$login_port \
    E2E_URL_SERVER_BASIC=http://127.0.0.1:8080 \
    E2E_USERNAME=$AUTH_USERNAME E2E_PASSWORD=$AUTH_PASSWORD \
    E2E_SCREENSHOTS=$build_dir/e2e-screenshots CHROMIUM=$chromium \
    node --test --test-concurrency=1 \
      --test-reporter=tap --test-reporter-destination=stdout \
      --test-reporter=tap --test-reporter-destination="$tap"
)
status=$?

# count NAME: the number on the runner's closing "# NAME N" line, 0 without one.
count() {
  local n
  n=$(sed -n "s/^# $1 \([0-9]*\)$/\1/p" "$tap" | tail -1)
  echo "${n:-0}"
}
passed=$(count pass)
failed=$(($(count fail) + $(count cancelled)))
skipped=$(count skipped)
if ((status != 0 || failed > 0)); then
  for log in "${logs[@]}"; do
    echo "--- last lines of $log" >&2
    tail -n 20 "$log" >&2
  done
  ((failed > 0)) || failed=1
fi
summary="$passed passed, $failed failed"
((skipped > 0)) && summary+=", $skipped skipped"
echo "$summary"
((status == 0 && failed == 0))
