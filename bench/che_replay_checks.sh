#!/usr/bin/env bash
# What the engine makes of generated series, replayed through che_replay over a few seeds each:
# a disk filling steadily is raised with its pace and time left and alarmed before it is full; a
# disk jump far from its limit is never an alarm; a recurring job learned before a restart is no
# alarm after it; a processor pinned from the first row is raised from its first readings; rises
# that fall back on their own raise nothing from the fourth on; a creeping temperature is an
# early warning well before its threshold and an alarm only at it; a floor that rises under
# bursts is raised within minutes of ten. Reads the per-seed lines che_replay --matrix prints on
# its error stream:
#   phase P KIND seed S: early warning ..., alarm ..., ...
#     [T s] EARLY WARNING|ALARM TYPE:ID:METRIC (SOURCE, confidence C): SUMMARY
# usage: che_replay_checks.sh PATH/TO/che_replay
set -u
tool=${1:?usage: che_replay_checks.sh PATH/TO/che_replay}
seeds=3
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The raises of one seed's run: "T LEVEL KEY | SUMMARY" per line (LEVEL 1 early warning, 2 alarm).
raises() { # output kind seed
    awk -v kind="$2" -v seed="$3" '
        /^phase [0-9]+ / { inside = ($3 == kind && $5 == seed ":") ; next }
        inside && /^  \[[0-9.]+ s\] (EARLY WARNING|ALARM) / {
            t = substr($1, 2)
            level = ($3 == "ALARM") ? 2 : 1
            key = (level == 2) ? $4 : $5
            summary = $0
            sub(/^[^)]*\): /, "", summary)
            print t, level, key, "|", summary
        }' <<<"$1"
}

# The generated value at replay second T (rows are 5 s apart from 0).
value_at() { # csv t
    awk -F, -v t="$2" 'NR > 1 && $1 + 0 == t + 0 { print $2; exit }' <<<"$1"
}

# Sets `out` to the matrix run's output for one kind over the seeds.
run_matrix() { # kind rows [extra arguments]
    local kind=$1 rows=$2
    shift 2
    if ! out=$("$tool" --matrix --kinds "$kind" --phases 0 --seeds "$seeds" --rows "$rows" "$@" 2>&1); then
        fail "$kind: che_replay exited with an error"
    fi
    for s in $(seq 1 "$seeds"); do
        grep -q "^phase 0 $kind seed $s: " <<<"$out" || fail "$kind seed $s: no result line"
    done
    if grep -q "could not be saved" <<<"$out"; then fail "$kind: the engine's state could not be saved"; fi
}

# A disk filling steadily from 50-60 % towards 97 %: a raise that names its pace and the time left,
# and an alarm, both while the volume is still short of full.
full=97
run_matrix diskfill 3000
for s in $(seq 1 "$seeds"); do
    csv=$("$tool" --generate diskfill --rows 3000 --seed "$s")
    list=$(raises "$out" diskfill "$s" | grep ' Disk:vda:usage_percent ')
    trend=$(grep -E '(points an hour|%/h|per hour).*full in about [0-9]' <<<"$list" | head -1)
    if [ -z "$trend" ]; then
        fail "diskfill seed $s: no raise names the pace and the time left: $list"
    else
        v=$(value_at "$csv" "${trend%% *}")
        awk -v v="$v" -v f="$full" 'BEGIN { exit !(v != "" && v + 0 < f - 1) }' ||
            fail "diskfill seed $s: pace and time left only at ${v:-?} %: $trend"
    fi
    alarm=$(awk '$2 == 2' <<<"$list" | head -1)
    if [ -z "$alarm" ]; then
        fail "diskfill seed $s: no alarm: $list"
    else
        v=$(value_at "$csv" "${alarm%% *}")
        awk -v v="$v" -v f="$full" 'BEGIN { exit !(v != "" && v + 0 < f - 1) }' ||
            fail "diskfill seed $s: the alarm came at ${v:-?} %, full: $alarm"
    fi
done

# Another program writes 6-10 % of a volume at 20-35 % used within two minutes: far from the limit,
# an early warning at most.
run_matrix diskjump 900
for s in $(seq 1 "$seeds"); do
    alarms=$(raises "$out" diskjump "$s" | awk '$2 == 2')
    [ -z "$alarms" ] || fail "diskjump seed $s: alarmed: $alarms"
done

