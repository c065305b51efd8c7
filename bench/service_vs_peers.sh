#!/usr/bin/env bash
# The whole service against two peers on this machine, one after the other: KorvalisService
# (with its sensor sidecar) at its default settings, Prometheus node_exporter and glances in
# web-server mode. All three are bound to 127.0.0.1 and each is polled once per second over
# loopback (the service's /api/sensors, node_exporter's /metrics, glances' /api/3/all).
# Prints CPU seconds per minute and peak RSS of each, and the ratios against the service.
# Usage: bench/service_vs_peers.sh [bench-build-dir] [seconds-per-program]
#        (default build-bench and 300 s; SECONDS_PER_PROGRAM= overrides the default too)
# The peers are Debian packages that this script installs when they are missing.
set -euo pipefail

BUILD_DIR=${1:-build-bench}
DURATION=${2:-${SECONDS_PER_PROGRAM:-300}}
WARMUP=${WARMUP:-10}
SERVICE="$BUILD_DIR/bin/KorvalisService"
NODE_PORT=${NODE_PORT:-19100}
GLANCES_PORT=${GLANCES_PORT:-19208}

case "$DURATION" in '' | *[!0-9]*) echo "service_vs_peers: duration must be whole seconds" >&2; exit 1 ;; esac
[ -x "$SERVICE" ] || { echo "service_vs_peers: $SERVICE not built" >&2; exit 1; }
command -v curl >/dev/null 2>&1 || { echo "service_vs_peers: curl is needed" >&2; exit 1; }

# ---- the peers: installed here, never started by the package scripts ----------------------
install_peers() {
  local missing=()
  for p in prometheus-node-exporter glances python3-bottle; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "service_vs_peers: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # Keep the packages' own services from starting (and listening on every interface).
  local policy=/usr/sbin/policy-rc.d own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    own_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || true
  [ "$own_policy" -eq 0 ] || $sudo rm -f "$policy"
}
install_peers
NODE_EXPORTER=$(command -v prometheus-node-exporter || true)
GLANCES=$(command -v glances || true)

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

TICKS=$(getconf CLK_TCK)

# utime + stime of one process in clock ticks; empty when it is gone.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || true; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
# The process and its children (the service's sidecar).
tree() { echo "$1"; pgrep -P "$1" 2>/dev/null || true; }

# Samples the tree of $1 for DURATION seconds while GETting $2 once per second.
# Prints "<cpu seconds per minute> <peak rss MB>".
measure() {
  local root=$1 url=$2
  declare -A start=()
  local p t
  for p in $(tree "$root"); do t=$(cpu_ticks "$p"); [ -n "$t" ] && start[$p]=$t; done
  local peak=0 began end rss sum
  began=$(date +%s.%N)
  for ((i = 0; i < DURATION; i++)); do
    curl -s -o /dev/null --max-time 2 "$url" || true
    sum=0
    for p in $(tree "$root"); do rss=$(rss_kb "$p"); sum=$((sum + ${rss:-0})); done
    ((sum > peak)) && peak=$sum
    sleep 1
  done
  end=$(date +%s.%N)
  local used=0
  for p in $(tree "$root"); do
    t=$(cpu_ticks "$p")
    [ -n "$t" ] && used=$((used + t - ${start[$p]:-0}))
  done
  awk -v u="$used" -v hz="$TICKS" -v b="$began" -v e="$end" -v r="$peak" \
    'BEGIN { printf "%.3f %.1f\n", (u / hz) / ((e - b) / 60), r / 1024 }'
}

wait_http() {
  for _ in $(seq 1 150); do
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.2
  done
  return 1
}

RESULTS=()

# ---- KorvalisService ---------------------------------------------------------------------
mkdir -p "$WORK/programdata"
env PROGRAMDATA="$WORK/programdata" KORVALIS_SERVICE=KorvalisService "$SERVICE" >"$WORK/service.out" 2>&1 &
svc=$!
PIDS+=("$svc")
port=""
for _ in $(seq 1 300); do
  port=$(sed -n 's|^Dashboard: http://127.0.0.1:\([0-9]*\)/$|\1|p' "$WORK/service.out" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "service_vs_peers: the service did not start" >&2; cat "$WORK/service.out" >&2; exit 1; }
