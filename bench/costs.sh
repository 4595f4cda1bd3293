#!/usr/bin/env bash
# What the calls made on every prompt and tool use cost as a perch's history
# grows, each beside its floor measured in the same run: a stream poll
# emptying a backlog, an idle poll's CPU, the message hooks with a long queue
# or a long history, the hooks with many perches, the syncs of a spooled
# `zor send`, `zor --version` and SessionStart on a listener and on a live perch.
# Usage: bench/costs.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-21}
zor=$(realpath "$build/zor")
[ -x "$zor" ] || { echo "costs.sh: no zor binary at $zor" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "costs.sh: needs sqlite3 (scripts/setup installs it)" >&2; exit 1; }

root=$(mktemp -d)
poll_pid=
cleanup() {
  [ -n "$poll_pid" ] && kill -9 "$poll_pid" 2>/dev/null && wait "$poll_pid" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT

say() { echo "costs.sh: $*"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }
verdict() { awk -v v="$1" -v g="$2" 'BEGIN {if (v <= g) print "met"; else printf "not met (%.2fx the goal)\n", v / g}'; }

# A home tree of its own for each case, so one case's perches are not another's.
use_home() {
  export VER_EZUD="$root/$1/zoz"
  kiv="$VER_EZUD/kivery"
  mkdir -p "$kiv"
}

# Wall time of one run in microseconds, into T; the command runs in this
# shell, so its parent is this script (the hooks' session process).
input=/dev/null
one_run() {
  local s=$EPOCHREALTIME
  "$@" <"$input" >/dev/null 2>&1 || true
  local e=$EPOCHREALTIME
  T=$((${e/./} - ${s/./}))
}
# Median of its arguments.
mid() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
# Median of $runs runs, in microseconds, into MED.
median() {
  local xs=() i
  for ((i = 0; i < runs; i++)); do
    one_run "$@"
    xs+=("$T")
  done
  MED=$(mid "${xs[@]}")
}
ms() { awk -v u="$1" 'BEGIN {printf "%.1f", u / 1000}'; }

# A perch of this session (ready, a record naming this script as its
# session's process), made the way a listener makes it; more arguments go to
# the poll (--live for a live perch).
make_perch() {
  "$zor" poll "$@" --setup >/dev/null 2>&1 &
  local p=$! i
  for ((i = 0; i < 200; i++)); do
    [ -e "$kiv/$1/ready" ] && break
    sleep 0.02
  done
  kill -TERM "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

# N rows from one sender in the spool of $1, delivered ($3 = 1) or waiting.
seed() {
  local id=$1 n=$2 delivered=${3:-0}
  printf 'seed\n' | "$zor" send "$id" bench-tx >/dev/null 2>&1 || true
  sqlite3 "$kiv/$id/spool.db" >/dev/null <<SQL
DELETE FROM messages;
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < $n)
INSERT INTO messages (from_id, body, created_at, delivered) SELECT 'bench-tx', 'queued message ' || i, strftime('%s', 'now'), $delivered FROM c;
SQL
}

# ---- a stream poll emptying a backlog -------------------------------------
backlog_ms() {
  local n=$1 fifo s e
  use_home "backlog-$n"
  seed bk "$n"
  fifo="$root/backlog-$n/out"
  mkfifo "$fifo"
  s=$EPOCHREALTIME
  "$zor" poll bk >"$fifo" 2>/dev/null &
  poll_pid=$!
  head -n "$n" "$fifo" >/dev/null
  e=$EPOCHREALTIME
  kill -TERM "$poll_pid" 2>/dev/null || true
  wait "$poll_pid" 2>/dev/null || true
  poll_pid=
  PER=$(awk -v t=$((${e/./} - ${s/./})) -v n="$n" 'BEGIN {printf "%.3f", t / n / 1000}')
}
backlog_ms 1000
per_1k=$PER
backlog_ms 10000
per_10k=$PER
backlog_ms 100000
per_100k=$PER
say "stream poll emptying a backlog: ${per_1k} ms/msg at 1k, ${per_10k} at 10k, ${per_100k} at 100k" \
  "(100k/1k = $(ratio "$per_100k" "$per_1k")x; goal: linear, <= 2 ms/msg at 100k: $(verdict "$per_100k" 2))"

# ---- an idle poll's CPU, by delivered rows kept ----------------------------
idle_cpu_ms() {
  local rows=$1 secs=5 ticks
  use_home "idle-$rows"
  seed idle "$rows" 1
  "$zor" poll idle >/dev/null 2>&1 &
  poll_pid=$!
  sleep "$secs"
  ticks=$(awk '{print $14 + $15}' "/proc/$poll_pid/stat")
  kill -TERM "$poll_pid" 2>/dev/null || true
  wait "$poll_pid" 2>/dev/null || true
  poll_pid=
  CPU=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v s="$secs" 'BEGIN {printf "%.0f", t * 1000 / hz * 10 / s}')
}
idle_cpu_ms 0
idle_0=$CPU
idle_cpu_ms 100000
idle_100k=$CPU
say "idle poll CPU per 10 s: ${idle_0} ms with 0 delivered rows, ${idle_100k} ms with 100k" \
  "(goal: flat; $(ratio "$idle_100k" "$((idle_0 > 10 ? idle_0 : 10))")x of the empty case, floor 10 ms)"

# ---- the message hooks by queue and history --------------------------------
echo '{"session_id":"bench","hook_event_name":"UserPromptSubmit","prompt":"hi","cwd":"/","transcript_path":"/t"}' \
  >"$root/prompt.json"
