#pragma once
// The router's DNS servers and resolver files, and the extra DHCP pools of the DNS and DHCP
// server (read by the server itself and by the other daemons that serve those networks).
#include <string>
#include <vector>

// Which servers get_dns_list returns.
enum : int {
	DNS_IPV4 = 0, // IPv4 servers only (PPP servers' ms-dns)
	DNS_ANY = 1,  // IPv4 and, with IPv6 on, IPv6 servers (DHCP and DHCPv6 servers)
	DNS_IPV6 = 2, // IPv6 servers only, with IPv6 on (router advertisements)
};

// The DNS servers of the store, each parsed as an address, duplicates and 0.0.0.0 dropped: the
// VPN client's (openvpn_get_dns) in place of all others while it has some, else the owner's
// (wan_dns), the WAN's (wan_get_dns) and the IPv6 WAN's (ipv6_get_dns). A value that is no
// address is skipped with a log line. The list releases itself: free_dns_list is not needed.
std::vector<std::string> get_dns_list(int which);

// The DNS server of the LAN side: the owner's lan_dns (its first word) when that is an IPv4
// address, else the router's own LAN address, where its DNS server answers.
std::string get_lan_dns();

// Rewrites the resolver files from the store: the upstream servers of the DNS server in
// "/tmp/resolv.dnsmasq", one "nameserver <address>" line each (the standard resolver form),
// and the router's own "/tmp/resolv.conf": the same lines after "search <domain>" when a
// domain is known (wan_domain, else wan_get_domain).
void dns_to_resolv();

// One field of an extra DHCP pool (mdhcpd: blank-separated entries, fields by getentrybyidx).
enum dhcp_pool_field : int {
	POOL_INTERFACE = 0,
	POOL_STATE = 1, // "On" or "Off"
	POOL_START = 2, // first host number
	POOL_COUNT = 3, // number of addresses
	POOL_LEASE = 4, // lease time in minutes, "3660" when missing
};
// The field of pool `pool` (from 0), or "" when there is no such pool or field.
std::string getmdhcp(dhcp_pool_field field, int pool);

// ---- names of servers (resolve.cpp) ----------------------------------------------------------
// The IPv4 address of a server given by name or address, as the tunnel set-ups need it: an
// address is taken as it is; a host name is asked of the router's own resolvers
// ("/tmp/resolv.conf", "nameserver" lines) by a DNS query of our own (the static executable
// leans on no name-service modules), and the answer is taken only when it is an address.
// "0.0.0.0" when there is none (anything that is neither a host name nor an address included).
std::string getIPFromName(const std::string &name);
// The query for name's A record with this id (recursion desired); "" when name is no host name.
std::string dns_query(const std::string &name, unsigned short id);
// The first A record of the answer section of a reply to query `id`, as text; "" when the
// packet is no such reply (short, another id, an error code, malformed names or records).
std::string dns_answer_ipv4(std::string_view packet, unsigned short id);
