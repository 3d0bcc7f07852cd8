#!/bin/sh
# lab/boot, checked from the host: a boot on an empty store runs every boot entry to the end and
# leaves the factory defaults; boots that die before init_start ends raise the boot-failure
# counter, and the fifth resets the store and asks for a reboot; with the ISP's IPv6 side the
# delegated prefix reaches the LAN client; the host is as it was afterwards; a killed lab
# leaves nothing behind. ctest runs it as root with LAB_BUILD set.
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

# The image's value in the state dir, read by a lab of its own.
stored() { LAB_STATE=$1 "$top/lab/run" nvram get "$2"; }

# What the host must still have after a boot.
host_view()
{
	hostname
	ip -o link | sed 's/^[0-9]*: //; s/ .*//' | sort
	ip route
	ip -6 route
	cat /proc/net/ip_tables_names
	for knob in vm/swappiness vm/dirty_writeback_centisecs net/ipv4/ip_forward \
		net/ipv4/tcp_congestion_control kernel/printk kernel/hotplug kernel/hostname; do
		echo "$knob=$(cat /proc/sys/$knob 2>/dev/null)"
	done
	grep -v -e '^#' /proc/self/mountinfo | awk '{print $5}' | sort
}

# (a) An empty store: every entry runs, the factory defaults are there, the boot completed.
state=$tmp/a
before=$(host_view)
clock=$(date +%s)
out=$(LAB_STATE=$state "$top/lab/boot" 2>&1) || fail "lab/boot: status $?: $out"
for step in devinit sysinit post_sysinit check_bootfails init_start; do
	echo "$out" | grep -qx "lab: service $step start" || fail "lab/boot did not run $step"
done
echo "$out" | grep -q '^default route: ' || fail "lab/boot shows no state: $out"
[ -n "$(stored "$state" router_name)" ] || fail "router_name unset after the boot"
[ "$(stored "$state" nvram_ver)" = 13 ] || fail "nvram_ver is not 13"
[ "$(stored "$state" boot_fails)" = 0 ] || fail "boot_fails is not 0 after a completed boot"
grep -qx 'startservices' "$state/trace" || fail "init_start did not run startservices"
grep -qx 'startservice_f modules_wait' "$state/trace" || fail "no startservice_f modules_wait"
# The router at work: the WAN lease from the ISP, the LAN client's lease from the router's
# dnsmasq (router as gateway and DNS server), NAT to the ISP, the router's name, the firewall
# between the ISP and the LAN, and a hostapd file for each of the lab's two radios that the
# installed hostapd accepts.
for line in '^WAN: vlan2 198\.51\.100\.' '^default route: default via 198\.51\.100\.1 dev vlan2' \
	'^LAN client: lease ip=192\.168\.1\.[0-9]* mask=24 router=192\.168\.1\.1 dns=192\.168\.1\.1 ' \
	'^LAN client: reaches the ISP' '^LAN client: resolves [a-z]* to 192\.168\.1\.1$' \
	'^ISP: cannot reach the LAN client' '^firewall: [1-9][0-9]* rules loaded' \
	'^cron: runs; job files in /tmp/cron.d: check_ps $' \
	'^wireless: /tmp/wlan0_hostap.conf accepted by hostapd$' \
	'^wireless: /tmp/wlan1_hostap.conf accepted by hostapd$'; do
	echo "$out" | grep -q "$line" || fail "lab/boot state lacks $line: $out"
done
! echo "$out" | grep -q 'errors found in configuration file' || fail "hostapd refused a file: $out"
# The system daemons of the boot: the loggers, cron and the helper daemons (lab stubs).
for daemon in syslogd klogd cron watchdog resetbutton ubusd ttraff process_monitor; do
	echo "$out" | grep -q "^running: .* $daemon " || fail "$daemon does not run after the boot: $out"
done
! echo "$out" | grep -q 'method resetleds not found' || fail "no resetleds service: $out"