# A job that recurs every quarter hour, met four times or more before the engine is stopped, saved
# and restored at row 900 (75 min): its runs after the restart raise no alarm.
restart=900
run_matrix recurring 1500 --restart-at "$restart"
for s in $(seq 1 "$seeds"); do
    after=$(raises "$out" recurring "$s" | awk -v t="$((restart * 5))" '$1 + 0 >= t && $2 == 2')
    [ -z "$after" ] || fail "recurring seed $s: alarmed after the restart: $after"
done

# A processor pinned at 98.5-99.6 % from the first row: an early warning within two minutes and
# an alarm within sixteen, with no learned normal to wait for.
run_matrix pinned 240
for s in $(seq 1 "$seeds"); do
    list=$(raises "$out" pinned "$s" | grep ' CPU:Overall:utilization_percent ')
    first=$(head -1 <<<"$list")
    awk -v t="${first%% *}" 'BEGIN { exit !(t != "" && t + 0 <= 120) }' ||
        fail "pinned seed $s: not raised within two minutes: $list"
    alarm=$(awk '$2 == 2' <<<"$list" | head -1)
    awk -v t="${alarm%% *}" 'BEGIN { exit !(t != "" && t + 0 <= 960) }' ||
        fail "pinned seed $s: no alarm within sixteen minutes: $list"
done

# Memory and a disk that climb and fall back on their own to about the same top again and again:
# once they have fallen back three times, their climbs raise nothing.
# (kind, rows, the fall between two rows that marks a drop back to the base)
for spec in memcycle:5400:5 diskcycle:3600:1; do
    IFS=: read -r kind rows drop <<<"$spec"
    run_matrix "$kind" "$rows"
    for s in $(seq 1 "$seeds"); do
        later=$(grep "^phase 0 $kind seed $s: " <<<"$out" | sed -n 's/.*, after 3rd \([0-9]*\),.*/\1/p')
        [ "$later" = "0" ] || fail "$kind seed $s: ${later:-?} alarm(s) from the fourth climb on"
        # No early warning either once the third drop back has begun.
        csv=$("$tool" --generate "$kind" --rows "$rows" --seed "$s")
        third=$(awk -F, -v drop="$drop" '
            NR > 2 && prev - $2 > drop && (falls == 0 || $1 - last > 600) { last = $1; if (++falls == 3) { print $1; exit } }
            NR > 1 { prev = $2 }' <<<"$csv")
        if [ -z "$third" ]; then
            fail "$kind seed $s: fewer than three drops in $rows rows"
        else
            late=$(raises "$out" "$kind" "$s" | awk -v t="$third" '$1 + 0 > t + 0')
            [ -z "$late" ] || fail "$kind seed $s: raised after its third drop: $late"
        fi
    done
done

# A processor temperature creeping 5-9 °C an hour from its normal towards the configured threshold
# of 80 °C: an early warning while well below the threshold; an alarm only once at it.
run_matrix tempcreep 4200
for s in $(seq 1 "$seeds"); do
    csv=$("$tool" --generate tempcreep --rows 4200 --seed "$s")
    list=$(raises "$out" tempcreep "$s" | grep ' CPU:Overall:temperature ')
    first=$(head -1 <<<"$list")
    if [ -z "$first" ]; then
        fail "tempcreep seed $s: not raised: $(raises "$out" tempcreep "$s")"
    else
        v=$(value_at "$csv" "${first%% *}")
        awk -v v="$v" 'BEGIN { exit !(v != "" && v + 0 < 75) }' ||
            fail "tempcreep seed $s: first raised only at ${v:-?} °C: $first"
    fi
    while read -r alarm; do
        [ -n "$alarm" ] || continue
        v=$(value_at "$csv" "${alarm%% *}")
        awk -v v="$v" 'BEGIN { exit !(v != "" && v + 0 >= 78) }' ||
            fail "tempcreep seed $s: alarmed at ${v:-?} °C, below the threshold: $alarm"
    done < <(awk '$2 == 2' <<<"$list")
done

# A desktop whose floor rises 22-28 points for good under its bursts (from row 1000): raised
# within thirteen minutes.
run_matrix floorrise 1500
for s in $(seq 1 "$seeds"); do
    first=$(raises "$out" floorrise "$s" | awk '$1 + 0 >= 5000' | head -1)
    awk -v t="${first%% *}" 'BEGIN { exit !(t != "" && t + 0 <= 5000 + 780) }' ||
        fail "floorrise seed $s: the floor rise not raised within thirteen minutes: ${first:-nothing}"
done

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all che_replay checks passed"
