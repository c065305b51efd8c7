#!/usr/bin/env bash
# Loopback load on the HTTP server with wrk: /health and /api/telemetry at 64 connections, then
# /api/telemetry at 32 connections while 50 event-stream clients keep reconnecting. Each run
# prints the server's CPU time per request (from /proc/<pid>/stat).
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
# The server's stdin is the fifo opened for reading and writing, so it never sees the end of it:
# it is stopped by its pid.
cleanup() {
  exec 3>&-
  kill "$server" 2>/dev/null || true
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

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }

# wrk on `path` with `connections`, then the server's CPU time per request.
run_wrk() {
  local connections=$1 path=$2
  local before after report requests
  before=$(cpu_ticks)
  report=$(wrk -t4 -c"$connections" -d"$DURATION" --latency "http://127.0.0.1:$port$path")
  after=$(cpu_ticks)
  echo "$report" | awk '/Requests\/sec|Transfer\/sec|Non-2xx|Socket errors|^ +50%|^ +99%|requests in/'
  requests=$(echo "$report" | awk '/requests in/{print $1}')
  awk -v b="$before" -v a="$after" -v n="$requests" -v t="$ticks" \
    'BEGIN { if (n > 0) printf "  server CPU per request: %.3f ms\n", (a - b) * 1000 / t / n }'
}

for path in /health /api/telemetry; do
  echo "== wrk -t4 -c64 -d$DURATION http://127.0.0.1:$port$path"
  run_wrk 64 "$path"
done

echo "== wrk -t4 -c32 -d$DURATION http://127.0.0.1:$port/api/telemetry with 50 reconnecting stream clients"
"$BIN" --streamers "$port" 50 "$DURATION" &
streamers=$!
run_wrk 32 /api/telemetry
wait "$streamers" || true
