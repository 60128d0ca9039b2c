#!/usr/bin/env bash
# Drives the real server over loopback with wrk, beside nginx in the same run as a fixed-reply
# ceiling and as a static server on the same front-end folder, and prints one table.
#
# Usage: bench/http_bench.sh [--build DIR] [--records N] [--duration SECONDS] [--threads N]
#                            [--connections "1 64"] [--cases "list get create app.js index"]
#                            (further cases, run once each: writers create-while-reading full-lists
#                            slow-readers)
#   --build        the build folder holding the server program (default build/); nothing is built
#   --records      customers seeded into data/customers.json before the server starts (default 0)
#   --duration     seconds per wrk run (default 5)
#   --threads      wrk threads for runs of more than one connection (default 4)
#   --server-cpus  CPUs (a taskset list, e.g. 12-14) for both the server and nginx, so that on a
#                  busy machine the two compete for the same share; default: no pinning
#   --client-cpus  CPUs for wrk (default: no pinning)
#   --app-js-kib   pads the copied front-end's app.js with a comment to this size, for file cases
#                  as large as a built front-end's (default: app.js as it is)
#   --slow-folder-sync MS  makes every fsync of a folder by the server take MS ms longer
#                  (bench/slow_folder_sync.c, built with cc), as a slow disk would
#   --team-member  API cases carry the token of a team account made for the run (which the
#                  token check looks up in the team) instead of the settings account's
#   --metrics      serves the metrics on a port of their own (METRICS_ADDRESS), so that every
#                  request pays for being counted, and prints the counts at the end
# Needs wrk and nginx (scripts/install-deps.sh --bench).
#
# API cases (list, get, create) carry the login token and are compared with nginx's fixed reply
# (the ceiling); file cases (app.js, index) with nginx serving the same folder. Each server run
# comes right after its nginx run. Errors counts replies other than 2xx and 3xx plus socket
# errors. The server's peak resident size (VmHWM) and its health reply's status are read at the
# end.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=build
records=0
duration=5
threads=4
connection_counts="1 64"
cases="list get create app.js index"
server_cpus=""
client_cpus=""
app_js_kib=""
slow_folder_sync=""
team_member=""
metrics=""
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --records) records=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --connections) connection_counts=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    --server-cpus) server_cpus=$2; shift 2 ;;
    --client-cpus) client_cpus=$2; shift 2 ;;
    --app-js-kib) app_js_kib=$2; shift 2 ;;
    --slow-folder-sync) slow_folder_sync=$2; shift 2 ;;
    --team-member) team_member=1; shift ;;
    --metrics) metrics=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)
server_program="$build/server"
[[ -x "$server_program" ]] || { echo "no server program in $build; build it first" >&2; exit 2; }
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps.sh --bench" >&2; exit 2; }
done

work=$(mktemp -d /tmp/http-bench-XXXXXX)
chmod 755 "$work"
server_pid=""
nginx_pid=""
cleanup() {
  for pid in $server_pid $nginx_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 1 600); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# --- The server under test ------------------------------------------------------------------
cp -r "$source_dir/frontend" "$work/frontend"
if [[ -n "$app_js_kib" ]]; then
  python3 - "$work/frontend/app.js" "$app_js_kib" <<'PAD'
import sys
path, size = sys.argv[1], int(sys.argv[2]) * 1024
with open(path, "ab") as f:
    f.write(b"\n/*")
    f.write(b"x" * max(0, size - f.tell() - 3))
    f.write(b"*/\n")
PAD
fi
# The prefix that runs a program on the server CPUs when they are given.
pin=()
[[ -n "$server_cpus" ]] && pin=(taskset -c "$server_cpus")
mkdir -p "$work/data"
python3 "$source_dir/bench/seed_customers.py" "$records" "$work/data/customers.json"
server_port=$(free_port)
slow_sync=()
if [[ -n "$slow_folder_sync" ]]; then
  cc -O2 -shared -fPIC -o "$work/slow_folder_sync.so" "$source_dir/bench/slow_folder_sync.c" -ldl
  slow_sync=(LD_PRELOAD="$work/slow_folder_sync.so" SLOW_FOLDER_SYNC_MS="$slow_folder_sync")
fi
metrics_port=""
metrics_env=()
if [[ -n "$metrics" ]]; then
  metrics_port=$(free_port)
  metrics_env=(METRICS_ADDRESS="127.0.0.1:$metrics_port")
fi
(cd "$work" && exec "${pin[@]}" env "${slow_sync[@]}" "${metrics_env[@]}" AUTH_USERNAME=bench AUTH_PASSWORD=bench-password \
  JWT_SECRET=bench-secret-of-some-length PORT="$server_port" "$server_program" \
  >"$work/server.log" 2>&1) &
server_pid=$!
wait_for_port "$server_port"
token=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d '{"username":"bench","password":"bench-password"}' \
  "http://127.0.0.1:$server_port/api/login" | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
