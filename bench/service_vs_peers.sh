#!/usr/bin/env bash
# The whole service side by side with Prometheus node_exporter on this machine. Both run at the
# same time and every window samples both, so a load that other programs put on the machine
# weighs on both alike. All listeners are bound to 127.0.0.1; every client loop is bounded in
# count and time.
#
# Windows (each WINDOW seconds, repeated REPEATS times), node_exporter scraped at 1 Hz in all:
#   idle       nobody connected to the service
#   dashboard  the dashboard open: the two event streams (/api/stream, /api/update/events)
#              and GET /api/sensors once a second
#   procs      as idle, with 1,000 extra sleeping processes on the machine
#   conns      as idle, with 50,000 established TCP connections on the machine (100,000 sockets:
#              both ends over loopback), held by bench tools/tcp_holder in a network namespace the
#              bench makes for them (ip netns as root, else unshare -rn) and removes after
#   ownconns   as conns, but the connections in the service's own network namespace (where a
#              server's connections are: every socket is in the service's dumps and has an owner)
#   ownnet     the same connections with the Network page open (GET /api/processes/network once
#              a second); after it, the service's RSS 90 s after the connections closed
#   churn      CHURN short-lived programs a minute (0.5 s each), each started under a new name
#              (a hard link of one copy of sleep(1) in a temporary folder)
# Then once, LOAD seconds: wrk (32 connections on /api/telemetry) and 50 event-stream clients
# that reconnect every 2 s, for the service's peak RSS under load.
#
# Prints CPU seconds per minute and peak RSS (MiB) of the service with its sensor sidecar and of
# node_exporter per window, the ratio service / node_exporter, the service's cost with the
# connections against its quiet idle cost, and the targets.
# With BASELINE=<another bench build dir>, that build's service runs beside this one (ports and
# data of its own, the same clients in the dashboard window, no load window) and every window
# reports it too: a before/after comparison under one and the same machine load.
# Usage: bench/service_vs_peers.sh [bench-build-dir] [window-seconds]
#        (default build-bench and 180 s; REPEATS=2, LOAD=60, WARMUP=30, SLEEPERS=1000,
#        CONNECTIONS=50000, CHURN=300 override the rest; CONNECTIONS=0 leaves the conns windows
#        out, CHURN=0 the churn window; PEER=0 runs the service alone, for its own ratios only)
# node_exporter is Debian's prometheus-node-exporter, installed here when missing.
set -euo pipefail

BUILD_DIR=${1:-build-bench}
WINDOW=${2:-${WINDOW:-180}}
REPEATS=${REPEATS:-2}
LOAD=${LOAD:-60}
WARMUP=${WARMUP:-30}
SLEEPERS=${SLEEPERS:-1000}
CONNECTIONS=${CONNECTIONS:-50000}
CHURN=${CHURN:-300}
PEER=${PEER:-1}
SERVICE="$BUILD_DIR/bin/KorvalisService"
HOLDER="$BUILD_DIR/tools/tcp_holder"
BASELINE=${BASELINE:-}
NODE_PORT=${NODE_PORT:-$((19100 + $$ % 500))}

for v in WINDOW REPEATS LOAD WARMUP SLEEPERS CONNECTIONS CHURN PEER; do
  case "${!v}" in '' | *[!0-9]*) echo "service_vs_peers: $v must be a whole number" >&2; exit 1 ;; esac
done
[ -x "$SERVICE" ] || { echo "service_vs_peers: $SERVICE not built" >&2; exit 1; }
if [ -n "$BASELINE" ] && [ ! -x "$BASELINE/bin/KorvalisService" ]; then
  echo "service_vs_peers: $BASELINE/bin/KorvalisService not built" >&2
  exit 1
fi
if ((CONNECTIONS > 0)) && [ ! -x "$HOLDER" ]; then
  echo "service_vs_peers: $HOLDER not built" >&2
  exit 1
fi
command -v curl >/dev/null 2>&1 || { echo "service_vs_peers: curl is needed" >&2; exit 1; }

