// Address ranges as CIDR blocks and the completed last address of a range.
#include "firewall/firewall.h"

#include <gtest/gtest.h>

namespace
{
TEST(FirewallRanges, RangeToCidrBlocks)
{
	const struct {
		const char *first, *last, *blocks;
	} cases[] = {
	    {"192.168.1.1", "192.168.1.6",
	     "192.168.1.1/32 192.168.1.2/31 192.168.1.4/31 192.168.1.6/32 "},
	    {"192.168.1.6", "192.168.1.1",
	     "192.168.1.1/32 192.168.1.2/31 192.168.1.4/31 192.168.1.6/32 "},
	    {"10.0.0.7", "10.0.0.7", "10.0.0.7/32 "},
	    {"10.0.0.0", "10.0.0.255", "10.0.0.0/24 "},
	    {"10.0.0.8", "10.0.0.9", "10.0.0.8/31 "},
	    {"0.0.0.0", "255.255.255.255", "0.0.0.0/0 "},
	    {"10.0.0.255", "10.0.1.0", "10.0.0.255/32 10.0.1.0/32 "},
	    {"10.0.0.1", "10.0.0.x", ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(range_to_cidr(c.first, c.last), c.blocks) << c.first << "-" << c.last;
	// A long range of many blocks comes out whole (53 blocks, 839 characters).
	std::string many = range_to_cidr("128.128.128.129", "223.223.223.222");
	EXPECT_EQ(many.size(), 839u);
	EXPECT_EQ(many.substr(0, 38), "128.128.128.129/32 128.128.128.130/31 ");
	// The last block and its trailing blank are 19 characters, so a text cut short would show
	// here.
	EXPECT_EQ(many.substr(many.size() - 19), "223.223.223.222/32 ");
}

TEST(FirewallRanges, CompleteIpHoldsAFullAddress)
{
	// A bare number replaces the last octet, while a full address is taken whole.
	EXPECT_EQ(get_complete_ip("192.168.100.1", "6"), "192.168.100.6");
	EXPECT_EQ(get_complete_ip("192.168.100.1", "192.168.101.9"), "192.168.101.9");
	EXPECT_EQ(get_complete_ip("192.168.100.1", "255"), "192.168.100.255");
	EXPECT_EQ(get_complete_ip("192.168.100.1", "256"), "");
	EXPECT_EQ(get_complete_ip("192.168.100.1", "6\n-A"), "");
}
} // namespace