auth="Authorization: Bearer $token"
if [[ -n "$team_member" ]]; then
  curl -s -o /dev/null -X POST -H "$auth" -H 'Content-Type: application/json' \
    -d '{"username":"bench-member","password":"bench-member-password"}' \
    "http://127.0.0.1:$server_port/api/team"
  token=$(curl -s -X POST -H 'Content-Type: application/json' \
    -d '{"username":"bench-member","password":"bench-member-password"}' \
    "http://127.0.0.1:$server_port/api/login" | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
  auth="Authorization: Bearer $token"
fi

# An existing id: the seeded file's middle record, or one created now in an empty store.
if ((records > 0)); then
  existing_id=$(python3 -c "import sys; sys.path.insert(0, '$source_dir/bench'); import seed_customers; print(seed_customers.record_id($records // 2))")
else
  existing_id=$(curl -s -X POST -H "$auth" -H 'Content-Type: application/json' \
    -d '{"customerName":"压测客户","intendedProduct":"打印机"}' \
    "http://127.0.0.1:$server_port/api/customers" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
fi

# --- nginx: the fixed-reply ceiling and the static server -----------------------------------
ceiling_port=$(free_port)
static_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$ceiling_port;
    location / { default_type application/json; return 200 '{"data":[],"total":0,"page":1,"pageSize":10}'; }
  }
  server {
    listen 127.0.0.1:$static_port;
    location /static/ { alias $work/frontend/; }
    location = / { root $work/frontend; try_files /index.html =404; }
  }
}
CONF
"${pin[@]}" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
wait_for_port "$ceiling_port"
wait_for_port "$static_port"

# --- Runs -----------------------------------------------------------------------------------
# Converts wrk's latency ("812.00us", "1.20ms", "2.00s") to milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n *= 1; else if (v ~ /m$/) n *= 60000; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}

# run_wrk CONNECTIONS URL [wrk options...]: prints "req/s p50_ms p99_ms errors".
run_wrk() {
  local connections=$1 url=$2
  shift 2
  local wrk_threads=$threads
  ((connections < wrk_threads)) && wrk_threads=$connections
  local out
  local client=()
  [[ -n "$client_cpus" ]] && client=(taskset -c "$client_cpus")
  out=$("${client[@]}" wrk --latency -t "$wrk_threads" -c "$connections" -d "${duration}s" "$@" "$url")
  local rate p50 p99 non2xx socket_errors
  rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")
  p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' <<<"$out")
  socket_errors=$(awk '/Socket errors:/ { gsub(",", ""); print $4 + $6 + $8 + $10 }' <<<"$out")
  echo "$rate $p50 $p99 $(( ${non2xx:-0} + ${socket_errors:-0} ))"
}

server_url="http://127.0.0.1:$server_port"
ceiling_url="http://127.0.0.1:$ceiling_port/api/customers?page=1&pageSize=10"
printf '%-40s %5s %9s %8s %8s %9s %6s %6s\n' case conns "req/s" "p50 ms" "p99 ms" "nginx" ratio errors
# Each server run follows its nginx run directly, so that a machine busy with other work weighs
# on both alike.
# Store loads run once each, not per connection count (bench/store_load.py).
store_loads=""
for name in $cases; do
  case "$name" in
    writers | create-while-reading | full-lists | slow-readers) store_loads+=" $name"; continue ;;
  esac
  for connections in $connection_counts; do
    case "$name" in
      list) label="GET /api/customers?page=1&pageSize=10"; reference_url=$ceiling_url
        run=("$server_url/api/customers?page=1&pageSize=10" -H "$auth") ;;
      get) label="GET /api/customers/{id}"; reference_url=$ceiling_url
        run=("$server_url/api/customers/$existing_id" -H "$auth") ;;
      create) label="POST /api/customers"; reference_url=$ceiling_url
        run=("$server_url/api/customers" -H "$auth" -s "$source_dir/bench/http_create.lua") ;;
      app.js) label="GET /static/app.js"; reference_url="http://127.0.0.1:$static_port/static/app.js"
        run=("$server_url/static/app.js") ;;
      index) label="GET /"; reference_url="http://127.0.0.1:$static_port/"
        run=("$server_url/") ;;
      *) echo "unknown case $name" >&2; exit 2 ;;
    esac
    reference=$(run_wrk "$connections" "$reference_url" | cut -d' ' -f1)
    read -r rate p50 p99 errors <<<"$(run_wrk "$connections" "${run[@]}")"
    ratio=$(awk -v a="$rate" -v b="$reference" 'BEGIN { printf "%.2f", a / b }')
    printf '%-40s %5s %9.0f %8s %8s %9.0f %6s %6s\n' "$label" "$connections" "$rate" "$p50" "$p99" \
      "$reference" "$ratio" "$errors"
  done
done
for name in $store_loads; do
  python3 "$source_dir/bench/store_load.py" "$server_port" "$token" "$name" "$existing_id" "$server_pid"
  grep VmHWM "/proc/$server_pid/status"
done

if kill -0 "$server_pid" 2>/dev/null; then
  echo "server peak resident size: $(awk '/^VmHWM:/ { print $2, $3 }' "/proc/$server_pid/status") ($records records seeded)"
  echo "health: $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$server_port/healthz")"
  if [[ -n "$metrics_port" ]]; then
    curl -s "http://127.0.0.1:$metrics_port/metrics" |
      grep -E '^salesdesk_(http_requests_total|store_records|store_save_duration_seconds_count)'
  fi
else
  echo "the server ended during the run; its log:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
