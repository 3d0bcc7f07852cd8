#!/bin/sh
# The DNS and DHCP server's lease script while the leases live in the store (dhcpd_usenvram):
# one key per address, holding the lease as a line of the lease file. The server runs it with
# the event, the MAC, the address and the host name, the expiry and client id in the environment.
case "$1" in
init)
	nvram show 2>/dev/null | sed -n 's/^dnsmasq_lease_[^=]*=//p'
	;;
add | old)
	nvram set "dnsmasq_lease_$3=${DNSMASQ_LEASE_EXPIRES:-0} $2 $3 ${4:-*} ${DNSMASQ_CLIENT_ID:-*}"
	;;
del)
	nvram unset "dnsmasq_lease_$3"
	;;
esac
exit 0
