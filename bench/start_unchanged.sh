#!/bin/sh
# A start whose keys are unchanged and whose process runs, as a whole process, against a
# process that does nothing. Runs inside the sandbox: lab/run bench/start_unchanged.sh
set -eu
build=$(cd "$(dirname "$0")/../build" && pwd)
mkdir -p /tmp/bench
ln -sf "$build/tests/service_fixture" /tmp/bench/service
ln -sf "$(command -v sleep)" /tmp/bench/demod
export PATH="/tmp/bench:$PATH"
nvram set demo_a=1 >/dev/null
service demo start
[ "$(pidof demod)" ] || { echo "demod did not start" >&2; exit 1; }
"$build/bench/process_ratio" -n "${RUNS:-400}" service demo start -- "$build/bench/noop"
service demo stop