input="$root/prompt.json"
use_home hook-empty
make_perch hp
seed hp 0
median "$zor" hook-prompt
hook_empty=$MED
use_home hook-queued
make_perch hp
seed hp 100000
median "$zor" hook-prompt
hook_queued=$MED
use_home hook-history
make_perch hp
seed hp 100000 1
median "$zor" hook-prompt
hook_history=$MED
q=$(ratio "$hook_queued" "$hook_empty")
h=$(ratio "$hook_history" "$hook_empty")
say "hook-prompt: $(ms "$hook_empty") ms with an empty spool, $(ms "$hook_queued") ms with 100k queued (${q}x;" \
  "goal <= 2x: $(verdict "$q" 2)), $(ms "$hook_history") ms with 100k delivered (${h}x; goal <= 1.2x: $(verdict "$h" 1.2))"

# ---- the hooks with 10k perches --------------------------------------------
use_home perches
make_perch hp
seed hp 0
record=$(<"$kiv/hp/info.json")
dirs=()
for ((i = 0; i < 10000; i++)); do dirs+=("$kiv/other-$i"); done
mkdir "${dirs[@]}"
for ((i = 0; i < 10000; i++)); do
  # Perches of other sessions: same record, another id and session process.
  r=${record//\"hp\"/\"other-$i\"}
  printf '%s' "${r//\"parent_pid\":/\"parent_pid\":1$i}" >"$kiv/other-$i/info.json"
  : >"$kiv/other-$i/ready"
done
median "$zor" hook-prompt
hook_perches=$MED
echo '{"session_id":"bench-new","hook_event_name":"SessionStart","source":"startup","cwd":"/"}' >"$root/start.json"
input="$root/start.json"
median "$zor" plugin-session-start
start_perches=$MED
# A session that has no perch: its hooks miss the session cache every time.
rm -rf "${kiv:?}/hp"
input="$root/prompt.json"
median "$zor" hook-prompt
miss_perches=$MED
say "with 10k perches: SessionStart $(ms "$start_perches") ms (goal <= 50 ms: $(verdict "$start_perches" 50000))," \
  "hook-prompt $(ms "$hook_perches") ms (goal <= 25 ms: $(verdict "$hook_perches" 25000))," \
  "hook-prompt of a session without a perch $(ms "$miss_perches") ms (goal <= 25 ms: $(verdict "$miss_perches" 25000))"

# ---- SessionStart with this session's perch, and the floors --------------------------
use_home start-live
make_perch hp
echo '{"session_id":"bench","hook_event_name":"SessionStart","source":"startup","cwd":"'"$PWD"'"}' >"$root/start.json"
median "$zor" plugin-session-start
start_live=$MED
input=/dev/null
# The floor and zor --version in turns, so that a change of load between two
# series does not pass for a difference of the programs.
ts=() vs=()
for ((i = 0; i < 3 * runs; i++)); do
  one_run /bin/true
  ts+=("$T")
  one_run "$zor" --version
  vs+=("$T")
done
true_us=$(mid "${ts[@]}")
version_us=$(mid "${vs[@]}")
v=$(ratio "$version_us" "$true_us")
say "/bin/true $(ms "$true_us") ms; zor --version $(ms "$version_us") ms (${v}x; goal <= 1.5x: $(verdict "$v" 1.5))"
say "SessionStart with this session's (listener) perch in a repository: $(ms "$start_live") ms ($(ratio "$start_live" "$true_us")x /bin/true;" \
  "goal <= 25 ms: $(verdict "$start_live" 25000))"

# ---- SessionStart on a live perch, before and after its first saved context ----
# In a repository of its own: the start records the agent in the working
# directory's roster, and the context is stamped with that repository.
repo="$root/repo"
mkdir -p "$repo"
git -C "$repo" init -q
git -C "$repo" -c user.name=bench -c user.email=bench@zor.invalid -c commit.gpgSign=false commit -q --allow-empty -m first
cd "$repo"
use_home start-live-perch
make_perch lp --live
echo '{"session_id":"bench","hook_event_name":"SessionStart","source":"startup","cwd":"'"$repo"'"}' >"$root/start.json"
input="$root/start.json"
one_run "$zor" plugin-session-start  # the first start makes the agent's store
median "$zor" plugin-session-start
live_new=$MED
"$zor" live context-save lp "bench context" </dev/null >/dev/null 2>&1 || true
median "$zor" plugin-session-start
live_saved=$MED
input=/dev/null
cd - >/dev/null
say "SessionStart on a live perch in a repository: $(ms "$live_new") ms before its first saved context" \
  "($(ratio "$live_new" "$true_us")x /bin/true; goal <= 25 ms: $(verdict "$live_new" 25000))," \
  "$(ms "$live_saved") ms with its context at the head (three git probes side by side; $(verdict "$live_saved" 25000))"

# ---- syncs of a spooled `zor send` -----------------------------------------
if command -v strace >/dev/null; then
  use_home syncs
  printf 'first\n' | "$zor" send nobody bench-tx >/dev/null 2>&1 || true
  printf 'second\n' | strace -f -qq -e trace=fsync,fdatasync -o "$root/syncs.txt" "$zor" send nobody bench-tx \
    >/dev/null 2>&1 || true
  syncs=$(grep -cE '^[0-9]+ +f(data)?sync\(' "$root/syncs.txt" || true)
  say "spooled zor send: ${syncs} fsync/fdatasync calls (goal <= 2: $(verdict "$syncs" 2))"
else
  say "spooled zor send: strace missing, syncs not counted"
fi
