#!/usr/bin/env bash
# Writes the telemetry history a running service keeps (its telemetry_realtime rows) in the
# batch format of che_replay: "timestamp,component_type,component_id,metric_name,value", one
# line per stored value, the values of one snapshot under one timestamp. The database is opened
# read-only, so a running service can keep writing it.
#
#   bench/export_telemetry.sh <korvalis.db> [out.csv] [first_unix_second] [last_unix_second]
set -euo pipefail

db=${1:?usage: export_telemetry.sh <korvalis.db> [out.csv] [first_unix_second] [last_unix_second]}
out=${2:-/dev/stdout}
first=${3:-0}
last=${4:-9223372036854775807}
case "$first$last" in *[!0-9]*) echo "times are whole Unix seconds" >&2; exit 2 ;; esac
command -v sqlite3 >/dev/null || { echo "sqlite3 is needed (Debian package sqlite3)" >&2; exit 2; }

sqlite3 -readonly -batch -noheader -separator , "file:${db}?mode=ro" \
  "SELECT timestamp, component_type, component_id, metric_name, value FROM telemetry_realtime
   WHERE value IS NOT NULL AND timestamp BETWEEN ${first} AND ${last}
   ORDER BY timestamp, id;" >"$out"
