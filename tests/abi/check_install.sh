#!/bin/sh
# An installed tarnwick is usable through pkg-config alone: install the
# build into a fresh prefix, build a C program with nothing but
# `pkg-config --cflags --libs tarnwick`, and run it without LD_LIBRARY_PATH.
#   check_install.sh BUILD_DIR PROGRAM.c [CFLAGS]
# CFLAGS are what the build's own instrumentation needs (the sanitizers'
# runtime must come first in a program that loads a sanitized library).
set -e
build="$1"
program="$2"
extra="${3:-}"
prefix=$(mktemp -d) || exit 1
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name tarnwick.pc)
[ -n "$pc" ] || { echo "no tarnwick.pc under $prefix" >&2; exit 1; }
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs tarnwick)
cc -std=c99 $extra -o "$prefix/program" "$program" $flags
unset LD_LIBRARY_PATH
"$prefix/program"
