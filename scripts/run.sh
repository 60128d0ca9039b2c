#!/usr/bin/env bash
# Builds one program (default: server) and starts it from the repository root, so that
# ./frontend is the front-end and ./data holds the records.
# Usage: scripts/run.sh [server|server-login|server-basic]
set -euo pipefail
program=${1:-server}
case $program in
  server | server-login | server-basic) ;;
  *) echo "run: unknown program: $program (server, server-login or server-basic)" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target "$program"
exec "build/$program"
