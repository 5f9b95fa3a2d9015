# Sourced by scripts that start quayd or other background processes: ends
# them by pid, the daemon's children included, and checks that none is left.
# quayd leaves its children running when it ends on SIGTERM and may start
# new ones until it has ended, so they are collected while it is stopped.

tree_stop_timeout=${TREE_STOP_TIMEOUT:-10}   # seconds before SIGKILL

# tree_running PID: true while PID is there and not a zombie.
tree_running() {
    [ -r "/proc/$1/stat" ] || return 1
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# tree_children PID: the pids of PID's children, from
# /proc/PID/task/*/children where the kernel has it, else from the parent
# field of every /proc/*/stat ("PID (COMM) STATE PPID ...").
tree_children() {
    if [ -e "/proc/$1/task/$1/children" ]; then
        cat /proc/"$1"/task/*/children 2>/dev/null
    else
        cat /proc/[0-9]*/stat 2>/dev/null |
            awk -v parent="$1" '{pid = $1; sub(/.*\) /, ""); if ($2 == parent) print pid}'
    fi
}

# tree_stop_below PID: stops (SIGSTOP) every process below PID, each before
# its own children are read, so none starts another meanwhile; prints their
# pids.
tree_stop_below() {
    for child in $(tree_children "$1"); do
        kill -STOP "$child" 2>/dev/null || continue
        echo "$child"
        tree_stop_below "$child"
    done
}

# tree_end PID...: SIGTERM and SIGCONT each, then waits for each to end
# (collecting those that are this shell's children); SIGKILL after the
# timeout.
tree_end() {
    for p in "$@"; do
        kill -TERM "$p" 2>/dev/null || true
        kill -CONT "$p" 2>/dev/null || true
    done
    deadline=$(($(date +%s) + tree_stop_timeout))
    for p in "$@"; do
        while tree_running "$p" && [ "$(date +%s)" -lt "$deadline" ]; do
            sleep 0.05
        done
        tree_running "$p" && kill -KILL "$p" 2>/dev/null
        wait "$p" 2>/dev/null || true
    done
}

# tree_end_daemon PID: ends a daemon and everything below it: the daemon is
# stopped, its tree read and stopped, then it is ended, and then the rest.
# Appends what it collected to $tree_ended.
tree_end_daemon() {
    tree_running "$1" || return 0
    kill -STOP "$1" 2>/dev/null || return 0
    below=$(tree_stop_below "$1")
    tree_ended="$tree_ended $1 $below"
    tree_end "$1"
    # shellcheck disable=SC2086
    [ -z "$below" ] || tree_end $below
}

# tree_check PID...: fails loudly (status 1) naming every given process that
# is still running.
tree_check() {
    left=""
    for p in "$@"; do
        tree_running "$p" && left="$left $p($(cat "/proc/$p/comm" 2>/dev/null))"
    done
    [ -z "$left" ] && return 0
    echo "LEFT RUNNING:$left" >&2
    return 1
}
