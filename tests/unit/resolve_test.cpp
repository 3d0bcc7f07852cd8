// The router's own DNS query and the reading of its reply: the reply comes from the network, so
// every malformed one gives no address rather than a wrong one.
#include "platform/dns.h"

#include <gtest/gtest.h>
#include <string>

namespace
{
using namespace std::string_literals;

// A reply to the query for "vpn.example" (id 0x1234), with these records after the question.
std::string reply(const std::string &flags, const std::string &counts, const std::string &records)
{
	// The real query supplies the id, the question count at bytes 4 and 5, and the question from
	// byte 12 on. Flags and answer count are replaced, and the last two counts are zero.
	std::string query = dns_query("vpn.example", 0x1234);
	return query.substr(0, 2) + flags + query.substr(4, 2) + counts + "\0\0\0\0"s +
	       query.substr(12) + records;
}

// c0 0c points to offset 12, the name in the question. Then come type 1, class 1, 60 seconds to
// live, length 4 and the bytes of 198.51.100.1.
const std::string a_record = "\xc0\x0c\0\x01\0\x01\0\0\0\x3c\0\x04\xc6\x33\x64\x01"s;
// Type 5 with six bytes of data: the label "isp" and a pointer to offset 16, where "example"
// begins after "vpn".
const std::string cname = "\xc0\x0c\0\x05\0\x01\0\0\0\x3c\0\x06\x03isp\xc0\x10"s;

TEST(Resolve, QueryAsksForTheAddressOfAHostName)
{
	EXPECT_EQ(dns_query("vpn.example", 0x1234), "\x12\x34\x01\0\0\x01\0\0\0\0\0\0\x03vpn\x07"
	                                            "example\0\0\x01\0\x01"s);
	for (const char *name : {"a;b", "a b", "", "-x.example", "a..b"})
		EXPECT_EQ(dns_query(name, 1), "") << name;
}

TEST(Resolve, OnlyAnAddressRecordOfTheRightReplyIsTaken)
{
	// Each refused packet breaks one thing. Cutting the record to 14 of its 16 bytes loses half
	// the address, and 0x3f announces a label of 63 bytes where three follow.
	const struct {
		const char *what;
		std::string packet;
		const char *address;
	} cases[] = {
	    {"address", reply("\x81\x80"s, "\0\x01"s, a_record), "198.51.100.1"},
	    {"alias first", reply("\x81\x80"s, "\0\x02"s, cname + a_record), "198.51.100.1"},
	    {"no answer", reply("\x81\x80"s, "\0\0"s, ""), ""},
	    {"name error", reply("\x81\x83"s, "\0\x01"s, a_record), ""},
	    {"a query, not a reply", reply("\x01\x00"s, "\0\x01"s, a_record), ""},
	    {"record cut short", reply("\x81\x80"s, "\0\x01"s, a_record.substr(0, 14)), ""},
	    {"more answers than the packet holds", reply("\x81\x80"s, "\0\x09"s, cname), ""},
	    {"address of another length",
	     reply("\x81\x80"s, "\0\x01"s, "\xc0\x0c\0\x01\0\x01\0\0\0\x3c\0\x05\1\2\3\4\5"s), ""},
	    {"label running out of the packet",
	     reply("\x81\x80"s, "\0\x01"s,
	           "\x3f"
	           "abc"s),
	     ""},
	    {"header only", "\x12\x34\x81\x80"s, ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dns_answer_ipv4(c.packet, 0x1234), c.address) << c.what;
	// The packet is the accepted one from the first row; the id alone makes it fail.
	EXPECT_EQ(dns_answer_ipv4(reply("\x81\x80"s, "\0\x01"s, a_record), 0x4321), "")
	    << "other id";
}

TEST(Resolve, AddressesAreTakenAsTheyAreAndOtherTextIsNoName)
{
	EXPECT_EQ(getIPFromName("198.51.100.7"), "198.51.100.7");
	for (const char *text : {"a;reboot", "isp example", "$(reboot)", "", "1.2.3.4;x"})
		EXPECT_EQ(getIPFromName(text), "0.0.0.0") << text;
}
} // namespace
