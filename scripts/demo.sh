#!/bin/sh
# Runs the agent once, end to end: build/tarnwick -p sends the task through
# curl to the scripted demo endpoint (build/tarnwick-demo-endpoint) on a free
# loopback port, runs the tools the demo model asks for, and prints the
# answer. Sessions and run logs go to a temporary directory that is removed
# afterwards.
set -e
build="${1:-build}"
here=$(cd "$(dirname "$0")/.." && pwd)
endpoint="$build/tarnwick-demo-endpoint"
tarnwick="$build/tarnwick"
for program in "$endpoint" "$tarnwick"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is missing (make build)" >&2
        exit 1
    fi
done

work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$endpoint" --port 0 --script "$here/demo/endpoint/demo.script" >"$work/endpoint.out" 2>&1 &
pid=$!
url=
tries=0
while [ -z "$url" ]; do
    url=$(sed -n 's/^tarnwick-demo-endpoint: listening on //p' "$work/endpoint.out")
    [ -n "$url" ] && break
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
        cat "$work/endpoint.out" >&2
        exit 1
    fi
    sleep 0.1
done

cat >"$work/tarnwick.conf" <<EOF
endpoint = $url
model = demo
session_dir = $work/sessions
EOF
echo "demo: tarnwick -p against $url"
"$tarnwick" --config "$work/tarnwick.conf" -p "What is in this folder?"