# The host after it: interfaces, routes, firewall tables, host name, kernel settings, mounts,
# the clock (sysinit sets it to the epoch) and no process of the lab left.
[ "$(host_view)" = "$before" ] || fail "the host changed: $(echo "$before" >"$tmp/before";
	host_view | diff "$tmp/before" -)"
[ "$(date +%s)" -ge "$clock" ] || fail "the host clock went back"
! pgrep -f "$state" >/dev/null || fail "a process of the lab outlived it"

# (c) A boot with traffic shaping: the IFB stand-ins for the IMQ devices are there, and the
# IMQ redirect the kernel lacks is left out rather than refused.
state=$tmp/c
cp -a "$tmp/a" "$state"
LAB_STATE=$state "$top/lab/run" sh -c 'for kv in wshaper_enable=1 wshaper_dev=WAN \
	wshaper_uplink=1000 wshaper_downlink=4000; do nvram set $kv; done && nvram commit' ||
	fail "seeding the shaping keys"
out=$(LAB_STATE=$state "$top/lab/boot" 2>&1) || fail "the shaping boot: status $?"
echo "$out" | grep -q 'imq0(' || fail "no imq0 in the lab: $out"
! echo "$out" | grep -q -e 'Cannot find device "imq' -e 'unknown option "--todev"' ||
	fail "the shaping boot misses the IMQ stand-ins: $out"

# (d) A PPPoE WAN (LAB_WAN=pppoe): the router finds the ISP's access concentrator by discovery,
# ip-up completes the WAN over ppp0, and the LAN client reaches the ISP through NAT.
out=$(LAB_WAN=pppoe "$top/lab/boot" 2>&1) || fail "the PPPoE boot: status $?"
for line in '^WAN: ppp0 203\.0\.113\.2' '^PPPoE: access concentrator lab-isp, service isp-internet, wanup 1$' \
	'^default route: default via 203\.0\.113\.1 dev ppp0' '^LAN client: reaches the ISP'; do
	echo "$out" | grep -q "$line" || fail "the PPPoE boot lacks $line: $out"
done

# (d2) An L2TP WAN (LAB_WAN=l2tp): the router's xl2tpd brings its tunnel and call up with the
# ISP's LNS, the LAN client reaches the tunnel's far end, and nothing comes in from the ISP,
# neither through the tunnel nor by the physical WAN beneath it.
out=$(LAB_WAN=l2tp "$top/lab/boot" 2>&1) || fail "the L2TP boot: status $?"
for line in '^WAN: ppp0 203\.0\.113\.2' '^LAN client: reaches the ISP (203\.0\.113\.1)' \
	'^ISP: cannot reach the LAN client'; do
	echo "$out" | grep -q "$line" || fail "the L2TP boot lacks $line: $out"
done

# (e) A boot with the ISP's IPv6 side (LAB_IPV6=1), ipv6_enable 1 and ipv6_typ ipv6pd: the
# router's DHCPv6 client gets a delegated /56, the LAN client hears the router's advertisement
# of its first /64, forms an address in it and reaches the ISP over IPv6; with the DHCPv6
# server on (sequential addresses) the LAN client's own DHCPv6 client gets the pool's first.
state=$tmp/e
cp -a "$tmp/a" "$state"
delegated_prefix() { echo "$1" | sed -n 's/^IPv6: prefix \(2001:db8:1[0-9a-f][0-9a-f]::\) .*/\1/p'; }
LAB_STATE=$state "$top/lab/run" sh -c 'for kv in ipv6_enable=1 ipv6_typ=ipv6pd ipv6_pf_len=56 \
	radvd_enable=1; do nvram set $kv; done && nvram commit' || fail "seeding the IPv6 keys"
