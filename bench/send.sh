#!/usr/bin/env bash
# Whole-process cost of `zor send` delivering to a listening `zor poll`, beside
# the cost of starting /bin/true. Usage: bench/send.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-200}
zor="$build/zor"
[ -x "$zor" ] || { echo "send.sh: no zor binary at $zor" >&2; exit 1; }

home=$(mktemp -d)
poll_pid=
cleanup() {
  [ -n "$poll_pid" ] && kill "$poll_pid" 2>/dev/null && wait "$poll_pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export VER_EZUD="$home/zoz"

# Stream mode: one event line per delivery, until the perch's ready file goes.
"$zor" poll bench-perch --setup >"$home/events.txt" 2>"$home/poll.err" &
poll_pid=$!
for _ in $(seq 100); do
  [ -e "$VER_EZUD/kivery/bench-perch/ready" ] && break
  sleep 0.05
done
[ -e "$VER_EZUD/kivery/bench-perch/ready" ] || { echo "send.sh: poll did not start" >&2; cat "$home/poll.err" >&2; exit 1; }

# Prints the median wall time in microseconds of running "$@" $runs times.
median_us() {
  local samples=() start end
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    "$@" <<<"ping $i" >/dev/null 2>&1
    end=$EPOCHREALTIME
    samples+=($(( (${end/./} - ${start/./}) )))
  done
  printf '%s\n' "${samples[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2] + a[NR/2+1]) / 2)}'
}

"$zor" send bench-perch bench-sender <<<"warm-up" 2>/dev/null
send_us=$(median_us "$zor" send bench-perch bench-sender)
true_us=$(median_us /bin/true)
delivered=$(grep -c '^<EVENT type="msg" from="bench-sender">ping' "$home/events.txt" || true)
ratio=$(awk -v s="$send_us" -v t="$true_us" 'BEGIN {printf "%.1f", (t > 0) ? s / t : 0}')
echo "send.sh: zor send to a listening poll: median ${send_us} us over ${runs} runs (${delivered} delivered live)"
echo "send.sh: /bin/true:                    median ${true_us} us (zor send = ${ratio}x; goal: under 3000 us and within 4x)"
