#!/usr/bin/env bash
# Writes the seed inputs of every fuzz target into <out>/<target>/: the test fixtures, the
# tests' inline cases, and, for the binary formats, a valid file written by the target itself
# (KORVALIS_FUZZ_WRITE_SEED). Usage: seeds.sh <source root> <fuzz binaries> <out>
set -euo pipefail
src="$1"; bin="$2"; out="$3"
fx="$src/tests/fixtures"
rm -rf "$out"
mkdir -p "$out"

seed() {  # seed <target> <name>: standard input becomes the seed
  mkdir -p "$out/$1"
  cat >"$out/$1/$2"
}

# The pure /proc and SMBIOS parsers: the first byte picks the parser (proc_text_fuzz.cpp).
proc() {  # proc <selector> <name> <file>
  [ -f "$3" ] && { printf "\\x$(printf %02x "$1")"; head -c 8192 "$3"; } | seed proc_text "$2"
  return 0
}
proc 0 stat "$fx/machine/proc/stat"
proc 1 meminfo "$fx/machine/proc/meminfo"
proc 2 loadavg "$fx/machine/proc/loadavg"
proc 2 vmstat "$fx/machine/proc/vmstat"
proc 3 diskstats "$fx/machine/proc/diskstats"
proc 4 pid-stat "$fx/machine/proc/100/stat"
proc 4 pid-stat-odd "$fx/machine/proc/300/stat"
proc 5 pid-status "$fx/machine/proc/100/status"
proc 6 cmdline "$fx/machine/proc/100/cmdline"
proc 6 cgroup "$fx/proc/basic/proc/700/cgroup"
proc 7 cpuinfo "$fx/machine/proc/cpuinfo"
proc 8 route "$fx/machine/proc/net/route"
proc 8 resolv "$fx/machine/etc/resolv.conf"
proc 9 tcp "$fx/proc/basic/proc/net/tcp"
proc 10 mountinfo "$fx/machine/proc/self/mountinfo"
for f in "$fx"/proc/gpu/proc/1000/fdinfo/*; do proc 11 "fdinfo-$(basename "$f")" "$f"; done
proc 12 os-release "$fx/machine/etc/os-release"
dmi="$(find "$fx" -path '*dmi/tables/DMI' -type f | head -1)"
[ -n "$dmi" ] && proc 13 dmi "$dmi"

# /sys and /proc trees in the format `head` prints for several files (fuzz_support.h BuildTree).
tree() {  # tree <name> <root> <subfolders...>
  local name="$1" root="$2"; shift 2
  (cd "$root" && { find "$@" \( -type f -o -type l \) 2>/dev/null || true; } | sort | while read -r f; do
    if [ -L "$f" ]; then
      printf '==> %s -> %s <==\n' "$f" "$(readlink "$f")"
    else
      printf '==> %s <==\n' "$f"; head -c 2048 "$f"
      if [ -n "$(tail -c1 "$f")" ]; then echo; fi
    fi
  done) | seed sysfs_tree "$name"
}
tree desktop "$fx/sysfs/desktop" sys proc usr
tree laptop "$fx/sysfs/laptop" sys proc usr
tree machine-net "$fx/machine" sys/class/net proc/net etc/resolv.conf
tree machine-block "$fx/machine" sys/block sys/class/block proc/diskstats proc/meminfo sys/class/dmi

# HTTP requests from the server tests' cases; "$PORT" is the server's port (http_routes_fuzz.cpp).
req() {  # req <name> <method> <target> [body] [content type]
  local body="${4-}" type="${5:-application/json}" r
  r="$2 $3 HTTP/1.1\r\nHost: 127.0.0.1:\$PORT\r\nOrigin: http://127.0.0.1:\$PORT\r\n"
  [ "$2" = POST ] && r+="Content-Type: $type\r\nContent-Length: ${#body}\r\n"
  printf '%b%s' "$r\r\n" "$body" | seed http_routes "$1"
  { printf '\x07'; printf '%b%s' "$r\r\n" "$body"; } | seed http_request "$1"
}
req health GET /health
req sensors GET '/api/sensors?x=1'
req processes GET /api/processes/cpu
req config GET /api/config
req config-post POST /api/config '{"LANGUAGE":"en","HARDWARE_POLL_MS":"500"}'
req set-view POST /api/set-view '{"view":"gpu"}'
req verify POST /api/verify-process '{"process_name":"a.exe"}'
req feedback POST /api/che/anomaly-feedback '{"anomalyId":"CHE_00ff-1.2:3","feedback":"correct"}'
req resolve POST /api/che/resolve-anomaly '{"anomalyId":"x1","resolution":"fixed"}'
req suppress POST /api/alerts/a1/suppress '{"days":3}'
req acknowledge POST /api/alerts/a1/acknowledge '{}'
req first-run-form POST /first-run 'company_name=%CE%A9%CE%BC+%26+Sons&user_full_name=Jane%20Doe' \
  application/x-www-form-urlencoded
req first-run-json POST /first-run '{"company_name":"  Acme   Corp ","user_full_name":"Jane"}'
req update-check POST /api/update/check ''
req decisions GET '/api/che/decision-records?subsystem=cpu&tier=alarm&since=0'
req decisions-unknown-filter GET '/api/che/decision-records?tier=early&explain=1'
req read-route-post POST /api/sensors '{}'
req set-view-not-json POST /api/set-view 'view=gpu'
req static GET /assets/index.js
req traversal GET '/assets/..%2f..%2findex.html'

# Settings: the tests' cases and the template the manager writes on first start.
printf 'LOG_LEVEL=Debug\nHARDWARE_POLL_MS=500\n# note\nTEMP_UNIT=f\r\nLOG_LEVEL_HTTPSERVER=Trace\n' | seed config cases
printf 'CHE_GROWTH_THRESHOLD=0.5\nALLOW_ADVANCED_CHE_TUNING=1\nDB_RETAIN_SMART_DATA_DAYS=-1\n=x\nnoeq\n' | seed config tuning

# dpkg status files; the real one cut after its first stanzas.
for f in "$fx"/dpkg/*.status; do seed dpkg_status "$(basename "$f")" <"$f"; done
awk 'BEGIN{RS="";ORS="\n\n"} NR<=12' "$fx/dpkg/real/var/lib/dpkg/status" | seed dpkg_status real-head

for f in "$fx"/inventory/smartctl/*.json; do seed smartctl_json "$(basename "$f")" <"$f"; done
for f in "$fx"/sysfs/*.reply; do seed sidecar_reply "$(basename "$f")" <"$f"; done

# Update packages: tar and gzip'ed tar of the fixture web UI.
mkdir -p "$out/package_archive"
tar -C "$fx/webui" -cf "$out/package_archive/ui.tar" index.html assets/index.js
tar -C "$fx/webui" -czf "$out/package_archive/ui.tar.gz" index.html favicon.ico

# Binary formats written by the targets themselves.
write_seed() {  # write_seed <target> <name> [kind]; skipped when that target is not built
  [ -x "$bin/$1_fuzz" ] || return 0
  mkdir -p "$out/$1"
  KORVALIS_FUZZ_WRITE_SEED="$out/$1/$2" KORVALIS_FUZZ_SEED_KIND="${3-}" "$bin/$1_fuzz" >/dev/null 2>&1
}
write_seed config template
write_seed update_manifest manifest.pb
write_seed lstm_model model.bin
write_seed evolving_network v3.bin
write_seed evolving_network v2.bin v2
mkdir -p "$out/telemetry_conversions"
head -c 512 "$fx/sysfs/desktop.reply" | seed telemetry_conversions text

# DNS replies: one A record behind a compressed name, a CNAME then an A record, no answer, and
# NXDOMAIN.
dns() { printf '%b' "$2" | seed dns_reply "$1"; }
q='\x12\x34\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00\x07example\x03com\x00\x00\x01\x00\x01'
dns a "$q"'\xc0\x0c\x00\x01\x00\x01\x00\x00\x0e\x10\x00\x04\x5d\xb8\xd8\x22'
dns cname-a '\x12\x34\x81\x80\x00\x01\x00\x02\x00\x00\x00\x00\x03www\x07example\x03com\x00\x00\x01\x00\x01\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x02\xc0\x10\xc0\x10\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x00\x00\x01'
dns no-answer '\x12\x34\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00\x07example\x03com\x00\x00\x01\x00\x01'
dns nxdomain '\x12\x34\x81\x83\x00\x01\x00\x00\x00\x00\x00\x00\x07example\x03com\x00\x00\x01\x00\x01'

# Inputs that once crashed a target (fuzz/regressions/<target>/) stay in its corpus for good.
for d in "$src"/fuzz/regressions/*/; do
  [ -d "$d" ] || continue
  t="$(basename "$d")"
  mkdir -p "$out/$t"
  for f in "$d"*; do
    if [ -f "$f" ]; then cp "$f" "$out/$t/regression-$(basename "$f")"; fi
  done
done
