#!/bin/sh
# The official MCP client for the interop tests, pinned by package-lock.json.
#   run.sh install        installs it (once; the tests' set-up step)
#   run.sh ARGS...        runs client.mjs with ARGS
set -e
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    echo "interop: node and npm are needed (make deps installs them)" >&2
    exit 1
fi
if [ "$1" = install ]; then
    [ -d "$here/node_modules/@modelcontextprotocol/sdk" ] ||
        (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >&2)
    exit 0
fi
exec node "$here/client.mjs" "$@"
