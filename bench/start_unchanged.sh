#!/bin/sh
# The no-op start (keys unchanged, process alive) as a whole process, against a static process
# that does nothing, under the goal's conditions: a store of 3,000 keys and 250 processes in
# the namespace. Two cases: a daemon with a pid file (goal 1.5x) and one without (goal 2x),
# whose pid the process check remembers from the scan of /proc that found it. The scan itself,
# which the first check after a start pays, is printed for comparison. Both daemons start
# after the other processes, so the scan meets them last. Inside the sandbox:
#   lab/run bench/start_unchanged.sh
#   lab/run env RUNS=N KEYS=N PROCESSES=N bench/start_unchanged.sh
# RUNS sets the rounds (default 400); KEYS and PROCESSES change the conditions, to see what
# each costs. LAB_BUILD=DIR on lab/run measures another build tree.
set -eu
build=$(dirname "$(command -v service)") # the lab puts the build tree first on PATH
keys=${KEYS:-3000}
processes=${PROCESSES:-250}

mkdir -p /tmp/bench
ln -sf "$build/tests/service_fixture" /tmp/bench/service
ln -sf "$(command -v sleep)" /tmp/bench/demod
ln -sf "$(command -v sleep)" /tmp/bench/bared
export PATH="/tmp/bench:$build:$PATH"

i=0
while [ $i -lt $keys ]; do
	nvram set "bench_key_$i=value number $i of the benchmark store" >/dev/null
	i=$((i + 1))
done

count() { ls /proc | grep -c '^[0-9]'; }
# The two daemons, the timer and the start it runs make up the rest.
while [ "$(count)" -lt $((processes - 4)) ]; do sleep 3600 & done
nvram set demo_a=1 >/dev/null
nvram set bare_a=1 >/dev/null
service demo start
service bare start
i=0
while ! { pidof demod && pidof bared; } >/dev/null && [ $i -lt 100 ]; do
	sleep 0.01
	i=$((i + 1))
done
pidof demod >/dev/null && pidof bared >/dev/null || { echo "the daemons did not start" >&2; exit 1; }

echo "no-op start: $(nvram show 2>/dev/null | wc -l) keys, $(($(count) + 2)) processes"
ratio() { "$build/bench/process_ratio" -n "${RUNS:-400}" "$@"; }
ratio -l "pid file" -g 1.5 service demo start -- "$build/bench/noop"
ratio -l "no pid file" -g 2 service bare start -- "$build/bench/noop"
ratio -l "no pid file, first check (scan of every process)" \
	-p "rm -f /var/run/pidof/bared" service bare start -- "$build/bench/noop"
# Neither start may have started anything: the keys were unchanged and the daemons alive.
[ "$(nvram get calls)" = "start_demo start_bare" ] || { echo "a start was not a no-op" >&2; exit 1; }
