#!/bin/sh
# Builds the unit suite without sanitizers and runs every test under valgrind
# memcheck; fails when any test fails or has a memcheck error (invalid access,
# uninitialised read, definite or indirect leak).
#   scripts/check-valgrind.sh [BUILD_DIR]   (default build-valgrind)
#   JOBS=n                                  parallel tests (default: cores)
#   VALGRIND_EXTRA="--track-fds=yes ..."    further valgrind options
# Children (curl, sh, the tarnwick executable) run untraced.
set -e
cd "$(dirname "$0")/.."
build=${1:-build-valgrind}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
command -v valgrind >/dev/null 2>&1 || { echo "check-valgrind: valgrind is not installed" >&2; exit 1; }

# ctest prefixes every test program (and gtest's test listing) with the
# emulator: a CMake list, so each option is its own argument. Quiet: only
# errors and leaks are shown.
vg="valgrind;--tool=memcheck;-q;--error-exitcode=99;--leak-check=full"
vg="$vg;--errors-for-leak-kinds=definite,indirect;--show-leak-kinds=definite,indirect"
vg="$vg;--track-origins=yes;--num-callers=30;--child-silent-after-fork=yes"
if [ -f tests/valgrind.supp ]; then vg="$vg;--suppressions=$(pwd)/tests/valgrind.supp"; fi
for opt in $VALGRIND_EXTRA; do vg="$vg;$opt"; done

# The runtime is linked dynamically so valgrind sees every operator new and
# delete as what it is.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=OFF -DTW_STATIC_CXX_RUNTIME=OFF \
    "-DCMAKE_CROSSCOMPILING_EMULATOR=$vg"
cmake --build "$build" -j "$jobs"
# posix_spawn learns that a program cannot start from memory its child
# shares with the parent until the exec; valgrind runs that child as a plain
# fork, so there the start succeeds and the child fails alone. The tests of
# that report are left to the native and sanitizer runs.
cannot_start='^(Child\.ProgramThatCannotRunFailsToStart|Run\.AProgramThatCannotRunEndsAsAForkedChildWould|CmdScriptTest\.RepliesDescribeWhatTheScriptDid|Messages/TransportFailure\.ReportsOneLine/(whole|stream)_curl_missing( .*)?)$'
# Resident memory means nothing on valgrind's allocator: the endurance test
# keeps its descriptor check only.
cd "$build" && TW_UNDER_VALGRIND=1 ctest --output-on-failure -j "$jobs" --timeout 1800 -E "$cannot_start"
