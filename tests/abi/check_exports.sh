#!/bin/sh
# The dynamic symbol table of the library is its API: only tw_* and mcp_*
# names may be defined there.
lib="$1"
leaks=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -vE '^(tw_|mcp_)' | grep -vE '^(_init|_fini)$')
if [ -n "$leaks" ]; then
    echo "exported symbols outside tw_/mcp_:"
    echo "$leaks" | head -40
    exit 1
fi
nm -D --defined-only "$lib" | grep -q ' T tw_buf_init$' || { echo "tw_buf_init is not exported"; exit 1; }
exit 0
