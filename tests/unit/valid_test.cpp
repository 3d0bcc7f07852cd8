// The value checks stand between the store and every generated file: each row is a value
// that must (not) pass.
#include "platform/valid.h"

#include <gtest/gtest.h>
#include <string>

namespace
{
TEST(Valid, InterfaceNames)
{
	for (const char *ok :
	     {"eth0", "vlan2", "br0", "wlan0.1", "ppp_0", "a-b", "abcdefghijklmno"})
		EXPECT_TRUE(valid_ifname(ok)) << ok;
	for (const char *bad : {"", ".", "..", "abcdefghijklmnop", "eth0 -j", "a/b", "eth0\n",
	                        "a:b", "$(x)", "-eth0", "--help"})
		EXPECT_FALSE(valid_ifname(bad)) << bad;
}

TEST(Valid, AddressesMasksPrefixes)
{
	for (const char *ok : {"0.0.0.0", "192.168.1.1", "255.255.255.255"})
		EXPECT_TRUE(valid_ipv4(ok)) << ok;
	for (const char *bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ",
	                        "1.2.3.-4", "1.2.3.+4", "1..3.4", "a.b.c.d", "1.2.3.4\n-A X"})
		EXPECT_FALSE(valid_ipv4(bad)) << bad;
	EXPECT_TRUE(valid_netmask("255.255.255.0"));
	EXPECT_TRUE(valid_netmask("0.0.0.0"));
	EXPECT_FALSE(valid_netmask("255.0.255.0"));
	EXPECT_EQ(ipv4_prefix("10.0.0.0/8"), 8);
	EXPECT_EQ(ipv4_prefix("10.0.0.0/32"), 32);
	for (const char *bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "x/8"})
		EXPECT_EQ(ipv4_prefix(bad), std::nullopt) << bad;
}

TEST(Valid, NumbersPortsAndRanges)
{
	EXPECT_EQ(parse_int("42", 0, 100), 42);
	EXPECT_EQ(parse_int("-5", -10, 10), -5);
	EXPECT_EQ(parse_int("4294967296", 0, 100), std::nullopt)
	    << "no wrap where long has 32 bits";
	for (const char *bad :
	     {"", "4 2", "0x10", "101", "12a", "-", "99999999999999999999", " 1", "1 "})
		EXPECT_EQ(parse_int(bad, 0, 100), std::nullopt) << bad;
	// Bounds and values are 64 bits at every word size: the DHCP lease time's upper bound does
	// not fit a 32-bit long (the mipsel tree runs this).
	EXPECT_EQ(parse_int("4294967295", 0, 4294967295LL), 4294967295LL);
	EXPECT_EQ(parse_int("0", 0, 4294967295LL), 0);
	EXPECT_EQ(parse_int("4294967296", 0, 4294967295LL), std::nullopt);
	EXPECT_EQ(parse_int("-9000000000", -9000000000LL, 0), -9000000000LL);
	EXPECT_EQ(parse_port("80"), 80);
	EXPECT_EQ(parse_port("0"), std::nullopt);
	EXPECT_EQ(parse_port("65536"), std::nullopt);
	EXPECT_EQ(parse_port_range("1000-2000"), std::make_pair(1000, 2000));
	EXPECT_EQ(parse_port_range("2000:1000"), std::make_pair(1000, 2000)) << "reversed";
	EXPECT_EQ(parse_port_range("22"), std::make_pair(22, 22));
	for (const char *bad : {"", "-", "1-", "1-2-3", "a-b", "1- 2"})
		EXPECT_EQ(parse_port_range(bad), std::nullopt) << bad;
	// Decimal settings (rates, intervals, weights): digits with at most one inner point.
	EXPECT_EQ(parse_decimal("13.5", 1000), 13.5);
	EXPECT_EQ(parse_decimal("6.75", 1000), 6.75);
	EXPECT_EQ(parse_decimal("054", 1000), 54.0);
	EXPECT_EQ(parse_decimal("0.05", 1000), 0.05);
	for (const char *bad : {"", ".", "1.", ".5", "-1", "+1", "1e3", "1.2.3", " 1", "1 ", "2\n3",
	                        "1,5", "0x10", "1234567890", "1001"})
		EXPECT_EQ(parse_decimal(bad, 1000), std::nullopt) << bad;
}

// One integer rule: decimal with an optional sign, "010" is ten. The store's readers take the
// number at the start of a value and clamp it; the checks take only a whole number.
TEST(Valid, OneIntegerRule)
{
	struct {
		const char *text;
		std::optional<long long> whole; // parse_int over [-1000, 1000]
		long long leading;              // leading_int clamped to [-1000, 1000]
	} rows[] = {
	    {"010", 10, 10},
	    {"+7", 7, 7},
	    {"-0", 0, 0},
	    {"0x10", std::nullopt, 0},
	    {"08", 8, 8},
	    {" 12", std::nullopt, 12},
	    {"12abc", std::nullopt, 12},
	    {"", std::nullopt, 0},
	    {"abc", std::nullopt, 0},
	    {"-3", -3, -3},
	    {"5000", std::nullopt, 1000},
	    {"-99999999999999999999", std::nullopt, -1000},
	};
	for (const auto &row : rows) {
		EXPECT_EQ(parse_int(row.text, -1000, 1000), row.whole) << row.text;
		EXPECT_EQ(leading_int(row.text, -1000, 1000), row.leading) << row.text;
	}
}

TEST(Valid, HostNamesMacsAndLines)
{
	for (const char *ok : {"router", "gw-1.example.net", "a", "x1"})
		EXPECT_TRUE(valid_hostname(ok)) << ok;
	const std::string label_too_long(64, 'a'); // outlives the loop that reads it
	for (const char *bad :
	     {"", "-a", "a-", "a..b", "a b", "a_b", "host\nevil", "ä", label_too_long.c_str()})
		EXPECT_FALSE(valid_hostname(bad)) << bad;
	EXPECT_TRUE(valid_mac("00:0c:43:12:34:5F"));
	EXPECT_FALSE(valid_mac("00:0c:43:12:34"));
	EXPECT_FALSE(valid_mac("00-0c-43-12-34-5f"));
	EXPECT_TRUE(single_line("a b\tc"));
	EXPECT_FALSE(single_line("a\nb"));
	EXPECT_FALSE(single_line("a\rb"));
	EXPECT_FALSE(single_line(std::string_view("a\0b", 3)));
	EXPECT_TRUE(single_word("pub!ic#1"));
	for (std::string_view word : {"", "a b", "a\tb", "a\nb", "caf\xc3\xa9", "\x7f"})
		EXPECT_FALSE(single_word(word)) << word;
	EXPECT_TRUE(one_of("tcp", {"tcp", "udp"}));
	EXPECT_FALSE(one_of("icmp", {"tcp", "udp"}));
}
} // namespace
