#!/bin/sh
# lab/check, from the host: the factory defaults check clean; a backup with one bad value of
# each refusing key family reports exactly those keys and exits 1, as JSON too; a damaged
# backup is reported; the backup is only read. ctest runs it as root with LAB_BUILD set.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
tmp=$(mktemp -d /var/tmp/lab-check-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

fail()
{
	echo "FAIL: $*"
	failures=$((failures + 1))
}

# A backup as the owner makes it: the factory defaults (the boot's first steps on an empty
# store), changed by the commands given, then `nvram export`.
backup()
{
	state=$tmp/$1
	mkdir -p "$state"
	shift
	LAB_STATE=$state "$top/lab/run" sh -c '
		service devinit start >/dev/null 2>&1; lab-devices
		service sysinit start >/dev/null 2>&1; service post_sysinit start >/dev/null 2>&1
		'"$*"'
		nvram export /lab/backup.img' || fail "making the backup $state"
	cp "$state/backup.img" "$tmp/$(basename "$state").img"
}

backup factory :
out=$("$top/lab/check" "$tmp/factory.img" 2>&1) || fail "factory defaults: status $?: $out"
echo "$out" | grep -qx 'result: clean' || fail "factory defaults not clean: $out"
echo "$out" | grep -q '^  /tmp/dnsmasq.conf: accepted by dnsmasq$' || fail "no dnsmasq verdict: $out"
echo "$out" | grep -q '^  LAN client lease: yes' || fail "no LAN lease: $out"

# A radio in station mode: its supplicant file is read by Debian's wpa_supplicant.
backup station '
	nvram set wlan1_mode=sta
	nvram set wlan1_ssid=upstream
	nvram set wlan1_akm=psk2
	nvram set wlan1_wpa_psk=upstream-secret'
out=$("$top/lab/check" "$tmp/station.img" 2>&1)
echo "$out" | grep -q '^  /tmp/wlan1_wpa_supplicant.conf: accepted by wpa_supplicant$' ||
	fail "no station file verdict: $out"

# One bad value per key family that refuses (LAN address, port forward, SSID, DHCP server,
# static route, bridge).
backup bad '
	nvram set lan_netmask=255.255.0.255
	nvram set forward_spec="web:on:tcp:70000>192.168.1.50:80"
	nvram set wlan0_ssid="$(printf "guest\nnet")"
	nvram set dhcp_lease=forever
	nvram set static_route="10.9.0.0:255.255.0.0:192.168.1.300:1:br0"
	nvram set bridges="br1>On>32768>1500 -br2>Off>32768>1500"'
sum=$(cksum <"$tmp/bad.img")
status=0
out=$("$top/lab/check" "$tmp/bad.img" 2>&1) || status=$?
[ "$status" = 1 ] || fail "bad values: status $status: $out"
[ "$(cksum <"$tmp/bad.img")" = "$sum" ] || fail "lab/check changed the backup"
keys=$(echo "$out" | sed -n '/^== refused values$/,/^== /s/^  \([a-z0-9_]*\)\( (entry [0-9]*)\)\{0,1\}: .*/\1/p' | sort -u | tr '\n' ' ')
[ "$keys" = "bridges dhcp_lease forward_spec lan_netmask static_route wlan0_ssid " ] ||
	fail "refused keys: $keys: $out"
json=$("$top/lab/check" --json "$tmp/bad.img" 2>/dev/null)
case $json in '{"clean":false,'*'"key":"lan_netmask"'*) ;; *) fail "--json: $json" ;; esac
if command -v python3 >/dev/null; then
	echo "$json" | python3 -c 'import json, sys; r = json.load(sys.stdin); sys.exit(len(r["refused"]) < 6)' ||
		fail "--json is no JSON with six refusals: $json"
fi

# A damaged backup: the router starts from the factory defaults, and says so.
head -c 100 "$tmp/factory.img" >"$tmp/damaged.img"
status=0
out=$("$top/lab/check" "$tmp/damaged.img" 2>&1) || status=$?
[ "$status" = 1 ] && echo "$out" | grep -q 'damaged' || fail "damaged backup: status $status: $out"

[ "$failures" -eq 0 ] && echo "lab/check: all checks passed"
[ "$failures" -eq 0 ]
