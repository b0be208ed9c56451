#!/usr/bin/env bash
# Times trivial builds (command "true", no files, authentication mode 0)
# through a real zebServer on a loopback port, in a Release build:
# the median and 99th percentile round trip with the serial dispatcher and
# with -w 4, and builds per second with 8 concurrent clients at -w 4.
# Usage: bench/bench_server.sh [build-dir] [builds]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release}
builds=${2:-1000}
. bench/server_lib.sh
build_release "$dir"

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_server() { start_server_in "$work" "$@"; }
stop_server() {
  stop_server_pid
  rm -f "$work/zebServer.log"
}

echo "== serial dispatcher (-w 1)"
start_server
"$bench" latency "$port" "$builds"
stop_server

echo "== -w 4"
start_server -w 4
"$bench" latency "$port" "$builds"
echo "== -w 4, 8 concurrent clients"
"$bench" throughput "$port" "$((builds * 2))" 8
stop_server
