#!/usr/bin/env bash
# A heal of a large spool, timed, and what runs beside it: `zor doctor --fix`
# heals a spool of 100,000 rows (a leaf page overwritten, the table's root
# page overwritten, one WAL frame overwritten with 2,000 commits after it)
# while 20 senders send and while the perch's poll drains 2,000 messages.
# Every QUEUED message must be printed by the next poll, none twice, and
# every row that still reads kept.
# Usage: bench/heal.sh BUILD_DIR [ROWS]
set -euo pipefail
build=${1:-build}
rows=${2:-100000}
zor=$(realpath "$build/zor")
[ -x "$zor" ] || { echo "heal.sh: no zor binary at $zor" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "heal.sh: needs sqlite3" >&2; exit 1; }
command -v python3 >/dev/null || { echo "heal.sh: needs python3" >&2; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
say() { echo "heal.sh: $*"; }
failed=0
verdict() { if [ "$1" = "$2" ]; then echo "met"; else failed=1; echo "NOT MET ($1, want $2)"; fi; }
ms_since() { local e=$EPOCHREALTIME; echo $(((${e/./} - ${1/./}) / 1000)); }

use_home() {
  export VER_EZUD="$root/$1"
  kiv="$VER_EZUD/kivery"
  mkdir -p "$kiv"
}

# $rows rows in the spool of big, the first $1 delivered, folded into the main file.
seed() {
  printf 'seed\n' | "$zor" send big bench-tx >/dev/null 2>&1
  sqlite3 "$kiv/big/spool.db" >/dev/null <<SQL
DELETE FROM messages;
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < $rows)
INSERT INTO messages (id, from_id, body, created_at, delivered)
  SELECT i, 'bench-tx', 'queued ' || i || ' ' || hex(randomblob(60)), strftime('%s', 'now'), i <= $1 FROM c;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
}

# Overwrites one page of the spool: "leaf" (a leaf of rows a third of the way in) or "root".
damage_page() {
  python3 - "$kiv/big/spool.db" "$1" <<'PY'
import sqlite3, sys
db, which = sys.argv[1], sys.argv[2]
c = sqlite3.connect(db)
ps = c.execute("PRAGMA page_size").fetchone()[0]
root = c.execute("SELECT rootpage FROM sqlite_master WHERE name = 'messages'").fetchone()[0]
c.close()
data = open(db, 'rb').read()
leaves = [p for p in range(2, len(data) // ps + 1) if data[(p - 1) * ps] == 0x0d]
page = root if which == 'root' else leaves[len(leaves) // 3]
with open(db, 'r+b') as f:
    f.seek((page - 1) * ps)
    f.write(b'\x5a' * ps)
PY
}

# Messages printed by a poll of big, and how many of them twice.
poll_out() { "$zor" poll big --pulse-interval 0 </dev/null 2>/dev/null || true; }
count() { grep -c '>queued\|>sent ' || true; }
twice() { grep '>queued\|>sent ' | sort | uniq -d | wc -l; }
# `zor doctor --fix`, timed: "<ms> ms; <its line naming the heal>".
timed_fix() {
  local s=$EPOCHREALTIME line
  line=$("$zor" doctor --fix 2>&1 | grep 'spools: healed' || true)
  echo "$(ms_since "$s") ms; $line"
}

# ---- 20 senders while doctor --fix heals -----------------------------------
use_home senders
seed 0
damage_page leaf
s=$EPOCHREALTIME
"$zor" doctor --fix >"$root/doctor.out" 2>&1 &
doctor=$!
for i in $(seq 1 20); do
  (printf 'sent %s\n' "$i" | "$zor" send big bench-tx >"$root/send.$i" 2>&1) &
done
wait
heal_ms=$(ms_since "$s")
queued=$(cat "$root"/send.* | grep -c QUEUED || true)
out=$(poll_out)
landed=$(printf '%s\n' "$out" | grep -c '>sent ' || true)
say "heal of $rows rows with a leaf page overwritten, 20 senders beside it: ${heal_ms} ms;" \
  "$queued QUEUED, $landed of them printed by the next poll: $(verdict "$landed" "$queued")"
say "  $(grep 'spools: healed' "$root/doctor.out" || echo 'doctor healed nothing (a sender healed it first)')"

# ---- a poll draining 2,000 while doctor --fix heals -------------------------
use_home poll
seed $((rows - 2000))
damage_page leaf
poll_out >"$root/poll.out" &
poll=$!
sleep 0.05
"$zor" doctor --fix >/dev/null 2>&1
wait "$poll" || true
all=$( { cat "$root/poll.out"; poll_out; } )
say "a poll draining 2,000 beside the heal: $(printf '%s\n' "$all" | count) printed, $(printf '%s\n' "$all" | twice) twice:" \
  "$(verdict "$(printf '%s\n' "$all" | twice)" 0)"

# ---- the table's root page overwritten --------------------------------------
use_home root
seed $((rows / 2))
damage_page root
say "heal with the root page overwritten: $(timed_fix)"
saved=$(sqlite3 "$kiv/big/spool.db" 'SELECT COUNT(*) FROM messages')
say "  rows kept: $saved of $rows: $(verdict "$saved" "$rows")"

# ---- one WAL frame overwritten, 2,000 commits after it -----------------------
use_home wal
seed 0
python3 - "$kiv/big/spool.db" "$root/wal-copy" <<'PY'
import shutil, sqlite3, sys
db, copy = sys.argv[1], sys.argv[2]
c = sqlite3.connect(db, isolation_level=None)
c.execute("PRAGMA wal_autocheckpoint = 0")
for i in range(2000):
    c.execute("INSERT INTO messages (from_id, body, created_at) VALUES ('bench-tx', ?, strftime('%s', 'now'))",
              ("queued late %d" % i,))
# A copy while the connection is open: the WAL as its writer left it.
for suffix in ("", "-wal", "-shm"):
    shutil.copy(db + suffix, copy + suffix)
c.close()
for suffix in ("", "-wal", "-shm"):
    shutil.copy(copy + suffix, db + suffix)
with open(db + "-wal", "r+b") as f:
    ps = int.from_bytes(f.read(32)[8:12], "big")
    f.seek(32 + 9 * (24 + ps) + 24)  # the 10th frame's page
    f.write(b"\x5a" * ps)
PY
look=$("$zor" doctor 2>&1 | grep 'spools: the spool of big' || true)
say "doctor on a WAL frame overwritten: $look"
say "heal: $(timed_fix)"
kept=$(sqlite3 "$kiv/big/spool.db" "SELECT COUNT(*) FROM messages WHERE body LIKE 'queued late %'")
say "  commits after the frame kept: $kept of 2000: $(verdict "$kept" 2000)"
exit "$failed"
