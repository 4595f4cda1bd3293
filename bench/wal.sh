#!/usr/bin/env bash
# What a prompt, a send and a poll cost on a perch that took 100,000
# messages (all drained) beside a fresh perch, in one run: every opening of
# a spool reads what its WAL holds now, and that must not cost what the WAL
# once held. The perch's spool is first as an older build left it: its
# -wal grown to about 46 MB, every frame folded into the main file and the
# WAL started over, its frames past the few written since left from before.
# Then the same after the WAL's next checkpoint, which cuts it back.
# `hook-prompt` finds nothing pending, `send` spools one message (no
# listener), `poll --once` prints one of those.
# Usage: bench/wal.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-31}
zor=$(realpath "$build/zor")
[ -x "$zor" ] || { echo "wal.sh: no zor binary at $zor" >&2; exit 1; }
command -v python3 >/dev/null || { echo "wal.sh: needs python3" >&2; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
say() { echo "wal.sh: $*"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }
verdict() { awk -v v="$1" -v g="$2" 'BEGIN {if (v <= g) print "met"; else printf "not met (%.2fx the goal)\n", v / g}'; }
ms() { awk -v u="$1" 'BEGIN {printf "%.1f", u / 1000}'; }
mb() { awk -v b="$(stat -c %s "$1" 2>/dev/null || echo 0)" 'BEGIN {printf "%.1f MB", b / 1e6}'; }
mid() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

echo '{"session_id":"bench","hook_event_name":"UserPromptSubmit","prompt":"hi","cwd":"/","transcript_path":"/t"}' \
  >"$root/prompt.json"

# A perch of this session (ready, a record naming this script as its
# session's process), made the way a listener makes it, in a home of its own.
make_perch() {
  export VER_EZUD="$root/$1/zoz"
  mkdir -p "$VER_EZUD/kivery"
  "$zor" poll hp --setup >/dev/null 2>&1 &
  local p=$! i
  for ((i = 0; i < 200; i++)); do
    [ -e "$VER_EZUD/kivery/hp/ready" ] && break
    sleep 0.02
  done
  kill -TERM "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  printf 'first\n' | "$zor" send hp bench-tx >/dev/null 2>&1 || true
  # Here, as in the timed runs, the hook's parent is this script.
  "$zor" hook-prompt <"$root/prompt.json" 2>/dev/null | grep -q first ||
    { echo "wal.sh: hook-prompt found no message for the perch of $1" >&2; exit 1; }
}

# The spool of hp as an older build left it after 100,000 messages, all
# drained: queued in batches and marked delivered in batches while no
# checkpoint ran, so its -wal grew to about 46 MB, then folded into the main
# file and started over by one more message, the WAL kept at its size.
took_100k() {
  python3 - "$VER_EZUD/kivery/hp/spool.db" <<'PY'
import os, shutil, sqlite3, sys
db = sys.argv[1]
c = sqlite3.connect(db, isolation_level=None)
c.execute("PRAGMA wal_autocheckpoint = 0")
c.execute("PRAGMA journal_size_limit = -1")
for first in range(0, 100000, 1000):
    c.execute("BEGIN")
    c.executemany("INSERT INTO messages (from_id, body, created_at) VALUES ('bench-tx', ?, strftime('%s', 'now'))",
                  (("message %d %s" % (i, "x" * 60),) for i in range(first, first + 1000)))
    c.execute("COMMIT")
# Marked one at a time, as drains mark them, then the rest at once: a WAL
# of about 46 MB.
first = c.execute("SELECT MIN(id) FROM messages WHERE delivered = 0").fetchone()[0]
while os.path.getsize(db + "-wal") < 34e6:
    c.execute("UPDATE messages SET delivered = 1 WHERE id = ?", (first,))
    first += 1
c.execute("UPDATE messages SET delivered = 1")
c.execute("PRAGMA wal_checkpoint(PASSIVE)")
c.execute("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('bench-tx', 'then', 0, 1)")
# A copy while the connection is open: its close would fold and remove the WAL.
for suffix in ("", "-wal", "-shm"):
    shutil.copy(db + suffix, db + ".copy" + suffix)
c.close()
for suffix in ("", "-wal", "-shm"):
    os.replace(db + ".copy" + suffix, db + suffix)
PY
}

# Wall time and CPU time (user and system) of one run of `$@` in
# microseconds, into T and C; it runs in this shell, so its parent is this
# script (the hooks' session process). The wall time is read off the
# microsecond clock (bash's own `time` counts milliseconds, too coarse for
# runs of a few); the CPU time moves less with the machine's load.
one_run() {
  local TIMEFORMAT='%3U %3S' start=$EPOCHREALTIME end
  { time "$@" <"$input" >/dev/null 2>&1 || true; } 2>"$root/time.txt"
  end=$EPOCHREALTIME
  T=$((10#${end//[.,]/} - 10#${start//[.,]/}))
  read -r C < <(awk '{printf "%d\n", ($1 + $2) * 1e6}' "$root/time.txt")
}
echo sent >"$root/sent.txt"

# The three commands on the perch of the home `$1` and on the fresh perch,
# their runs in turns so that a change of load between two series does not
# pass for a difference of the perches: `hook-prompt` with nothing pending,
# `send` spooling one message (no listener), `poll --once` printing one of
# those. Each median in microseconds goes into MED[$2.<command>], the fresh
# perch's into MED[fresh.$2.<command>].
declare -A MED
time_both() {
  local home=$1 key=$2 cmd i which
  for cmd in hook-prompt send poll; do
    local ours=() fresh=() ours_cpu=() fresh_cpu=()
    for ((i = 0; i < runs; i++)); do
      # Each first in turn: neither always meets what the other left (a sync under way).
      local order=("$home" fresh)
      ((i % 2)) && order=(fresh "$home")
      for which in "${order[@]}"; do
        export VER_EZUD="$root/$which/zoz"
        case $cmd in
          hook-prompt) input="$root/prompt.json" one_run "$zor" hook-prompt ;;
          send) input="$root/sent.txt" one_run "$zor" send hp bench-tx ;;
          poll) input=/dev/null one_run "$zor" poll hp --once --pulse-interval 1 ;;
        esac
        if [ "$which" = fresh ]; then
          fresh+=("$T") fresh_cpu+=("$C")
        else
          ours+=("$T") ours_cpu+=("$C")
        fi
      done
    done
    MED[$key.$cmd]=$(mid "${ours[@]}")
    MED[fresh.$key.$cmd]=$(mid "${fresh[@]}")
    MED[cpu.$key.$cmd]=$(mid "${ours_cpu[@]}")
    MED[cpu.fresh.$key.$cmd]=$(mid "${fresh_cpu[@]}")
  done
}
report() {
  local key=$1 what=$2 cmd line="" r c
  for cmd in hook-prompt send poll; do
    r=$(ratio "${MED[$key.$cmd]}" "${MED[fresh.$key.$cmd]}")
    c=$(ratio "${MED[cpu.$key.$cmd]}" "${MED[cpu.fresh.$key.$cmd]}")
    line+="$cmd $(ms "${MED[$key.$cmd]}") ms beside $(ms "${MED[fresh.$key.$cmd]}") (${r}x: $(verdict "$r" 1.1);"
    line+=" CPU $(ms "${MED[cpu.$key.$cmd]}") beside $(ms "${MED[cpu.fresh.$key.$cmd]}") ms, ${c}x); "
  done
  say "$what: ${line%; }"
}

