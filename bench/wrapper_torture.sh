#!/usr/bin/env bash
# The Psyche road under kills: COUNT messages sent to one Psyche whose
# wrapper is killed (SIGKILL) every 300-1500 ms and started again with
# `live start`, its inner poll and CLI run left to end by themselves as after
# a crash. A stand-in `claude` notes every message it is given. Counts the
# messages whose sender was told DELIVERED or QUEUED but that never reached
# the CLI (lost; must be 0) and those the CLI got more than once (a kill
# during a run gives its message to the next wrapper again).
# Usage: bench/wrapper_torture.sh BUILD_DIR [COUNT]
set -euo pipefail
build=${1:-build}
count=${2:-500}
zor="$(cd "$(dirname "$build/zor")" && pwd)/zor"
[ -x "$zor" ] || { echo "wrapper_torture.sh: no zor binary at $zor" >&2; exit 1; }

home=$(mktemp -d)
export VER_EZUD="$home/zoz" HOME="$home"
mkdir -p "$home/bin" "$home/work"
cd "$home/work"
seen="$home/seen"
: >"$seen"
cat >"$home/bin/claude" <<EOF
#!/bin/sh
grep -o 'TORTURE-[0-9]*' >>"$seen"
echo ok
EOF
chmod +x "$home/bin/claude"
export PATH="$home/bin:$PATH"

# Ours, by pid: every process of this run's zor or stand-in under our home.
ours() {
  grep -lzx "VER_EZUD=$home/zoz" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true
}
cleanup() {
  "$zor" live stop tw >/dev/null 2>&1 || true
  for p in $(ours); do [ "$p" != $$ ] && [ "$p" != "$BASHPID" ] && kill -9 "$p" 2>/dev/null || true; done
  # A process started just before the kills may still write into the tree:
  # try again for a while rather than end the run with rm's failure.
  for ((t = 0; t < 20; t++)); do
    rm -rf "$home" 2>/dev/null && return 0
    for p in $(ours); do [ "$p" != $$ ] && [ "$p" != "$BASHPID" ] && kill -9 "$p" 2>/dev/null || true; done
    sleep 0.1
  done
  echo "wrapper_torture.sh: $home left behind" >&2
}
trap cleanup EXIT

wrapper_pid() { cat "$VER_EZUD/status/.psyche-wrapper-tw.pid" 2>/dev/null || true; }

start=$EPOCHREALTIME
"$zor" live start tw --period 5 >/dev/null
senders=()
for ((s = 0; s < 4; s++)); do
  (
    for ((i = s; i < count; i += 4)); do
      if err=$("$zor" send tw-psyche "bench$s" <<<"TORTURE-$i" 2>&1 >/dev/null); then
        case $err in DELIVERED:* | QUEUED:*) echo "TORTURE-$i" ;; esac
      fi
    done >"$home/acked.$s"
  ) &
  senders+=($!)
done
sending() { for p in "${senders[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done; return 1; }

kills=0
while sending; do
  sleep "$((RANDOM % 2)).$(printf '%03d' $((RANDOM % 1000)))"
  sleep 0.3
  pid=$(wrapper_pid)
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null && kills=$((kills + 1))
  sleep 0.05
  "$zor" live start tw --period 5 >/dev/null 2>&1 || true
done
wait "${senders[@]}"
cat "$home"/acked.* >"$home/acked"

# The last wrapper lives on: what is still queued or in flight reaches the CLI.
acked=$(wc -l <"$home/acked")
for ((t = 0; t < 120; t++)); do
  [ "$(sort -u "$seen" | comm -23 <(sort "$home/acked") - | wc -l)" -eq 0 ] && break
  sleep 1
done
end=$EPOCHREALTIME

lost=$(sort -u "$seen" | comm -23 <(sort "$home/acked") - | wc -l)
twice=$(sort "$seen" | uniq -d | wc -l)
set_aside=$(ls "$VER_EZUD/status" | grep -c '\.set-aside-' || true)
secs=$(awk -v a="${start/./}" -v b="${end/./}" 'BEGIN {printf "%.1f", (b - a) / 1e6}')
echo "wrapper_torture.sh: $count messages, $kills wrapper kills, ${secs} s"
echo "wrapper_torture.sh: $acked acknowledged, $lost lost (goal: 0), $twice run twice (kills during a run), $set_aside set aside"
[ "$lost" -eq 0 ]