out=$(LAB_IPV6=1 LAB_STATE=$state "$top/lab/boot" 2>&1) || fail "the IPv6 boot: status $?"
prefix=$(delegated_prefix "$out")
[ -n "$prefix" ] || fail "no delegated prefix: $out"
for line in "^LAN client: router advertisement with prefix $prefix/64" \
	"^LAN client: IPv6 address ${prefix%::}:[0-9a-f:]*/64 (SLAAC)" \
	'^LAN client: reaches the ISP over IPv6'; do
	echo "$out" | grep -q "$line" || fail "the IPv6 boot lacks $line: $out"
done
LAB_STATE=$state "$top/lab/run" sh -c 'nvram set dhcp6s_enable=1 && nvram set dhcp6s_seq_ips=1 &&
	nvram commit' || fail "seeding the DHCPv6 server keys"
out=$(LAB_IPV6=1 LAB_STATE=$state "$top/lab/boot" 2>&1) || fail "the DHCPv6 server boot: status $?"
prefix=$(delegated_prefix "$out")
echo "$out" | grep -q "^LAN client: IPv6 address ${prefix}1000/128 (from the router's DHCPv6 server)" ||
	fail "the LAN client got no address from the router's DHCPv6 server: $out"

# (b) Boots that die after check_bootfails: the counter rises; the fifth resets the store and
# asks for a reboot; the boot after it finds 6 and the factory defaults and leaves them; a
# boot that completes sets 0.
state=$tmp/b
cp -a "$tmp/a" "$state"
LAB_STATE=$state "$top/lab/run" sh -c 'nvram set lab_setting=kept && nvram commit' ||
	fail "seeding the store"
for count in 1 2 3 4; do
	LAB_STATE=$state "$top/lab/boot" --until check_bootfails >/dev/null 2>&1 ||
		fail "boot $count: status $?"
	[ "$(stored "$state" boot_fails)" = "$count" ] ||
		fail "after $count failed boots boot_fails is $(stored "$state" boot_fails)"
done
[ "$(stored "$state" lab_setting)" = kept ] || fail "the store was reset too early"
out=$(LAB_STATE=$state "$top/lab/boot" --until check_bootfails 2>&1) || fail "boot 5: status $?"
echo "$out" | grep -q 'asked for a reboot' || fail "the fifth boot asked for no reboot: $out"
[ "$(grep -c '^lab: service check_bootfails start$' <<EOT
$out
EOT
)" = 2 ] || fail "lab/boot did not boot again after the reboot request: $out"
grep -qx reboot "$state/trace" || fail "the reboot request is not in the trace"
[ "$(stored "$state" boot_fails)" = 6 ] || fail "after the reset boot_fails is not 6"
[ -z "$(stored "$state" lab_setting)" ] || fail "the reset kept lab_setting"
[ -n "$(stored "$state" router_name)" ] || fail "no factory defaults after the reset"
LAB_STATE=$state "$top/lab/boot" >/dev/null 2>&1 || fail "the completed boot: status $?"
[ "$(stored "$state" boot_fails)" = 0 ] || fail "a completed boot after the reset left $(stored "$state" boot_fails)"

# A lab killed in its middle leaves no process behind (its namespaces die with its processes).
mark=lab-killed-$$
"$top/lab/run" sh -c "lab-peer isp sh -c 'sleep 600' $mark & setsid sh -c 'sleep 600' $mark &
	exec sh -c 'sleep 600' $mark" &
launcher=$!
i=0
until [ "$(pgrep -f "sleep 600 $mark" | wc -l)" -ge 3 ] || [ $i -ge 200 ]; do sleep 0.01; i=$((i + 1)); done
kill -KILL $launcher
wait $launcher 2>/dev/null
i=0
while pgrep -f "$mark" >/dev/null && [ $i -lt 200 ]; do sleep 0.01; i=$((i + 1)); done
! pgrep -f "$mark" >/dev/null || fail "processes of a killed lab outlived it"

[ "$failures" = 0 ] && echo "lab_boot: all checks passed"
[ "$failures" = 0 ]