# Sends `$1` messages to hp and drains them with a stream poll.
send_and_drain() {
  local n=$1 i fifo="$root/drain"
  for ((i = 0; i < n; i++)); do printf 'more %s\n' "$i" | "$zor" send hp bench-tx >/dev/null 2>&1 || true; done
  rm -f "$fifo"
  mkfifo "$fifo"
  "$zor" poll hp >"$fifo" 2>/dev/null &
  local p=$!
  head -n "$n" "$fifo" >/dev/null
  kill -TERM "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

make_perch fresh
make_perch took
took_100k
wal="$root/took/zoz/kivery/hp/spool.db-wal"
say "a perch that took 100,000 messages, all drained, as an older build left it: spool.db $(mb "${wal%-wal}")," \
  "-wal $(mb "$wal"); a fresh perch: -wal $(mb "$root/fresh/zoz/kivery/hp/spool.db-wal")"
# The reads of one `zor send` to hp in the home `$1`, the WAL's and SQLite's.
preads() {
  if command -v strace >/dev/null; then
    VER_EZUD="$root/$1/zoz" strace -f -qq -e trace=pread64 -o "$root/preads.txt" "$zor" send hp bench-tx \
      <"$root/sent.txt" >/dev/null 2>&1 || true
    echo "$(grep -c 'pread64(' "$root/preads.txt" || true) pread64 calls"
  else
    echo "pread64 calls not counted (no strace)"
  fi
}
time_both took old
report old "on it, beside the fresh perch ($runs runs each, in turns)"
say "  its -wal after them: $(mb "$wal"); one send to it: $(preads took), to the fresh perch: $(preads fresh)"

# The next checkpoint: the automatic one once the WAL holds 1000 frames.
export VER_EZUD="$root/took/zoz"
send_and_drain 400
say "after 400 more messages, sent and drained (a checkpoint, then the WAL started over): -wal $(mb "$wal")"
# What a WAL holds now costs each opening what it holds, fresh perch or old
# alike: both start over here, so that each holds what the timed runs write
# and only the perch's history differs.
for which in took fresh; do
  python3 -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1]).execute("PRAGMA wal_checkpoint(TRUNCATE)")' \
    "$root/$which/zoz/kivery/hp/spool.db"
done
time_both took new
report new "on it then, both WALs started over, beside the fresh perch"
say "  their -wal after the runs: $(mb "$wal") beside $(mb "$root/fresh/zoz/kivery/hp/spool.db-wal")"