# ---- the peer and the load tool: installed here, never started by the package scripts ----
install_missing() {
  local missing=()
  local p wanted=(wrk)
  ((PEER == 0)) || wanted+=(prometheus-node-exporter)
  for p in "${wanted[@]}"; do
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
install_missing
NODE_EXPORTER=""
if ((PEER != 0)); then
  NODE_EXPORTER=$(command -v prometheus-node-exporter || true)
  [ -n "$NODE_EXPORTER" ] || { echo "service_vs_peers: prometheus-node-exporter not available" >&2; exit 1; }
fi

WORK=$(mktemp -d)
PIDS=()      # long-lived programs
CLIENTS=()   # client loops of the current window
SLEEPING=()  # the extra processes
HOLDER_PID=""
NETNS=""
stop_all() {
  local p
  stop_connections
  for p in "${CLIENTS[@]}" "${SLEEPING[@]}" "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${CLIENTS[@]}" "${SLEEPING[@]}" "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap stop_all EXIT

# ---- the connections of the conns windows ---------------------------------------------------
# The namespace keeps them off every interface but its own loopback; the kernel's TCP hash that
# socket dumps walk is still the one all namespaces share. With "own" they are held in this
# namespace, the service's (over 127.0.0.1 only). Held until fd 7 closes, at most two windows
# and five minutes.
start_connections() {
  rm -f "$WORK/holder.in" "$WORK/holder.out"
  mkfifo "$WORK/holder.in"
  local where="in a network namespace of their own"
  if [ "${1:-}" = own ]; then
    where="in the service's own network namespace"
    "$HOLDER" "$CONNECTIONS" "$((2 * WINDOW + 300))" <"$WORK/holder.in" >"$WORK/holder.out" 2>&1 &
  elif [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null 2>&1; then
    NETNS="kvbench-$$"
    ip netns add "$NETNS" && ip -n "$NETNS" link set lo up || { NETNS=""; return 1; }
    ip netns exec "$NETNS" "$HOLDER" "$CONNECTIONS" "$((WINDOW + 300))" \
      <"$WORK/holder.in" >"$WORK/holder.out" 2>&1 &
  else
    unshare -rn sh -c 'ip link set lo up && exec "$@"' holder "$HOLDER" "$CONNECTIONS" "$((WINDOW + 300))" \
      <"$WORK/holder.in" >"$WORK/holder.out" 2>&1 &
  fi
  HOLDER_PID=$!
  exec 7>"$WORK/holder.in"
  local i
  for ((i = 0; i < 1500; i++)); do
    grep -q '^READY' "$WORK/holder.out" 2>/dev/null && break
    kill -0 "$HOLDER_PID" 2>/dev/null || break
    sleep 0.1
  done
  local ready
  ready=$(sed -n 's/^READY \([0-9]*\) \([0-9]*\)$/\1 \2/p' "$WORK/holder.out")
  [ -n "$ready" ] || { echo "service_vs_peers: the connections were not opened" >&2; cat "$WORK/holder.out" >&2; return 1; }
  set -- $ready
  echo "   $1 connections established ($2 sockets) $where"
}
stop_connections() {
  [ -n "$HOLDER_PID" ] || return 0
  exec 7>&- 2>/dev/null || true
  kill "$HOLDER_PID" 2>/dev/null || true
  wait "$HOLDER_PID" 2>/dev/null || true
  HOLDER_PID=""
  [ -z "$NETNS" ] || ip netns del "$NETNS" 2>/dev/null || true
  NETNS=""
}

TICKS=$(getconf CLK_TCK)
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || true; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
# The process and its children (the service's sidecar).
tree() { echo "$1"; pgrep -P "$1" 2>/dev/null || true; }

# CPU ticks of a tree, counting each process from its first sighting in this window.
declare -A T0
tree_ticks_start() {
  local p t
  # A child may end between the listing and the read (a short-lived helper of the service).
  for p in $(tree "$1"); do t=$(cpu_ticks "$p"); [ -z "$t" ] || T0[$p]=$t; done
}
tree_ticks_used() {
  local p t used=0
  for p in $(tree "$1"); do
    t=$(cpu_ticks "$p")
    [ -z "$t" ] || used=$((used + t - ${T0[$p]:-$t}))
  done
  echo "$used"
}
tree_rss_kb() {
  local p r sum=0
  for p in $(tree "$1"); do r=$(rss_kb "$p"); sum=$((sum + ${r:-0})); done
  echo "$sum"
}

# GETs $1 once a second, $2 times (nothing without a URL).
poll_loop() {
  local i
  [ -n "$1" ] || return 0
  for ((i = 0; i < $2; i++)); do
    curl -s -o /dev/null --max-time 2 "$1" || true
    sleep 1
  done
}
# Starts $1 programs a minute for $2 seconds, each a hard link of one copy of sleep(1) under a
# new name in a temporary folder, living 0.5 s; paced without starting other programs.
churn_loop() {
  local dir="$WORK/churn" i n=$(($1 * $2 / 60)) gap
  gap=$(awk -v r="$1" 'BEGIN { printf "%.3f", 60 / r }')
  mkdir -p "$dir"
  cp "$(command -v sleep)" "$dir/base"
  mkfifo "$dir/pace"
  exec 8<>"$dir/pace"
  for ((i = 0; i < n; i++)); do
    ln -f "$dir/base" "$dir/churn-$$-$i"
    "$dir/churn-$$-$i" 0.5 &
    read -r -t "$gap" -u 8 _ || true
    rm -f "$dir/churn-$$-$((i - 4))"
  done
  wait
  exec 8<&-
  rm -rf "$dir"
}
# One event-stream client that stays connected up to $2 seconds.
stream_client() { curl -s -N -o /dev/null --max-time "$2" "$1" || true; }
# An event-stream client that reconnects every 2 s until $2 seconds have passed.
reconnecting_client() {
  local end=$((SECONDS + $2))
  while ((SECONDS < end)); do curl -s -N -o /dev/null --max-time 2 "$1" || true; done
}

# Samples the programs for $2 seconds while the window's clients run; appends a result row.
# Row: window service_cpu_s_per_min service_peak_rss_mib node_cpu_s_per_min node_peak_rss_mib
#      [baseline_cpu_s_per_min baseline_peak_rss_mib]
RESULTS=()
RELEASED=()  # the service's RSS in KiB 90 s after its own-namespace connections closed, per run
BEFORE_OWN=()  # its RSS in KiB just before they opened, per run
window() {
  local name=$1 seconds=$2 svc_peak=0 node_peak=0 base_peak=0 r i began end
  T0=()
  tree_ticks_start "$SVC"
  [ -z "$NODE" ] || tree_ticks_start "$NODE"
  [ -z "$BASE" ] || tree_ticks_start "$BASE"
  began=$(date +%s.%N)
  for ((i = 0; i < seconds; i++)); do
    r=$(tree_rss_kb "$SVC"); ((r <= svc_peak)) || svc_peak=$r
    if [ -n "$NODE" ]; then r=$(tree_rss_kb "$NODE"); ((r <= node_peak)) || node_peak=$r; fi
    if [ -n "$BASE" ]; then r=$(tree_rss_kb "$BASE"); ((r <= base_peak)) || base_peak=$r; fi
    sleep 1
  done
  end=$(date +%s.%N)
  local su nu bu=""
  su=$(tree_ticks_used "$SVC")
  nu=0
  [ -z "$NODE" ] || nu=$(tree_ticks_used "$NODE")
  [ -z "$BASE" ] || bu=$(tree_ticks_used "$BASE")
  RESULTS+=("$(awk -v n="$name" -v su="$su" -v nu="$nu" -v bu="$bu" -v hz="$TICKS" -v b="$began" -v e="$end" \
    -v sr="$svc_peak" -v nr="$node_peak" -v br="$base_peak" \
    'BEGIN { m = (e - b) / 60; printf "%s %.3f %.1f %.3f %.1f", n, su / hz / m, sr / 1024, nu / hz / m, nr / 1024
             if (bu != "") printf " %.3f %.1f", bu / hz / m, br / 1024
             printf "\n" }')")
  echo "   ${RESULTS[-1]}"
}
end_clients() {
  local p
  for p in "${CLIENTS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${CLIENTS[@]}"; do wait "$p" 2>/dev/null || true; done
  CLIENTS=()
}

wait_http() {
  for _ in $(seq 1 150); do
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.2
  done
  return 1
}

# ---- start the programs ---------------------------------------------------------------------
# Starts the service of build folder $1 with ProgramData $2 and HTTP ports counting up from $3;
# sets STARTED_PID and STARTED_URL.
start_service() {
  local dir=$1 data=$2 http=$3 port=""
  mkdir -p "$data/Korvalis/config"
  printf 'HTTP_PORT=%d\n' "$http" >"$data/Korvalis/config/korvalis.conf"
  env PROGRAMDATA="$data" KORVALIS_SERVICE=KorvalisService KORVALIS_GRPC_ADDRESS=127.0.0.1:0 \
    "$dir/bin/KorvalisService" >"$data.out" 2>&1 &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  for _ in $(seq 1 300); do
    port=$(sed -n 's|^Dashboard: http://127.0.0.1:\([0-9]*\)/$|\1|p' "$data.out" | head -1)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "service_vs_peers: the service of $dir did not start" >&2; cat "$data.out" >&2; exit 1; }
  STARTED_URL="http://127.0.0.1:$port"
  # The dashboard's data routes answer only once the first-run identity is stored.
  curl -s -o /dev/null --max-time 5 -X POST -H 'Content-Type: application/x-www-form-urlencoded' \
    --data 'company_name=Bench&user_full_name=Bench' "$STARTED_URL/first-run" || true
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$STARTED_URL/api/sensors" || true)
  [ "$code" = 200 ] || echo "service_vs_peers: /api/sensors answers $code; the dashboard window measures that answer" >&2
}
# Ports of this run's own (gRPC picked by the system, HTTP counting up from a start port below the
# default range 8123-8140, spread by process id; the baseline four above), so the run never needs
# 8123 or 50051 free on a shared machine.
HTTP_START=$((2000 + ($$ % 760) * 8))
start_service "$BUILD_DIR" "$WORK/programdata" "$HTTP_START"
SVC=$STARTED_PID
SVC_URL=$STARTED_URL
BASE=""
BASE_URL=""
if [ -n "$BASELINE" ]; then
  start_service "$BASELINE" "$WORK/baseline" "$((HTTP_START + 4))"
  BASE=$STARTED_PID
  BASE_URL=$STARTED_URL
fi
NODE=""
NODE_URL=""
if [ -n "$NODE_EXPORTER" ]; then
  "$NODE_EXPORTER" --web.listen-address="127.0.0.1:$NODE_PORT" >"$WORK/node.out" 2>&1 &
  NODE=$!
  PIDS+=("$NODE")
  wait_http "http://127.0.0.1:$NODE_PORT/metrics" || { echo "service_vs_peers: node_exporter did not answer" >&2; exit 1; }
  NODE_URL="http://127.0.0.1:$NODE_PORT/metrics"
fi
echo "== KorvalisService on $SVC_URL${BASE_URL:+ (baseline on $BASE_URL)}${NODE:+ and node_exporter on 127.0.0.1:$NODE_PORT}; warm-up ${WARMUP} s"
sleep "$WARMUP"

for ((rep = 1; rep <= REPEATS; rep++)); do
  echo "== run $rep of $REPEATS: windows of ${WINDOW} s"
  poll_loop "$NODE_URL" "$WINDOW" & CLIENTS+=($!)
  window idle "$WINDOW"
  end_clients

  poll_loop "$NODE_URL" "$WINDOW" & CLIENTS+=($!)
  for url in "$SVC_URL" $BASE_URL; do
    poll_loop "$url/api/sensors" "$WINDOW" & CLIENTS+=($!)
    stream_client "$url/api/stream" "$((WINDOW + 5))" & CLIENTS+=($!)
    stream_client "$url/api/update/events" "$((WINDOW + 5))" & CLIENTS+=($!)
  done
  window dashboard "$WINDOW"
  end_clients

  for ((i = 0; i < SLEEPERS; i++)); do sleep "$((WINDOW + 120))" & SLEEPING+=($!); done
  sleep 5  # let both notice the new processes before the window opens
  poll_loop "$NODE_URL" "$WINDOW" & CLIENTS+=($!)
  window procs "$WINDOW"
  end_clients
  for p in "${SLEEPING[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${SLEEPING[@]}"; do wait "$p" 2>/dev/null || true; done
  SLEEPING=()

  if ((CONNECTIONS > 0)); then
    if start_connections; then
      sleep 5  # past the opening, as for the processes
      poll_loop "$NODE_URL" "$WINDOW" & CLIENTS+=($!)
      window conns "$WINDOW"
      end_clients
    else
      echo "service_vs_peers: no conns window in run $rep" >&2
    fi
    stop_connections

    # The same connections in the service's own namespace: quiet, then with the Network page open.
    # The RSS just before they open is the reference for what they cost and for what is given back
    # (the quiet idle figure is from before the earlier windows touched more of the service's code).
    BEFORE_OWN+=("$(tree_rss_kb "$SVC")")
    if start_connections own; then
      sleep 5
      poll_loop "$NODE_URL" "$WINDOW" & CLIENTS+=($!)
      window ownconns "$WINDOW"
      end_clients
      poll_loop "$NODE_URL" "$WINDOW" & CLIENTS+=($!)
      for url in "$SVC_URL" $BASE_URL; do poll_loop "$url/api/processes/network" "$WINDOW" & CLIENTS+=($!); done
      window ownnet "$WINDOW"
      end_clients
      stop_connections
      # Memory given back: RSS 90 s after the connections closed, beside the peak while held.
      sleep 90
      RELEASED+=("$(tree_rss_kb "$SVC")")
      echo "   RSS 90 s after the connections closed: $(awk -v k="${RELEASED[-1]}" 'BEGIN { printf "%.1f", k / 1024 }') MiB"
    else
      echo "service_vs_peers: no ownconns window in run $rep" >&2
      stop_connections
    fi
  fi

  if ((CHURN > 0)); then
    churn_loop "$CHURN" "$WINDOW" & CLIENTS+=($!)
    poll_loop "$NODE_URL" "$WINDOW" & CLIENTS+=($!)
    window churn "$WINDOW"
    end_clients
  fi
done

if command -v wrk >/dev/null 2>&1; then
  echo "== under load ${LOAD} s: wrk -c32 on /api/telemetry and 50 reconnecting event-stream clients"
  wrk -t2 -c32 -d"${LOAD}s" --timeout 5s "$SVC_URL/api/telemetry" >"$WORK/wrk.out" 2>&1 & CLIENTS+=($!)
  for ((i = 0; i < 50; i++)); do reconnecting_client "$SVC_URL/api/stream" "$LOAD" & CLIENTS+=($!); done
  poll_loop "$NODE_URL" "$LOAD" & CLIENTS+=($!)
  BASE_SAVED=$BASE
  BASE=""  # only this build is loaded
  window load "$LOAD"
  BASE=$BASE_SAVED
  end_clients
  grep -E "Requests/sec|Non-2xx|Socket errors" "$WORK/wrk.out" | sed 's/^/   wrk: /' || true
else
  echo "service_vs_peers: wrk not available; no load window" >&2
fi

# ---- report --------------------------------------------------------------------------------
printf '%s\n' "${RESULTS[@]}" | awk -v baseline="$BASELINE" -v released="${RELEASED[*]:-}" -v beforeown="${BEFORE_OWN[*]:-}" '
  {
    n = $1; k[n]++; sc[n] += $2; nc[n] += $4; if ($3 > sr[n]) sr[n] = $3; if ($5 > nr[n]) nr[n] = $5
    r = ($4 > 0) ? $2 / $4 : 0; if (!(n in lo) || r < lo[n]) lo[n] = r; if (!(n in hi) || r > hi[n]) hi[n] = r
    if (NF >= 7) { kb[n]++; bc[n] += $6; if ($7 > br[n]) br[n] = $7 }
  }
  END {
    printf "\n%-10s %5s %15s %15s %13s %13s %17s", "window", "runs", "service cpu s/m", "node_exp cpu s/m",
           "service MiB", "node_exp MiB", "cpu ratio (range)"
    if (baseline != "") printf " %16s %12s %14s", "baseline cpu s/m", "baseline MiB", "baseline ratio"
    printf "\n"
    split("idle dashboard procs conns ownconns ownnet churn load", order, " ")
    for (i = 1; i <= 8; i++) {
      n = order[i]; if (!(n in k)) continue
      printf "%-10s %5d %15.3f %15.3f %13.1f %13.1f %8.2f (%.2f-%.2f)", n, k[n], sc[n] / k[n], nc[n] / k[n],
             sr[n], nr[n], (nc[n] > 0) ? sc[n] / nc[n] : 0, lo[n], hi[n]
      if (n in kb) printf " %16.3f %12.1f %14.2f", bc[n] / kb[n], br[n], (nc[n] > 0) ? bc[n] / nc[n] : 0
      printf "\n"
    }
    print "(cpu: mean over the runs; MiB: peak over the runs; ratio: service / node_exporter in the same window)"
    if (baseline != "") print "(baseline: the service of " baseline ", run beside it)"
    if (("conns" in k) && sc["idle"] > 0)
      printf "service cpu with the connections / quiet idle: %.2f\n", (sc["conns"] / k["conns"]) / (sc["idle"] / k["idle"])
    if (("conns" in kb) && bc["idle"] > 0)
      printf "baseline cpu with the connections / quiet idle: %.2f\n", (bc["conns"] / kb["conns"]) / (bc["idle"] / kb["idle"])
    split("ownconns ownnet churn", own, " ")
    split("with the connections in its own namespace|with them and the Network page open|with the program churn", ownText, "|")
    for (i = 1; i <= 3; i++) {
      n = own[i]
      if ((n in k) && sc["idle"] > 0)
        printf "service cpu %s / quiet idle: %.2f\n", ownText[i], (sc[n] / k[n]) / (sc["idle"] / k["idle"])
      if ((n in kb) && bc["idle"] > 0)
        printf "baseline cpu %s / quiet idle: %.2f\n", ownText[i], (bc[n] / kb[n]) / (bc["idle"] / kb["idle"])
    }
    if (released != "") {
      m = split(released, rel, " "); after = 0
      for (j = 1; j <= m; j++) if (rel[j] > after) after = rel[j]
      printf "service RSS: %.1f MiB quiet, %.1f MiB peak with its own connections, %.1f MiB 90 s after they closed\n",
             sr["idle"], (sr["ownnet"] > sr["ownconns"]) ? sr["ownnet"] : sr["ownconns"], after / 1024
    }
    before = 0
    if (beforeown != "") {
      m = split(beforeown, bef, " ")
      for (j = 1; j <= m; j++) if (bef[j] > before) before = bef[j]
      printf "service RSS just before its own connections opened: %.1f MiB\n", before / 1024
    }
    if (("idle" in k) && nc["idle"] > 0) printf "target idle cpu <= 0.3 x node_exporter: %s\n", (sc["idle"] <= 0.3 * nc["idle"]) ? "met" : "missed"
    if ("idle" in k) printf "target idle RSS <= 36 MiB: %s\n", (sr["idle"] <= 36) ? "met" : "missed"
    if (("dashboard" in k) && nc["dashboard"] > 0) printf "target dashboard cpu <= 0.6 x node_exporter: %s\n", (sc["dashboard"] <= 0.6 * nc["dashboard"]) ? "met" : "missed"
    if (("procs" in k) && nc["procs"] > 0) printf "target 1,000 extra processes cpu <= 0.6 x node_exporter: %s\n", (sc["procs"] <= 0.6 * nc["procs"]) ? "met" : "missed"
    if (("conns" in k) && ("idle" in k))
      printf "target with the connections cpu <= 1.5 x quiet idle: %s\n", (sc["conns"] / k["conns"] <= 1.5 * sc["idle"] / k["idle"]) ? "met" : "missed"
    if (("ownconns" in k) && ("idle" in k))
      printf "target with the connections in its own namespace cpu <= 1.5 x quiet idle: %s\n", (sc["ownconns"] / k["ownconns"] <= 1.5 * sc["idle"] / k["idle"]) ? "met" : "missed"
    if (("ownnet" in k) && ("idle" in k))
      printf "target with them and the Network page open cpu <= 3 x quiet idle: %s\n", (sc["ownnet"] / k["ownnet"] <= 3 * sc["idle"] / k["idle"]) ? "met" : "missed"
    if (("ownnet" in k) && ("idle" in k))
      printf "target RSS with them <= 8 MiB over quiet: %s\n", (((sr["ownnet"] > sr["ownconns"]) ? sr["ownnet"] : sr["ownconns"]) <= sr["idle"] + 8) ? "met" : "missed"
    if ((released != "") && ("idle" in k))
      printf "target RSS given back within 90 s: %s\n", (after / 1024 <= sr["idle"] + 2) ? "met" : "missed"
    if ((before > 0) && ("ownnet" in k))
      printf "target RSS with them <= 8 MiB over the RSS just before they opened: %s\n", (((sr["ownnet"] > sr["ownconns"]) ? sr["ownnet"] : sr["ownconns"]) <= before / 1024 + 8) ? "met" : "missed"
    if ((before > 0) && (released != ""))
      printf "target RSS given back within 90 s, to within 2 MiB of it: %s\n", (after <= before + 2048) ? "met" : "missed"
    if (("churn" in k) && ("idle" in k))
      printf "target with the program churn cpu <= 2.5 x quiet idle: %s\n", (sc["churn"] / k["churn"] <= 2.5 * sc["idle"] / k["idle"]) ? "met" : "missed"
    if ("load" in k) printf "target RSS under load <= 60 MiB: %s\n", (sr["load"] <= 60) ? "met" : "missed"
  }'
