// Interface lists and addresses, as the kernel reports them (getifaddrs).
#include "platform/net.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

std::string getIfLists()
{
	std::string list;
	struct if_nameindex *names = if_nameindex();
	if (!names) return list;
	// The array ends with an entry whose index is 0, not with a null pointer.
	for (const struct if_nameindex *n = names; n->if_index != 0; n++) {
		if (!list.empty()) list += ' ';
		list += n->if_name;
	}
	if_freenameindex(names);
	return list;
}

// Shared search behind getifaddr and getifaddr_any. An IPv4 address ends it at once; for IPv6 it
// goes on past link-local addresses until another kind turns up. With fe80::1 and then 2001:db8::1
// both callers get the second; with fe80::1 alone, getifaddr_any returns it and getifaddr returns
// nothing.
static std::optional<std::string> interface_address(const char *ifname, int family, bool link_local)
{
	ifaddrs *all;
	if (getifaddrs(&all) < 0) return std::nullopt;
	std::optional<std::string> found;
	bool global = false;
	for (const ifaddrs *a = all; a && !global; a = a->ifa_next) {
		// The list can hold entries without an address, so the null test has to come before the
		// family is read.
		if (!a->ifa_addr || a->ifa_addr->sa_family != family || strcmp(a->ifa_name, ifname))
			continue;
		char text[INET6_ADDRSTRLEN];
		const void *address;
		if (family == AF_INET6) {
			const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr);
			address = &in6->sin6_addr;
			global = !IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr);
		} else {
			address = &reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr;
			global = true;
		}
		if (!inet_ntop(family, address, text, sizeof(text))) continue;
		// Only the first link-local address is remembered, and a later global one replaces it.
		if (global || (!found && link_local)) found = text;
	}
	freeifaddrs(all);
	return found;
}

std::optional<std::string> getifaddr_any(const char *ifname, int family)
{
	return interface_address(ifname, family, true);
}

std::optional<std::string> getifaddr(const char *ifname, int family, int)
{
	return interface_address(ifname, family, false);
}

// Returns name and address pairs for labels such as "eth0:1" when asked for "eth0". The colon must
// follow the name directly, so "eth01" is left out. Reading position len is in bounds because the
// first len characters have already matched.
std::vector<std::pair<std::string, std::string>> alias_addresses(const char *ifname)
{
	std::vector<std::pair<std::string, std::string>> out;
	ifaddrs *all;
	if (getifaddrs(&all) < 0) return out;
	size_t len = strlen(ifname);
	for (const ifaddrs *a = all; a; a = a->ifa_next) {
		if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET ||
		    strncmp(a->ifa_name, ifname, len) != 0 || a->ifa_name[len] != ':')
			continue;
		char text[INET_ADDRSTRLEN];
		const auto *in = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
		if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)))
			out.emplace_back(a->ifa_name, text);
	}
	freeifaddrs(all);
	return out;
}

// Gives address and netmask as dotted text, from the first entry where both convert; a null name
// yields nothing.
std::optional<std::pair<std::string, std::string>> getifaddr_ipv4(const char *ifname)
{
	ifaddrs *all;
	if (!ifname || getifaddrs(&all) < 0) return std::nullopt;
	std::optional<std::pair<std::string, std::string>> found;
	for (const ifaddrs *a = all; a && !found; a = a->ifa_next) {
		if (!a->ifa_addr || !a->ifa_netmask || a->ifa_addr->sa_family != AF_INET ||
		    strcmp(a->ifa_name, ifname))
			continue;
		char addr[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN];
		if (inet_ntop(AF_INET,
		              &reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr, addr,
		              sizeof(addr)) &&
		    inet_ntop(AF_INET,
		              &reinterpret_cast<const sockaddr_in *>(a->ifa_netmask)->sin_addr,
		              mask, sizeof(mask)))
			found.emplace(addr, mask);
	}
	freeifaddrs(all);
	return found;
}
