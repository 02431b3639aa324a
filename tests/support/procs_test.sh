#!/usr/bin/env bash
# The process identity the demo's leftover check uses (tools/procs.sh): a process is found again
# only by its number and its start time, whatever its command name holds.
#
#   bash tests/support/procs_test.sh SOURCE_DIR
set -euo pipefail
. "$1/tools/procs.sh"
tmp=$(mktemp -d)
children=()
trap 'for c in "${children[@]}"; do kill "$c" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT
failed=0
check() {  # what expected(0|1) command...
    local what=$1 expected=$2 got=0
    shift 2
    "$@" || got=1
    if [ "$got" -ne "$expected" ]; then
        echo "FAILED: $what"
        failed=1
    fi
}
# Field 22 of /proc/PID/stat as Python reads it, past the last ')'.
start_by_python() {
    /usr/bin/python3 -c 'import sys; s = open(f"/proc/{sys.argv[1]}/stat").read(); print(s[s.rindex(")") + 2:].split()[19])' "$1"
}

# A plain process, and one whose command name holds spaces and ')'.
sleep 600 &
children+=($!)
plain=$!
cp /bin/sleep "$tmp/a) b (c"
"$tmp/a) b (c" 600 &
children+=($!)
odd=$!

for pid in "$plain" "$odd"; do
    start=$(start_by_python "$pid")
    check "start time of $pid is field 22" 0 test "$(proc_start "$pid")" = "$start"
    check "ids of $pid" 0 test "$(proc_ids "$pid")" = "$pid:$start"
    check "$pid seen as itself runs" 0 proc_alive "$pid:$start"
    # The same number with another start time: a later process that took the number.
    check "$pid with an earlier start time is someone else" 1 proc_alive "$pid:$((start - 1))"
    check "$pid with a later start time is someone else" 1 proc_alive "$pid:$((start + 1))"
done

# Ended and reaped: nothing by that number any more.
kill "$plain"
wait "$plain" 2>/dev/null || true
check "an ended process gives no start time" 0 test -z "$(proc_start "$plain")"
check "an ended process gives no ids" 0 test -z "$(proc_ids "$plain")"
check "an ended process does not run" 1 proc_alive "$plain:$start"

# Ended but not reaped (a zombie) does not run either: the child of a parent that never waits.
/usr/bin/python3 -c 'import os, signal
pid = os.fork()
if pid == 0:
    os._exit(0)
print(pid, flush=True)
signal.pause()' >"$tmp/zombie" &
children+=($!)
state() { local stat; stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0; stat=${stat##*) }; echo "${stat%% *}"; }
z=""
for _ in $(seq 1 600); do  # until the child has ended (a minute at most)
    z=$(cat "$tmp/zombie")
    [ -n "$z" ] && [ "$(state "$z")" = Z ] && break
    sleep 0.1
done
check "the zombie was made" 0 test "$(state "$z")" = Z
check "a zombie does not run" 1 proc_alive "$z:$(start_by_python "$z")"

[ "$failed" -eq 0 ] && echo "all passed"
exit "$failed"
