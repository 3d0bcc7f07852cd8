// The list readers of the DNS and DHCP server: the extra pools and the DNS servers of the store.
#include "platform/dns.h"
#include "platform/store.h"

#include "temp_store.h"
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace
{
// A store of its own below a fresh temporary directory.
class DnsmasqLists : public temp_store_test
{
};

// Pools stand apart by blanks and their fields by > or :, and a lookup names a field and a pool
// counted from 0. Whatever a pool doesn't hold has to come back as text, never as a failure.
TEST_F(DnsmasqLists, PoolFieldsByIndex)
{
	// The double blank must not count as an empty pool, or br3 would become pool 3. Pool 1 stops
	// after its count, so its lease reads 3660; pool 2 stops after its start, so its count is
	// empty.
	nvram_set("mdhcpd", "br1>On>100>50>120 br2>Off>10>5  br3:On:1");
	struct {
		dhcp_pool_field field;
		int pool;
		const char *value;
	} cases[] = {
	    {POOL_INTERFACE, 0, "br1"}, {POOL_STATE, 0, "On"},      {POOL_START, 0, "100"},
	    {POOL_COUNT, 0, "50"},      {POOL_LEASE, 0, "120"},     {POOL_LEASE, 1, "3660"},
	    {POOL_STATE, 1, "Off"},     {POOL_INTERFACE, 2, "br3"}, {POOL_START, 2, "1"},
	    {POOL_COUNT, 2, ""},        {POOL_INTERFACE, 3, ""},    {POOL_INTERFACE, -1, ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(getmdhcp(c.field, c.pool), c.value) << c.pool << " " << c.field;
}

TEST_F(DnsmasqLists, ServersParsedInOrderWithoutDuplicates)
{
	struct {
		std::vector<std::pair<const char *, const char *>> settings;
		int which;
		std::vector<std::string> servers;
	} cases[] = {
	    {{{"wan_dns", "9.9.9.9,1.1.1.1"}, {"wan_get_dns", "1.1.1.1 8.8.8.8 0.0.0.0"}},
	     DNS_IPV4,
	     {"9.9.9.9", "1.1.1.1", "8.8.8.8"}},
	    {{{"wan_get_dns", "8.8.8.8 bogus 1.2.3.4\nnameserver 6.6.6.6 300.1.1.1 2001:db8::1"}},
	     DNS_ANY,
	     {"8.8.8.8", "6.6.6.6"}},
	    {{{"ipv6_enable", "1"},
	      {"wan_get_dns", "8.8.8.8"},
	      {"ipv6_get_dns", "2001:db8::1 fe80::1%br0"}},
	     DNS_ANY,
	     {"8.8.8.8", "2001:db8::1"}},
	    {{{"ipv6_enable", "1"}, {"wan_get_dns", "8.8.8.8"}, {"ipv6_get_dns", "2001:db8::1"}},
	     DNS_IPV6,
	     {"2001:db8::1"}},
	    {{{"wan_dns", "9.9.9.9"}, {"openvpn_get_dns", "10.8.0.1 10.8.0.1"}},
	     DNS_IPV4,
	     {"10.8.0.1"}},
	};
	for (const auto &c : cases) {
		nvram_clear();
		for (const auto &[key, value] : c.settings) nvram_set(key, value);
		EXPECT_EQ(get_dns_list(c.which), c.servers) << c.settings.front().second;
	}
}
} // namespace
