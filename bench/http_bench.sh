#!/usr/bin/env bash
# Loopback load on the HTTP server with wrk: /health and /api/telemetry at 64 connections.
# Usage: bench/http_bench.sh [bench-build-dir]   (default build-bench; DURATION=30s by default)
set -euo pipefail

BUILD_DIR=${1:-build-bench}
DURATION=${DURATION:-30s}
BIN="$BUILD_DIR/bench/http_server_bench"
if ! command -v wrk >/dev/null 2>&1; then
  echo "http_bench: wrk is not installed (scripts/setup installs it)" >&2
  exit 1
fi
if [ ! -x "$BIN" ]; then
  echo "http_bench: $BIN not built" >&2
  exit 1
fi

fifo=$(mktemp -u)
mkfifo "$fifo"
exec 3<>"$fifo"
rm -f "$fifo"
out=$(mktemp)
"$BIN" --serve <&3 >"$out" &
server=$!
cleanup() {
  exec 3>&-
  wait "$server" 2>/dev/null || true
  rm -f "$out"
}
trap cleanup EXIT

port=""
for _ in $(seq 1 100); do
  port=$(awk '/^PORT /{print $2}' "$out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "http_bench: server did not start" >&2; exit 1; }

for path in /health /api/telemetry; do
  echo "== wrk -t4 -c64 -d$DURATION http://127.0.0.1:$port$path"
  wrk -t4 -c64 -d"$DURATION" --latency "http://127.0.0.1:$port$path" |
    awk '/Requests\/sec|Transfer\/sec|Non-2xx|Socket errors|^ +50%|^ +99%|requests in/'
done
