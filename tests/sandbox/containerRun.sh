#!/bin/sh
# Stand-in for the container script, installed by vesk-sandbox as
# /var/lib/Vesk/containerRun.sh. Every call appends one line, its arguments separated by
# spaces, to /var/lib/vesk-sandbox/script/calls. For a known verb it then prints the file
# <verb>.out when present (else, for getip only, "10.0.2.15" and a line feed) and exits with
# the number in <verb>.exit when present (else 0). An unknown or missing verb exits with 2.
dir=/var/lib/vesk-sandbox/script
verb=${1:-}
printf '%s\n' "$*" >> "$dir/calls"
case "$verb" in
create | is-exist | stop | restart | rm | rmi | check_net | getip) ;;
*)
    echo "containerRun.sh: unknown verb '$verb'" >&2
    exit 2
    ;;
esac
if [ -f "$dir/$verb.out" ]; then
    cat "$dir/$verb.out"
elif [ "$verb" = getip ]; then
    echo 10.0.2.15
fi
code=0
if [ -f "$dir/$verb.exit" ]; then
    code=$(cat "$dir/$verb.exit")
fi
exit "$code"
