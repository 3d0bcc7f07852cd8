// The LAN's pure helpers: policy-rule selectors, static routes, queue steering masks, switch
// link texts, address and MAC arithmetic.
#include "lan/lan.h"
#include "platform/addresses.h"
#include "platform/net.h"

#include <gtest/gtest.h>

namespace
{
using words = std::vector<std::string>;

// The first field is a hexadecimal mask, and bit n takes its value from field n: 82 is bits 7 and
// 1, so field 1 is from and field 7 is table. A field without its bit is ignored, such as tcp in
// the 6008 row, where bit 12 is off.
TEST(LanRules, PolicyRuleSelectorsFollowTheBitsInIpOrder)
{
	struct {
		const char *entry;
		// An empty list means a readable entry that selects nothing, while nullopt means the entry
		// is refused. Callers have to keep the two apart.
		std::optional<words> selectors;
	} cases[] = {
	    {"82>192.168.1.0/24>>>>>>100", words{"from", "192.168.1.0/24", "table", "100"}},
	    // oif (8000) stands between iif and nat; not has no value.
	    {"8601>>>>>>>>>br0>10.0.0.1>>>>>vlan2",
	     words{"not", "iif", "br0", "oif", "vlan2", "nat", "10.0.0.1"}},
	    {"6008>>>50>>>>>>>>>tcp>1000-2000>443",
	     words{"priority", "50", "sport", "1000-2000", "dport", "443"}},
	    {"20>>>>>0x10/0xff", words{"fwmark", "0x10/0xff"}},
	    {"4", words{}},               // the value is missing: the selector is left out
	    {"0>1.2.3.4", words{}},       // no bits, no selectors
	    {"zz>1.2.3.4", std::nullopt}, // no hexadecimal bits
	    // Values that are not what their place takes refuse the whole rule (a rule without
	    // its from would match everything).
	    {"82>1.2.3.4/40>>>>>>100", std::nullopt},
	    {"82>-table>>>>>>100", std::nullopt},
	    {"80>>>>>>>main;x", std::nullopt},
	    {"200>>>>>>>>>../eth0", std::nullopt},
	    {"800>>>>>>>>>>>local", std::nullopt},
	    {"2000>>>>>>>>>>>>>80-99999", std::nullopt},
	};
	for (const auto &c : cases) EXPECT_EQ(pbr_selectors(c.entry), c.selectors) << c.entry;
}

// The leading fields are destination, mask, gateway, metric and interface. A later hexadecimal
// field says which of the optional values after it count: 4 turns on the table and 2 the scope. A
// metric of 0 and the interface "any" add no arguments.
TEST(LanRules, StaticRoutesBecomeIpRouteArguments)
{
	struct {
		const char *entry;
		words args;
		bool replace_default, refused;
	} cases[] = {
	    {"10.1.0.0:255.255.0.0:192.168.1.2:0:any",
	     {"to", "10.1.0.0/16", "via", "192.168.1.2"},
	     false,
	     false},
	    // The table bit keeps the main default route.
	    {"0.0.0.0>0.0.0.0>10.0.0.1>5>vlan2>>4>>>100",
	     {"to", "0.0.0.0/0", "via", "10.0.0.1", "dev", "vlan2", "metric", "5", "table", "100"},
	     false,
	     false},
	    {"0.0.0.0>0.0.0.0>10.0.0.1>0>any", {"to", "0.0.0.0/0", "via", "10.0.0.1"}, true, false},
	    {"0.0.0.0>0.0.0.0>0.0.0.0>0>any", {}, false, false},
	    {"172.16.0.0>255.240.0.0>0.0.0.0>0>br0>>1F>172.16.0.1>link>7>1400>1360",
	     {"to", "172.16.0.0/12", "dev", "br0", "src", "172.16.0.1", "scope", "link", "table",
	      "7", "mtu", "1400", "advmss", "1360"},
	     false,
	     false},
	    {"10.1.0.0:255.255.0.0:192.168.1.2:0", {}, false, false}, // no interface field
	    {"10.1.0.0:255.0.255.0:192.168.1.2:0:any", {}, false, true},
	    {"10.1.0.0:255.255.0.0:192.168.1.2:0:eth0/x", {}, false, true},
	    {"0.0.0.0>0.0.0.0>10.0.0.1>0>any>>2>>up", {}, false, true},
	    // Host bits in the destination: the route goes to its network, never to a default.
	    {"10.1.2.3:255.255.0.0:192.168.1.2:0:any",
	     {"to", "10.1.0.0/16", "via", "192.168.1.2"},
	     false,
	     false},
	    {"10.1.2.3:0.0.0.0:192.168.1.2:0:any", {}, false, true},
	};
	for (const auto &c : cases) {
		static_route route = parse_static_route(c.entry);
		EXPECT_EQ(route.args, c.args) << c.entry;
		EXPECT_EQ(route.replace_default, c.replace_default) << c.entry;
		EXPECT_EQ(route.refused, c.refused) << c.entry;
		EXPECT_EQ(route.host_bits, std::string(c.entry).starts_with("10.1.2.3:255"))
		    << c.entry;
	}
}

// Queue i gets the mask with only bit i set as long as there is a CPU i, otherwise 0. With 8 CPUs
// queue 4 gives 16, written as hexadecimal "10"; with 4 CPUs it gives "0".
TEST(LanQueues, OneCpuPerQueueInHexadecimal)
{
	struct {
		int cpus;
		const char *masks[8];
	} cases[] = {
	    {2, {"1", "2", "0", "0", "0", "0", "0", "0"}},
	    {4, {"1", "2", "4", "8", "0", "0", "0", "0"}},
	    {8, {"1", "2", "4", "8", "10", "20", "40", "80"}},
	    {64, {"1", "2", "4", "8", "10", "20", "40", "80"}}, // no overflow past 31 CPUs
	    {1000, {"1", "2", "4", "8", "10", "20", "40", "80"}},
	};
	for (const auto &c : cases)
		for (int i = 0; i < 8; i++)
			EXPECT_EQ(queue_cpu_mask(c.cpus, i), c.masks[i])
			    << c.cpus << " cpus, queue " << i;
}

// The fixed flag decides whether the others are looked at. Without slow the speed is 1000 and
// autoneg stays on; with slow it is 10 or 100, depending on ten, and autoneg goes off.
TEST(LanSwitch, LinkTextFromTheOptionCodes)
{
	struct {
		bool fixed, slow, ten, half, flow;
		const char *text;
	} cases[] = {
	    {false, false, false, false, false, "autoneg on"},
	    {false, true, true, true, true, "autoneg on"}, // without 17000 the rest is ignored
	    {true, false, false, false, false, "duplex full speed 1000 autoneg on"},
	    {true, false, false, true, false, "duplex half speed 1000 autoneg on"},
	    {true, true, true, true, false, "duplex half speed 10 autoneg off"},
	    {true, true, false, false, false, "duplex full speed 100 autoneg off"},
	    {true, true, false, false, true, "duplex full speed 100 autoneg off rxflow txflow"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(switch_link_text(c.fixed, c.slow, c.ten, c.half, c.flow), c.text);
}

TEST(LanAddresses, AddressesAHostCanHave)
{
	struct {
		const char *addr;
		bool usable;
	} cases[] = {
	    {"192.168.1.1", true}, {"10.0.0.1", true},         {"223.255.255.254", true},
	    {"0.0.0.0", false},    {"0.1.2.3", false},         {"127.0.0.1", false},
	    {"224.0.0.5", false},  {"255.255.255.255", false}, {"192.168.1.300", false},
	    {"", false},           {"192.168.01.1", false},
	};
	for (const auto &c : cases) EXPECT_EQ(usable_host_address(c.addr), c.usable) << c.addr;
}

TEST(LanAddresses, MasksBroadcastsAndMacArithmetic)
{
	EXPECT_EQ(getmask("255.255.255.0"), 24);
	EXPECT_EQ(getmask("255.255.240.0"), 20);
	EXPECT_EQ(getmask("0.0.0.0"), 0);
	EXPECT_EQ(getmask("255.255.255.255"), 32);
	EXPECT_EQ(getmask("junk"), 0);
	EXPECT_EQ(get_broadcast("192.168.1.1", "255.255.255.0"), "192.168.1.255");
	// The mask leaves the low four bits of the third octet to hosts; setting them turns 2 into 15.
	EXPECT_EQ(get_broadcast("10.1.2.3", "255.255.240.0"), "10.1.15.255");
	EXPECT_EQ(get_broadcast("10.1.2.3", ""), "");
	EXPECT_EQ(network_address("192.168.5.7", "255.255.255.0"), "192.168.5.0");
	// A length outside 0 to 32 gives empty text and isn't clamped to the nearest mask.
	for (const auto &[length, mask] :
	     {std::pair{0, "0.0.0.0"}, std::pair{1, "128.0.0.0"}, std::pair{20, "255.255.240.0"},
	      std::pair{32, "255.255.255.255"}, std::pair{33, ""}, std::pair{-1, ""}})
		EXPECT_EQ(prefix_netmask(length), mask) << length;

	// The step carries across octets, so 44:ff plus one is 45:00, and it wraps around at both ends
	// of the range. The result is written in upper case: ff less one becomes FE.
	struct {
		const char *mac, *plus, *minus;
	} macs[] = {
	    {"00:11:22:33:44:55", "00:11:22:33:44:56", "00:11:22:33:44:54"},
	    {"00:11:22:33:44:ff", "00:11:22:33:45:00", "00:11:22:33:44:FE"},
	    {"FF:FF:FF:FF:FF:FF", "00:00:00:00:00:00", "FF:FF:FF:FF:FF:FE"},
	    {"00:00:00:00:00:00", "00:00:00:00:00:01", "FF:FF:FF:FF:FF:FF"},
	};
	for (const auto &m : macs) {
		// Both functions change their argument in place, so each gets a copy of its own.
		std::string plus = m.mac, minus = m.mac;
		EXPECT_TRUE(MAC_ADD(plus));
		EXPECT_TRUE(MAC_SUB(minus));
		EXPECT_EQ(plus, m.plus);
		EXPECT_EQ(minus, m.minus);
	}
	std::string junk = "001122334455";
	// A MAC address without colons is refused, and the text must come back unchanged.
	EXPECT_FALSE(MAC_ADD(junk));
	EXPECT_EQ(junk, "001122334455");
}
} // namespace
