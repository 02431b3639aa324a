# Who a process is, for scripts that check what they left running: its number and its start time
# (clock ticks after boot, field 22 of /proc/PID/stat). A number alone can name a process started
# later by someone else once the first has ended; the pair cannot. Sourced by tools/demo.sh.

# The start time of process $1, or nothing when there is none.
proc_start() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }  # past the command name, which may hold spaces and ')'
    set -f
    # shellcheck disable=SC2086
    set -- $stat  # the state (field 3) is now $1
    set +f
    echo "${20:-}"
}

# "PID:START" of each process given that exists.
proc_ids() {
    local pid start
    for pid in "$@"; do
        start=$(proc_start "$pid")
        [ -z "$start" ] || echo "$pid:$start"
    done
}

# Whether the process seen as "PID:START" still runs: the same number, the same start time, and
# not a zombie.
proc_alive() {
    local pid=${1%%:*} start=${1#*:} stat
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    set -f
    # shellcheck disable=SC2086
    set -- $stat
    set +f
    [ "$1" != Z ] && [ "${20:-}" = "$start" ]
}
