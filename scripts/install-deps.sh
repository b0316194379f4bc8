#!/bin/sh
# Installs what the build and the tests need from Debian's packages, when it
# is missing. Runs as root on a fresh machine; elsewhere it only reports.
set -e
need=""
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
# clang and its libFuzzer runtime build the fuzz targets (make fuzz);
# valgrind runs the suite under memcheck (make check-valgrind); libcurl's
# headers build the http transport plugin, which keeps its connection open.
for pkg in cmake g++ make pkg-config curl libgtest-dev libbenchmark-dev libedit-dev binutils tmux \
    clang libclang-rt-14-dev valgrind libcurl4-openssl-dev; do
    have "$pkg" || need="$need $pkg"
done
# The MCP interop tests run the official client on Node.js.
command -v node >/dev/null 2>&1 || need="$need nodejs"
command -v npm >/dev/null 2>&1 || need="$need npm"
[ -z "$need" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$need (install them with apt-get as root)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq $need
