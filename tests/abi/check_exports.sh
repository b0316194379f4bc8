#!/bin/sh
# The dynamic symbol table of the library is its API: it defines exactly the
# names the public headers declare with their export macro, no more, no less.
#   check_exports.sh LIBRARY HEADER...
export LC_ALL=C
lib="$1"
shift
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT

# The name each TW_API / MCP_API declaration introduces: the last identifier
# before its parameter list, array brackets or semicolon.
sed -n -E 's/^(TW|MCP)_API[^(;[]*[^A-Za-z0-9_(;[]([A-Za-z_][A-Za-z0-9_]*) *[(;[].*/\2/p' "$@" |
    sort -u >"$dir/declared"

# An exported name carries its version node when the version script names one
# (tw_buf_init@@TARNWICK_0.1), and each node is then listed once as a symbol
# of its own, which is no name of the API.
nm -D --defined-only "$lib" | awk '{ print $NF }' >"$dir/nm"
sed -n 's/^[^@]*@@*//p' "$dir/nm" | sort -u >"$dir/versions"
sed 's/@.*//' "$dir/nm" | sort -u | comm -23 - "$dir/versions" >"$dir/exported"

if [ ! -s "$dir/declared" ]; then
    echo "no TW_API or MCP_API declarations found in: $*"
    exit 1
fi
status=0
undeclared=$(comm -13 "$dir/declared" "$dir/exported")
missing=$(comm -23 "$dir/declared" "$dir/exported")
if [ -n "$undeclared" ]; then
    echo "exported but declared in no header:"
    echo "$undeclared"
    status=1
fi
if [ -n "$missing" ]; then
    echo "declared but not exported:"
    echo "$missing"
    status=1
fi
exit $status
