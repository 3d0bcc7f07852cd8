#!/bin/sh
# lab/boot with the ISP's IPv6 side (LAB_IPV6=1), checked from the host: with ipv6_enable 1 and
# ipv6_typ ipv6pd the router's DHCPv6 client gets a delegated /56, the LAN client hears the
# router's advertisement of its first /64 and forms an address in it, and reaches the ISP over
# IPv6; with the DHCPv6 server on (sequential addresses) the LAN client's own DHCPv6 client
# gets the pool's first address. ctest runs it as root with LAB_BUILD set.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail()
{
	echo "FAIL: $*"
	failures=$((failures + 1))
}

# A first boot leaves the factory defaults; the IPv6 keys go on top of them.
LAB_STATE=$tmp "$top/lab/boot" >/dev/null 2>&1 || fail "the first boot: status $?"
seed()
{
	LAB_STATE=$tmp "$top/lab/run" sh -c "for kv in $*; do nvram set \$kv; done && nvram commit" ||
		fail "seeding $*"
}

seed ipv6_enable=1 ipv6_typ=ipv6pd ipv6_pf_len=56 radvd_enable=1
out=$(LAB_IPV6=1 LAB_STATE=$tmp "$top/lab/boot" 2>&1) || fail "the IPv6 boot: status $?"
prefix=$(echo "$out" | sed -n 's/^IPv6: prefix \(2001:db8:1[0-9a-f][0-9a-f]::\) .*/\1/p')
[ -n "$prefix" ] || fail "no delegated prefix: $out"
net=${prefix%::}
for line in "^LAN client: router advertisement with prefix $prefix/64" \
	"^LAN client: IPv6 address $net:[0-9a-f:]*/64 (SLAAC)" \
	'^LAN client: reaches the ISP over IPv6'; do
	echo "$out" | grep -q "$line" || fail "the IPv6 boot lacks $line: $out"
done

seed dhcp6s_enable=1 dhcp6s_seq_ips=1
out=$(LAB_IPV6=1 LAB_STATE=$tmp "$top/lab/boot" 2>&1) || fail "the DHCPv6 server boot: status $?"
prefix=$(echo "$out" | sed -n 's/^IPv6: prefix \(2001:db8:1[0-9a-f][0-9a-f]::\) .*/\1/p')
echo "$out" | grep -q "^LAN client: IPv6 address ${prefix}1000/128 (from the router's DHCPv6 server)" ||
	fail "the LAN client got no address from the router's DHCPv6 server: $out"

[ "$failures" = 0 ] && echo "lab_boot_ipv6: all checks passed"
[ "$failures" = 0 ]
