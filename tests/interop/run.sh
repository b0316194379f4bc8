#!/bin/sh
# The official MCP client for the interop tests, pinned by package-lock.json.
# Runs from the build tree's copy of this folder, where the packages go.
#   run.sh install        installs them (the tests' set-up step)
#   run.sh ARGS...        runs client.mjs with ARGS
set -e
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    echo "interop: node and npm are needed (make deps installs them)" >&2
    exit 1
fi
if [ "$1" = install ]; then
    # npm ci starts from scratch: only when the lock file is newer than what
    # it installed last (npm's cache makes a fresh build directory quick).
    installed="$here/node_modules/.package-lock.json"
    if [ ! -f "$installed" ] || [ "$here/package-lock.json" -nt "$installed" ]; then
        # The registry now and then fails to find a package for a moment:
        # a second and third try get past that, a real fault still fails.
        for try in 1 2 3; do
            (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >&2) && break
            [ "$try" = 3 ] && exit 1
            sleep 5
        done
    fi
    exit 0
fi
exec node "$here/client.mjs" "$@"
