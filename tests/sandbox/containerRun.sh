#!/bin/sh
# Stand-in for the container script, installed by vesk-sandbox as
# /var/lib/Vesk/containerRun.sh. Every call appends one line, its arguments separated by
# spaces, to /var/lib/vesk-sandbox/script/calls. For a known verb it then prints the file
# <verb>.out when present (else, for getip only, "10.0.2.15" and a line feed) and exits with
# the number in <verb>.exit when present (else 0), after waiting the seconds in <verb>.delay
# when present, as a slow container would. An unknown or missing verb exits with 2.
# With <verb>.term present, a SIGTERM during the verb appends "<verb> TERM" to the record, and
# the script goes on for the seconds in it before it exits with 143, as a container engine's
# client that finishes its work first.
# With <verb>.pre present, the script first runs it (sh <verb>.pre), as a container engine's
# client that starts helpers of its own (a `timeout`, which leaves the script's process group).
# The Android side, as a container runs it: when android.cmd is present, a successful create or
# restart runs it (sh android.cmd) detached, in a session of its own with its output in
# android.log, and keeps its pid in android.pid; stop ends that process (SIGTERM, then waits up
# to 5 s), so that every link connection of the Android side closes.
dir=/var/lib/vesk-sandbox/script

stop_android() {
    [ -f "$dir/android.pid" ] || return 0
    pid=$(cat "$dir/android.pid")
    rm -f "$dir/android.pid"
    kill "$pid" 2>/dev/null || return 0
    i=0
    while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 50 ]; do
        sleep 0.1
        i=$((i + 1))
    done
}

start_android() {
    [ -f "$dir/android.cmd" ] || return 0
    stop_android
    setsid sh "$dir/android.cmd" </dev/null >>"$dir/android.log" 2>&1 &
    echo $! > "$dir/android.pid"
}

verb=${1:-}
printf '%s\n' "$*" >> "$dir/calls"
case "$verb" in
create | is-exist | stop | restart | rm | rmi | check_net | getip) ;;
*)
    echo "containerRun.sh: unknown verb '$verb'" >&2
    exit 2
    ;;
esac
if [ -f "$dir/$verb.pre" ]; then
    sh "$dir/$verb.pre"
fi
if [ -f "$dir/$verb.term" ]; then
    linger=$(cat "$dir/$verb.term")
    # The client finishes its work whatever else the step's end sends it: its linger takes no
    # second SIGTERM (a process it starts then may be signalled too), only the SIGKILL.
    trap 'printf "%s\n" "$verb TERM" >> "$dir/calls"; trap "" TERM; sleep "$linger"; exit 143' TERM
fi
if [ -f "$dir/$verb.out" ]; then
    cat "$dir/$verb.out"
elif [ "$verb" = getip ]; then
    echo 10.0.2.15
fi
if [ -f "$dir/$verb.delay" ]; then
    sleep "$(cat "$dir/$verb.delay")"
fi
code=0
if [ -f "$dir/$verb.exit" ]; then
    code=$(cat "$dir/$verb.exit")
fi
if [ "$code" = 0 ]; then
    case "$verb" in
    create | restart) start_android ;;
    stop) stop_android ;;
    esac
fi
exit "$code"
