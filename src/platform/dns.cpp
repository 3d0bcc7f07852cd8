// The DNS servers from the store, the resolver files, and the extra DHCP pools.
#include "platform/dns.h"

#include "platform/addresses.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <algorithm>

// The keys that hold servers, in the order their servers are tried.
static const char *const wan_dns_keys[] = {"wan_dns", "wan_get_dns", "ipv6_get_dns"};

static void add_servers(std::vector<std::string> &list, const char *key, int which)
{
	bool ipv6_on = nvram_matchi("ipv6_enable", 1);
	for (const std::string &server : words(nvram_safe_get(key), " ,")) {
		bool v4 = valid_ipv4(server), v6 = !v4 && valid_ipv6(server);
		if (!v4 && !v6) {
			refused(key, "a DNS server");
			continue;
		}
		if (server == "0.0.0.0" ||
		    std::find(list.begin(), list.end(), server) != list.end())
			continue;
		if ((v4 && which == DNS_IPV6) || (v6 && (which == DNS_IPV4 || !ipv6_on))) continue;
		list.push_back(server);
	}
}

std::vector<std::string> get_dns_list(int which)
{
	std::vector<std::string> list;
	add_servers(list, "openvpn_get_dns", which);
	if (!nvram_empty("openvpn_get_dns")) return list;
	for (const char *key : wan_dns_keys) add_servers(list, key, which);
	return list;
}

std::string get_lan_dns()
{
	std::vector<std::string> owner = words(nvram_safe_get("lan_dns"));
	if (!owner.empty() && valid_ipv4(owner[0])) return owner[0];
	return get_lan_ipaddr();
}

void dns_to_resolv()
{
	std::string servers;
	for (const std::string &server : get_dns_list(DNS_ANY))
		servers += "nameserver " + server + "\n";
	write_file("/tmp/resolv.dnsmasq", servers);
	// The router's own resolver (/etc/resolv.conf leads there): the same servers, searched
	// under the owner's domain or else the one the WAN's DHCP server gave.
	std::string domain = nvram_safe_get("wan_domain");
	if (domain.empty()) domain = nvram_safe_get("wan_get_domain");
	std::string search = valid_hostname(domain) ? "search " + domain + "\n" : "";
	write_file("/tmp/resolv.conf", search + servers);
}

std::string getmdhcp(dhcp_pool_field field, int pool)
{
	std::vector<std::string> pools = words(nvram_safe_get("mdhcpd"));
	if (pool < 0 || static_cast<size_t>(pool) >= pools.size()) return "";
	std::string entry = pools[static_cast<size_t>(pool)].substr(0, 127);
	std::optional<std::string> value = getentrybyidx(entry, field);
	if (!value && field == POOL_LEASE) return "3660";
	return value.value_or("");
}
