#!/usr/bin/env bash
# Builds one program (default: server) and starts it from the repository root, so that
# ./frontend is the front-end and ./data holds the records.
# Usage: scripts/run.sh [PROGRAM]   (server, server-login or server-basic: the editions in
#                                   models/edition.h)
set -euo pipefail
program=${1:-server}
cd "$(dirname "$0")/.."
if ! grep -q "// program \"$program\"" models/edition.h; then
  programs=$(sed -n 's|.*// program "\([a-z0-9-]*\)".*|\1|p' models/edition.h | paste -sd ' ')
  echo "run: unknown program: $program (one of: $programs)" >&2
  exit 2
fi
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target "$program"
exec "build/$program"
