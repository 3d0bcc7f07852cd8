// The pure parts of IPv6: prefix lengths and prefixes, the DUID bytes, raw-option bytes and the
// generated files of the DHCPv6 client, the router advertisements and the DHCPv6 server.
#include "platform/store.h"
#include "wan/wan.h"

#include "temp_store.h"
#include <gtest/gtest.h>

namespace
{
// Puts IPv6 settings into a temporary store, calls the helpers and file generators, and compares
// the text they return. The generators read their settings from the store at each call, with the
// interface of the DHCPv6 client passed as an argument. Within a test the settings stay from one
// step to the next, so later steps build on earlier ones and their order matters. Several inputs
// carry line breaks or braces, which must not reach a generated file.
class Ipv6Files : public temp_store_test
{
};

TEST_F(Ipv6Files, PrefixLengthDefaultsTo64AndPrefixesClearTheHostBits)
{
	// A null entry stands for a missing key, which has to act like an empty one. Text that is no
	// number, 0 and lengths beyond 128 all fall back to 64 and aren't clamped.
	struct {
		const char *stored;
		int length;
	} lengths[] = {{nullptr, 64}, {"", 64},    {"0", 64},  {"48", 48}, {"56", 56},
	               {"128", 128},  {"129", 64}, {"-1", 64}, {"x", 64}};
	for (const auto &c : lengths) {
		if (c.stored)
			nvram_set("ipv6_pf_len", c.stored);
		else
			nvram_unset("ipv6_pf_len");
		EXPECT_EQ(ipv6_prefix_length(), c.length) << (c.stored ? c.stored : "(unset)");
	}

	const char address[] = "2001:db8:1:2:3:4:5:6";
	// The fourth group is 0002, so its only set bit lies past bit 60 and the prefix lengths 48, 56
	// and 60 look alike. At 127 nothing changes because the last group, 6, is even. Here lengths
	// out of range are clamped: -5 acts as 0 and 300 as 128.
	struct {
		int length;
		const char *prefix;
	} prefixes[] = {
	    {0, "::"},
	    {48, "2001:db8:1::"},
	    {56, "2001:db8:1::"},
	    {60, "2001:db8:1::"},
	    {64, "2001:db8:1:2::"},
	    {127, "2001:db8:1:2:3:4:5:6"},
	    {128, "2001:db8:1:2:3:4:5:6"},
	    {-5, "::"},
	    {300, "2001:db8:1:2:3:4:5:6"},
	};
	for (const auto &c : prefixes)
		EXPECT_EQ(ipv6_prefix_of(address, c.length), c.prefix) << c.length;
	// Lengths that cut through a group: 52 is three whole groups plus 4 bits, so ffff becomes
	// f000. In the next check 127 clears just the lowest bit, turning 7 into 6.
	EXPECT_EQ(ipv6_prefix_of("2001:db8:12ff:ffff::", 52), "2001:db8:12ff:f000::");
	EXPECT_EQ(ipv6_prefix_of("2001:db8::7", 127), "2001:db8::6");
	// Only a bare IPv6 address is accepted: a zone, a prefix length or a trailing line break makes
	// the result empty.
	for (const char *bad : {"", "10.0.0.1", "2001:db8::1\n", "fe80::1%br0", "::1/64"})
		EXPECT_EQ(ipv6_prefix_of(bad, 64), "") << bad;
}

TEST_F(Ipv6Files, DuidAndRawOptionBytes)
{
	std::string duid = dhcp6_duid("02:1a:2B:3c:4d:5E");
	// The DUID starts with its length as two bytes in the machine's own order, so they are copied
	// from memory here; a literal would fit just one byte order. The 10 counts four fixed bytes
	// and the six of the MAC address.
	uint16_t length = 10;
	std::string expected(reinterpret_cast<const char *>(&length), 2);
	// The explicit count is needed because the text begins with a zero byte, where a plain C
	// string would end.
	expected += std::string("\x00\x03\x00\x01\x02\x1a\x2b\x3c\x4d\x5e", 10);
	EXPECT_EQ(duid, expected);
	for (const char *bad : {"", "02:1a:2b:3c:4d", "02:1a:2b:3c:4d:5e:6f", "zz:1a:2b:3c:4d:5e"})
		EXPECT_EQ(dhcp6_duid(bad), "") << bad;

	// Digits are paired with colons and keep their case. An odd number of digits, or anything that
	// isn't a hexadecimal digit, empties the whole result, even when the input already has colons.
	struct {
		const char *hex, *pairs;
	} cases[] = {{"0a1B", "0a:1B"}, {"00", "00"},  {"", ""},       {"abc", ""},
	             {"0g", ""},        {"0a:1b", ""}, {"0a\n1b", ""}, {"0a 1b", ""}};
	for (const auto &c : cases) EXPECT_EQ(raw_option_bytes(c.hex), c.pairs) << c.hex;
}

TEST_F(Ipv6Files, ClientFileForEachPrefixLength)
{
	// The expected text is split around the script's path, which isn't compared; head ends just
	// before it and the tail below picks up just after it.
	const std::string head = "interface vlan2 {\n send ia-pd 0;\n send rapid-commit;\n"
	                         " request domain-name-servers;\n script \"";
	// sla-len is what is left between the delegated prefix and a /64: 64 - 56 = 8 and 64 - 48 =
	// 16. For 72 the difference would be negative, so 0 is written.
	struct {
		const char *length;
		const char *prefix, *sla_len;
	} cases[] = {{"56", "::/56", "8"},
	             {"64", "::/64", "0"},
	             {nullptr, "::/64", "0"},
	             {"48", "::/48", "16"},
	             {"72", "::/72", "0"}};
	for (const auto &c : cases) {
		if (c.length)
			nvram_set("ipv6_pf_len", c.length);
		else
			nvram_unset("ipv6_pf_len");
		std::string conf = dhcp6c_conf("vlan2", true);
		EXPECT_EQ(conf.substr(0, head.size()), head);
		std::string tail = std::string("\";\n};\nid-assoc pd 0 {\nprefix ") + c.prefix +
		                   " infinity;\n prefix-interface br0 {\n  sla-id 0;\n  sla-len " +
		                   c.sla_len + ";\n };\n};\nid-assoc na 0 { };\n";
		// Stops the test before the subtraction below could wrap around and make substr throw.
		ASSERT_GE(conf.size(), tail.size());
		EXPECT_EQ(conf.substr(conf.size() - tail.size()), tail) << conf;
	}

	// Other prefix interfaces (dhcp6c_custom neither 0 nor 1): names checked, counted on.
	nvram_set("ipv6_pf_len", "60");
	nvram_set("dhcp6c_custom", "2");
	// The middle name is no valid interface name. It is dropped before numbering, so br1 gets
	// sla-id 1 and not 2; sla-len is 64 - 60 = 4.
	nvram_set("dnsipv6_interfaces", "br0 br1;x br1");
	std::string conf = dhcp6c_conf("vlan2", true);
	EXPECT_NE(conf.find(" prefix-interface br0 {\n  sla-id 0;\n  sla-len 4;\n };\n"
	                    " prefix-interface br1 {\n  sla-id 1;\n  sla-len 4;\n };\n};\n"),
	          std::string::npos)
	    << conf;
	EXPECT_EQ(conf.find("br1;x"), std::string::npos);
}

TEST_F(Ipv6Files, ClientRawOptionsOnlyForAuthenticatedDhcpAndWhereTaken)
{
	// The options are stored before the protocol is chosen, so the first check shows that plain
	// dhcp leaves them out even though they are set.
	nvram_set("dhcp6c_authentication", "0102aB");
	nvram_set("dhcp6c_clientid", "123"); // odd length: left out
	nvram_set("dhcp6c_vendorclass", "ab");
	nvram_set("dhcp6c_userclass", "Z");
	nvram_set("wan_proto", "dhcp");
	EXPECT_EQ(dhcp6c_conf("vlan2", true).find("raw-option"), std::string::npos);
	nvram_set("wan_proto", "dhcp_auth");
	std::string conf = dhcp6c_conf("vlan2", true);
	// Authentication bytes are paired as stored, while the two class texts are turned into bytes
	// behind a two-byte length: "ab" becomes 00:02:61:62 and "Z" becomes 00:01:5A.
	EXPECT_NE(conf.find("\";\nsend raw-option 6 00:0b:00:11:00:17:00:18;\n"
	                    "send raw-option 11 01:02:aB;\n"
	                    "send raw-option 16 00:00:04:0e:00:02:61:62;\n"
	                    "send raw-option 15 00:01:5A;\n};\n"),
	          std::string::npos)
	    << conf;
	EXPECT_EQ(conf.find("raw-option 1 "), std::string::npos);
	EXPECT_EQ(dhcp6c_conf("vlan2", false).find("raw-option"), std::string::npos)
	    << "a client without raw options gets none";
}

TEST_F(Ipv6Files, AdvertisementsFlagsPrefixAndMtu)
{
	nvram_set("lan_ifname", "br0");
	nvram_set("ipv6_typ", "ipv6pd");
	nvram_set("ipv6_prefix", "2001:db8:1ff::");
	std::string conf = radvd_conf();
	// The whole file is compared, since the steps below look only for single lines. No MTU is set
	// yet, so 1480 comes from a default of 1500 less 20.
	EXPECT_EQ(conf, "interface br0\n{\n IgnoreIfMissing on;\n AdvSendAdvert on;\n"
	                " MinRtrAdvInterval 3;\n MaxRtrAdvInterval 10;\n AdvHomeAgentFlag off;\n"
	                " AdvManagedFlag off;\n AdvOtherConfigFlag on;\n AdvLinkMTU 1480;\n"
	                " prefix 2001:db8:1ff::/64 \n {\n  AdvOnLink on;\n  AdvAutonomous on;\n"
	                "  AdvValidLifetime 30;\n  AdvPreferredLifetime 20;\n };\n};\n");

	// A managed DHCPv6 server: hosts take their addresses from it.
	nvram_set("dhcp6s_enable", "1");
	// Both settings are on before the file is read again. The managed flag then goes on and the
	// autonomous flag off, so that hosts don't also form addresses of their own from the prefix.
	nvram_set("dhcp6s_seq_ips", "1");
	conf = radvd_conf();
	EXPECT_NE(conf.find("AdvManagedFlag on;"), std::string::npos);
	EXPECT_NE(conf.find("AdvAutonomous off;"), std::string::npos);

	// Without ipv6_mtu the value is derived from wan_mtu, less 20 for ipv6pd but not for
	// ipv6native: 1300 gives 1280, the lowest MTU IPv6 allows. An ipv6_mtu that is set is used
	// unreduced. If it is below 1280, too large or no number, the line is left out, with no return
	// to the derived value.
	struct {
		const char *type, *wan_mtu, *ipv6_mtu;
		const char *line; // "" : no AdvLinkMTU line
	} mtus[] = {
	    {"ipv6pd", "", "", " AdvLinkMTU 1480;\n"},
	    {"ipv6pd", "1200", "", ""}, // a PPTP or L2TP WAN: 1180 is below what IPv6 allows
	    {"ipv6pd", "1300", "", " AdvLinkMTU 1280;\n"},
	    {"ipv6native", "1500", "", " AdvLinkMTU 1500;\n"},
	    {"ipv6pd", "1500", "1400", " AdvLinkMTU 1400;\n"},
	    {"ipv6pd", "1500", "1279", ""},
	    {"ipv6pd", "1500", "70000", ""},
	    {"ipv6pd", "1500", "14x", ""},
	};
	for (const auto &m : mtus) {
		nvram_set("ipv6_typ", m.type);
		nvram_set("wan_mtu", m.wan_mtu);
		// Set even when empty, so that a value from the row before doesn't linger.
		nvram_set("ipv6_mtu", m.ipv6_mtu);
		conf = radvd_conf();
		if (*m.line)
			EXPECT_NE(conf.find(m.line), std::string::npos) << m.wan_mtu << m.ipv6_mtu;
		else
			EXPECT_EQ(conf.find("AdvLinkMTU"), std::string::npos)
			    << m.wan_mtu << m.ipv6_mtu;
	}

	// ipv6_prefix still holds the address from above, yet a 6to4 tunnel gets a prefix with empty
	// leading groups, which radvd fills from the IPv4 address of the Base6to4Interface.
	nvram_set("ipv6_typ", "ipv6to4");
	nvram_set("wan_ifname", "vlan2");
	conf = radvd_conf();
	EXPECT_NE(conf.find(" prefix 0:0:0:1::/64 \n"), std::string::npos);
	EXPECT_NE(conf.find("  Base6to4Interface vlan2;\n };\n"), std::string::npos) << conf;

	// A prefix that is none leaves "::" (the interface's own prefixes); servers as RDNSS.
	nvram_set("ipv6_typ", "ipv6pd");
	// The line break and brace would close the block early if they were copied into the file.
	nvram_set("ipv6_prefix", "2001:db8::\n};");
	nvram_set("ipv6_enable", "1");
	nvram_set("ipv6_get_dns", "2001:db8::53 10.0.0.1 2001:db8::54");
	conf = radvd_conf();
	EXPECT_NE(conf.find(" prefix ::/64 \n"), std::string::npos);
	EXPECT_NE(conf.find(" };\n RDNSS 2001:db8::53 2001:db8::54{};\n};\n"), std::string::npos)
	    << conf;
	// An interface name that could break the syntax yields no file text at all.
	nvram_set("lan_ifname", "br0\n}");
	EXPECT_EQ(radvd_conf(), "");
}

TEST_F(Ipv6Files, ServerFileDnsDomainAndPool)
{
	nvram_set("lan_ifname", "br0");
	nvram_set("dnsmasq_enable", "0");
	nvram_set("ipv6_enable", "1");
	// No IPv6 server: no DNS line at all.
	nvram_set("wan_get_dns", "10.0.0.53");
	EXPECT_EQ(dhcp6s_conf(),
	          "option refreshtime 900;\n\ninterface br0 {\n\tallow rapid-commit;\n};\n");

	nvram_set("ipv6_get_dns", "2001:db8::53");
	// Only the first of the two domains is written to the file.
	nvram_set("ipv6_get_domain", "isp.example other.example");
	nvram_set("ipv6_prefix", "2001:db8:1ff::");
	// The address pool needs this switch as well as a usable prefix. Its range starts at ::1000,
	// which leaves the host entry's ::9 outside it; the host text itself is appended as stored.
	nvram_set("dhcp6s_seq_ips", "1");
	nvram_set("dhcp6s_hosts", "host lan1 { duid 00:01; address 2001:db8:1ff::9 infinity; };");
	EXPECT_EQ(
	    dhcp6s_conf(),
	    "option refreshtime 900;\noption domain-name-servers 2001:db8::53;\n"
	    "option domain-name \"isp.example\";\n\ninterface br0 {\n\tallow rapid-commit;\n"
	    "\taddress-pool pool1 30 86400;\n};\npool pool1 {\n \t range 2001:db8:1ff::1000 to "
	    "2001:db8:1ff::ffff;\n};\n\nhost lan1 { duid 00:01; address 2001:db8:1ff::9 "
	    "infinity; };\n");

	// A prefix that is none gives no pool.
	nvram_set("ipv6_prefix", "x;");
	// Searching for the bare word covers both the pool block and the address-pool line that refers
	// to it, since a reference to a missing pool would be just as wrong.
	EXPECT_EQ(dhcp6s_conf().find("pool"), std::string::npos);
}
} // namespace
