#!/usr/bin/env bash
# The message road under kills: SENDERS x EACH `zor send` processes to one
# perch whose `zor poll` is killed (SIGKILL) every 50-600 ms and started
# again. Counts the messages whose sender was told DELIVERED or QUEUED but that
# no poll printed (lost; must be 0) and those printed more than once.
# Usage: bench/torture.sh BUILD_DIR [SENDERS] [EACH]
set -euo pipefail
build=${1:-build}
senders=${2:-8}
each=${3:-200}
zor="$build/zor"
[ -x "$zor" ] || { echo "torture.sh: no zor binary at $zor" >&2; exit 1; }

home=$(mktemp -d)
poll_pid=
cleanup() {
  [ -n "$poll_pid" ] && kill -9 "$poll_pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export VER_EZUD="$home/zoz"
events="$home/events.txt"
: >"$events"

start=$EPOCHREALTIME
pids=()
for ((s = 0; s < senders; s++)); do
  (
    for ((i = 0; i < each; i++)); do
      if err=$("$zor" send tor "s$s" <<<"s$s-$i" 2>&1 >/dev/null); then
        case $err in DELIVERED:* | QUEUED:*) echo "s$s-$i" ;; esac
      fi
    done >"$home/acked.$s"
  ) &
  pids+=($!)
done

kills=0
running() { for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done; return 1; }
while running; do
  "$zor" poll tor --setup >>"$events" 2>/dev/null &
  poll_pid=$!
  sleep "0.$(printf '%03d' $((50 + RANDOM % 551)))"
  kill -9 "$poll_pid" 2>/dev/null || true
  wait "$poll_pid" 2>/dev/null || true
  poll_pid=
  kills=$((kills + 1))
done
wait
"$zor" poll tor --pulse-interval 2 >>"$events" 2>/dev/null
end=$EPOCHREALTIME

sed -n 's/^<EVENT type="msg" from="s[0-9]*">\(s[0-9]*-[0-9]*\)<\/EVENT>$/\1/p' "$events" | sort >"$home/printed"
cat "$home"/acked.* | sort >"$home/acked"
acked=$(wc -l <"$home/acked")
lost=$(comm -23 "$home/acked" <(sort -u "$home/printed") | wc -l)
repeated=$(uniq -d "$home/printed" | wc -l)
secs=$(awk -v a="${start/./}" -v b="${end/./}" 'BEGIN {printf "%.1f", (b - a) / 1e6}')
echo "torture.sh: $senders senders x $each messages, $kills poll kills, ${secs} s"
echo "torture.sh: $acked acknowledged, $lost lost (goal: 0), $repeated printed twice (at most one per kill)"
[ "$lost" -eq 0 ]
