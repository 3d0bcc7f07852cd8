#!/bin/sh
# The sandbox, checked from the host: what is done inside stays inside, and a sandbox leaves
# nothing behind. ctest runs it as root with LAB_BUILD set; every change is made inside.
# With the argument "inside" it is the part that runs in the sandbox.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
run="$top/lab/run"
script="$top/tests/sandbox/sandbox_test.sh"
failures=0

fail()
{
	echo "FAIL: $*"
	failures=$((failures + 1))
}

# Inside: each change that the host then looks for, and what root may and may not do here.
# Values are written back as the host has them, so even a leak would change nothing.
inside()
{
	mark=$1 net=$2 swappiness=$3 forward=$4 host_pid=$5
	[ "$(id -u)" = 0 ] || fail "root inside"
	[ "$(tr -s ' ' </proc/self/uid_map)" = " 0 100000 65536" ] || fail "root is host uid 100000"
	[ "$(cat /proc/1/comm)" = lab-launch ] || fail "PID 1 is the launcher"
	[ ! -e "/proc/$host_pid" ] || fail "/proc shows the sandbox's processes only"
	[ "$(hostname)" = lab ] || fail "host name is lab"
	hostname "$mark" && [ "$(hostname)" = "$mark" ] || fail "host name can be set"
	ip link add "${net}v" type veth peer name "${net}p" && ip link add "${net}b" type bridge &&
		ip link set "${net}v" master "${net}b" && ip link set "${net}b" up ||
		fail "veth pair and bridge"
	! (echo "$swappiness" >/proc/sys/vm/swappiness) 2>/dev/null ||
		fail "kernel-wide /proc/sys/vm/swappiness is refused"
	echo "$forward" >/proc/sys/net/ipv4/ip_forward || fail "ip_forward (per network) is writable"
	iptables -V | grep -q legacy || fail "iptables is the legacy one"
	iptables -A INPUT -s 192.0.2.77 -j DROP && iptables-save | grep -q 192.0.2.77 ||
		fail "iptables rule"
	echo x >"/tmp/$mark" && echo x >"/etc/$mark" || fail "/tmp and /etc are writable"
	! touch "/usr/$mark" "$top/$mark" 2>/dev/null || fail "/usr and the tree are read-only"
	[ -z "$(nvram get lab_sandbox)" ] || fail "the store starts empty"
	command -v service >/dev/null || fail "service is on PATH"
	# Left running: the end of the sandbox must end it.
	setsid sh -c 'sleep 600; :' "$mark" </dev/null >/dev/null 2>&1 &
	[ "$failures" = 0 ]
}

if [ "${1:-}" = inside ]; then
	shift
	inside "$@"
	exit
fi

mark=lab-sandbox-$$
net=sbx$$
host_name=$(hostname)
swappiness=$(cat /proc/sys/vm/swappiness)
forward=$(cat /proc/sys/net/ipv4/ip_forward)
tables=$(cat /proc/net/ip_tables_names)
mounts=$(cat /proc/self/mountinfo)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$run" sh "$script" inside "$mark" "$net" "$swappiness" "$forward" $$ || fail "checks inside"
[ "$(hostname)" = "$host_name" ] || fail "host name changed to $(hostname)"
# A leaked interface is named for this run only: it is removed again.
no_interfaces()
{
	for name in "$@"; do
		if ip link show "$name" >/dev/null 2>&1; then
			fail "interface $name on the host"
			ip link delete "$name"
		fi
	done
}
no_interfaces "${net}v" "${net}p" "${net}b"
[ "$(cat /proc/sys/vm/swappiness)" = "$swappiness" ] || fail "host swappiness changed"
[ "$(cat /proc/sys/net/ipv4/ip_forward)" = "$forward" ] || fail "host ip_forward changed"
# Listing a legacy table loads it; only a host that has them already is asked for its rules.
[ "$(cat /proc/net/ip_tables_names)" = "$tables" ] || fail "legacy tables appeared on the host"
case $tables in *filter*)
	! iptables-legacy -S INPUT | grep -q 192.0.2.77 || fail "rule in the host's filter table"
	;;
esac
for file in "/tmp/$mark" "/etc/$mark" "/usr/$mark" "$top/$mark"; do
	[ ! -e "$file" ] || fail "$file on the host"
done
! pgrep -f "$mark" >/dev/null || fail "a process of the sandbox outlived it"
[ "$(cat /proc/self/mountinfo)" = "$mounts" ] || fail "the host's mounts changed"

# The command's status comes back, a signal's as 128 + its number.
for c in "0|true" "7|exit 7" "143|kill -TERM \$\$" "127|exec /no/such/program"; do
	"$run" sh -c "${c#*|}" 2>/dev/null
	status=$?
	[ "$status" = "${c%%|*}" ] || fail "\"${c#*|}\" gave status $status"
done

# Two sandboxes at once, the first kept up until the second is done: each has its own host
# name and its own interface of the same name. /lab (LAB_STATE) is how they are kept in step,
# and it keeps the store image for the next run.
LAB_STATE=$tmp/state "$run" sh -c "hostname first && ip link add ${net}d type bridge &&
	nvram set lab_sandbox=kept && nvram commit && touch /lab/up &&
	while [ ! -e /lab/done ]; do sleep 0.05; done && [ \$(hostname) = first ]" &
first=$!
i=0
while [ ! -e "$tmp/state/up" ] && [ $i -lt 200 ] && kill -0 $first 2>/dev/null; do
	sleep 0.05
	i=$((i + 1))
done
[ -e "$tmp/state/up" ] || fail "the first sandbox did not come up"
"$run" sh -c "hostname second && ip link add ${net}d type bridge && [ \$(hostname) = second ]" ||
	fail "a second sandbox beside the first"
touch "$tmp/state/done"
wait $first || fail "the first sandbox, beside a second"
no_interfaces "${net}d"
[ "$(LAB_STATE=$tmp/state "$run" nvram get lab_sandbox)" = kept ] ||
	fail "the store image kept in LAB_STATE"

[ "$failures" = 0 ] && echo "sandbox: all checks passed"
[ "$failures" = 0 ]
