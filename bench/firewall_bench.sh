#!/bin/sh
# The firewall start for a heavy configuration against a bare iptables-restore of the same
# text. Runs inside the sandbox, whose PATH starts with the build tree:
#   LAB_BUILD=build lab/run bench/firewall_bench.sh [ROUNDS [FORWARDS]]
set -eu
build=$(dirname "$(command -v service)")
# The command log the benchmark lists the programs of one start from.
busybox syslogd -O /tmp/messages -S
while [ ! -S /dev/log ]; do sleep 0.01; done
exec unshare -n sh -s "$build" "${1:-30}" "${2:-1400}" <<'NS'
set -eu
build=$1
ip link set lo up
ip link add br0 type bridge
ip link add vlan2 type veth peer name isp0
ip link add vlan1 type veth peer name lan0
ip link set vlan1 master br0
for n in 1 2 3 4 5 6 7 8 9; do ip link add veth$n type veth peer name peer$n; done
for i in br0 vlan1 vlan2; do ip link set $i up; done
ip addr add 192.168.1.1/24 dev br0
ip addr add 10.0.0.2/24 dev vlan2
exec "$build/bench/firewall_bench" "$build/service" "$2" "$3"
NS