sleep "$WARMUP"
echo "== KorvalisService on 127.0.0.1:$port, ${DURATION} s"
RESULTS+=("KorvalisService+sidecar $(measure "$svc" "http://127.0.0.1:$port/api/sensors")")
kill -TERM "$svc"
wait "$svc" 2>/dev/null || true

# ---- node_exporter -------------------------------------------------------------------------
if [ -n "$NODE_EXPORTER" ]; then
  "$NODE_EXPORTER" --web.listen-address="127.0.0.1:$NODE_PORT" >"$WORK/node.out" 2>&1 &
  node=$!
  PIDS+=("$node")
  if wait_http "http://127.0.0.1:$NODE_PORT/metrics"; then
    sleep "$WARMUP"
    echo "== node_exporter on 127.0.0.1:$NODE_PORT, ${DURATION} s"
    RESULTS+=("node_exporter $(measure "$node" "http://127.0.0.1:$NODE_PORT/metrics")")
  else
    echo "service_vs_peers: node_exporter did not answer" >&2
  fi
  kill "$node" 2>/dev/null || true
  wait "$node" 2>/dev/null || true
else
  echo "service_vs_peers: prometheus-node-exporter not available" >&2
fi

# ---- glances (web server mode) ------------------------------------------------------------
if [ -n "$GLANCES" ]; then
  # No update check, no public-address or cloud-metadata look-ups: nothing leaves the machine.
  cat >"$WORK/glances.conf" <<'EOF'
[global]
check_update=false
[ip]
disable=True
public_disabled=True
[cloud]
disable=True
[ports]
disable=True
EOF
  "$GLANCES" -C "$WORK/glances.conf" -w --bind 127.0.0.1 --port "$GLANCES_PORT" --disable-check-update \
    --disable-plugin ip,cloud,ports,docker,wifi >"$WORK/glances.out" 2>&1 &
  gl=$!
  PIDS+=("$gl")
  if wait_http "http://127.0.0.1:$GLANCES_PORT/api/3/all"; then
    sleep "$WARMUP"
    echo "== glances -w on 127.0.0.1:$GLANCES_PORT, ${DURATION} s"
    RESULTS+=("glances $(measure "$gl" "http://127.0.0.1:$GLANCES_PORT/api/3/all")")
  else
    echo "service_vs_peers: glances did not answer" >&2
    tail -5 "$WORK/glances.out" >&2 || true
  fi
  kill "$gl" 2>/dev/null || true
  wait "$gl" 2>/dev/null || true
else
  echo "service_vs_peers: glances not available" >&2
fi

# ---- report --------------------------------------------------------------------------------
printf '%s\n' "${RESULTS[@]}" | awk '
  { name[NR] = $1; cpu[NR] = $2; rss[NR] = $3 }
  END {
    printf "%-26s %14s %14s %12s %12s\n", "program", "cpu s/min", "peak RSS MB", "cpu ratio", "RSS ratio"
    for (i = 1; i <= NR; i++) {
      cr = (cpu[i] > 0) ? cpu[1] / cpu[i] : 0
      rr = (rss[i] > 0) ? rss[1] / rss[i] : 0
      printf "%-26s %14.3f %14.1f %12.2f %12.2f\n", name[i], cpu[i], rss[i], cr, rr
    }
    print "(ratios: the service divided by the program of the row)"
    for (i = 2; i <= NR; i++) if (name[i] == "node_exporter") {
      printf "target cpu <= node_exporter at 1 Hz: %s\n", (cpu[1] <= cpu[i]) ? "met" : "missed"
    }
    printf "target RSS < 60 MB: %s\n", (rss[1] < 60) ? "met" : "missed"
  }'
