#!/bin/sh
# Runs the agent once over the scripted transport until the demo endpoint and
# the front-end exist.
set -e
build="${1:-build}"
exec "$build/tarnwick-demo"
