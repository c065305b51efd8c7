#!/usr/bin/env bash
# The service's cost while short-lived programs come and go, against its cost on a quiet minute.
# Each program is a copy of /bin/sleep under a new name in a temporary folder, started RATE times
# a second and running HOLD seconds, as a build or CI machine starts compilers and test programs.
# With BASELINE=<another build dir> that build's service runs beside this one and sees the same
# programs, so both are measured under one and the same machine load.
# Prints CPU seconds per minute of each service (from /proc/<pid>/stat) and of its security
# analyzer thread, quiet and with the programs, and the ratio. Listeners bind 127.0.0.1 only;
# every loop is bounded in count and time.
# Usage: bench/program_churn.sh [build-dir] [window-seconds]   (default build and 60 s;
#        RATE=5, HOLD=1, WARMUP=90 override the rest)
set -euo pipefail

BUILD_DIR=${1:-build}
WINDOW=${2:-${WINDOW:-60}}
RATE=${RATE:-5}
HOLD=${HOLD:-1}
WARMUP=${WARMUP:-90}
BASELINE=${BASELINE:-}
for v in WINDOW RATE HOLD WARMUP; do
  case "${!v}" in '' | *[!0-9]*) echo "program_churn: $v must be a whole number" >&2; exit 1 ;; esac
done
((RATE > 0 && RATE <= 50)) || { echo "program_churn: RATE must be 1-50" >&2; exit 1; }

WORK=$(mktemp -d /tmp/korvalis_churn.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Starts the service of build folder $1 with ProgramData $2 and HTTP port $3; sets STARTED_PID.
start_service() {
  local dir=$1 data=$2 http=$3
  [ -x "$dir/bin/KorvalisService" ] || { echo "program_churn: $dir/bin/KorvalisService not built" >&2; exit 1; }
  mkdir -p "$data/Korvalis/config"
  printf 'HTTP_PORT=%d\n' "$http" >"$data/Korvalis/config/korvalis.conf"
  env PROGRAMDATA="$data" KORVALIS_SERVICE=KorvalisService KORVALIS_GRPC_ADDRESS=127.0.0.1:0 \
    "$dir/bin/KorvalisService" >"$data.out" 2>&1 &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
}

# utime + stime of a process, or of its thread named $2, in clock ticks.
ticks() {
  local pid=$1 name=${2:-} t sum=0
  if [ -z "$name" ]; then
    awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat"
    return
  fi
  for t in /proc/"$pid"/task/*; do
    [ "$(cat "$t/comm" 2>/dev/null)" = "$name" ] || continue
    sum=$((sum + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "$t/stat")))
  done
  echo "$sum"
}

HTTP_START=$((2000 + ($$ % 760) * 8))
start_service "$BUILD_DIR" "$WORK/after" "$HTTP_START"
SERVICES=("$STARTED_PID")
LABELS=("this build")
if [ -n "$BASELINE" ]; then
  start_service "$BASELINE" "$WORK/before" "$((HTTP_START + 4))"
  SERVICES+=("$STARTED_PID")
  LABELS+=("baseline")
fi
TPS=$(getconf CLK_TCK)

# Samples every service for one window while $1 runs (a command, or "quiet"); fills TOTAL_<i>
# and THREAD_<i> with ticks used.
measure() {
  local what=$1 i
  local -a t0 a0
  for i in "${!SERVICES[@]}"; do
    t0[i]=$(ticks "${SERVICES[i]}")
    a0[i]=$(ticks "${SERVICES[i]}" kv-sec-analyzer)
  done
  if [ "$what" = quiet ]; then
    sleep "$WINDOW"
  else
    "$what"
  fi
  for i in "${!SERVICES[@]}"; do
    printf -v "TOTAL_$i" '%d' $(($(ticks "${SERVICES[i]}") - t0[i]))
    printf -v "THREAD_$i" '%d' $(($(ticks "${SERVICES[i]}" kv-sec-analyzer) - a0[i]))
  done
}

# RATE programs a second for WINDOW seconds, each a new copy under a new name; a slow start
# (a loaded machine) is caught up so the count matches the rate.
churn() {
  local dir="$WORK/tmp/build" n=0 start=$SECONDS due
  mkdir -p "$dir"
  while ((SECONDS - start < WINDOW && n < WINDOW * RATE)); do
    due=$(((SECONDS - start + 1) * RATE))
    while ((n < due && n < WINDOW * RATE)); do
      n=$((n + 1))
      cp /bin/sleep "$dir/job-$n"
      "$dir/job-$n" "$HOLD" &
    done
    sleep 0.2
  done
  wait_children
  STARTED=$n
}
wait_children() {
  local p
  for p in $(jobs -p); do
    case " ${PIDS[*]} " in *" $p "*) ;; *) wait "$p" 2>/dev/null || true ;; esac
  done
}

echo "warming up ${WARMUP}s; load: $(cut -d' ' -f1-3 /proc/loadavg)"
sleep "$WARMUP"
measure quiet
for i in "${!SERVICES[@]}"; do
  eval "QUIET_$i=\$TOTAL_$i QUIET_THREAD_$i=\$THREAD_$i"
done
echo "quiet window done; load: $(cut -d' ' -f1-3 /proc/loadavg)"
measure churn
echo "churn window done ($STARTED programs); load: $(cut -d' ' -f1-3 /proc/loadavg)"

per_min() { awk -v t="$1" -v w="$WINDOW" -v h="$TPS" 'BEGIN { printf "%.2f", t / h * 60 / w }'; }
printf '%-11s %14s %14s %8s %20s %20s\n' service "quiet CPU-s/min" "churn CPU-s/min" ratio \
  "analyzer quiet" "analyzer churn"
for i in "${!SERVICES[@]}"; do
  q=QUIET_$i c=TOTAL_$i qa=QUIET_THREAD_$i ca=THREAD_$i
  ratio=$(awk -v q="${!q}" -v c="${!c}" 'BEGIN { if (q > 0) printf "%.2fx", c / q; else print "n/a" }')
  printf '%-11s %14s %14s %8s %20s %20s\n' "${LABELS[i]}" "$(per_min "${!q}")" "$(per_min "${!c}")" "$ratio" \
    "$(per_min "${!qa}")" "$(per_min "${!ca}")"
done
