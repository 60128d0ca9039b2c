#!/usr/bin/env bash
# Builds the programs and starts one of them (default: server) from the repository root, so that
# ./frontend is the front-end and ./data holds the records.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec "build/${1:-server}"
