// The mark encoding: every class a level or a client group can have gets a mark of its own,
// the tc filters match exactly what the mangle rules set, and no QoS mark touches the bits of
// the firewall or of the other service marks.
#include "platform/qos.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace
{

struct mark {
	unsigned long value, mask;
};

mark parse(const std::string &text)
{
	mark m{~0ul, 0};
	if (sscanf(text.c_str(), "0x%lx/0x%lx", &m.value, &m.mask) != 2) return {~0ul, 0};
	return m;
}

TEST(QosMarks, ServiceMarksHaveFieldsOfTheirOwn)
{
	struct {
		const char *service;
		long number;
		const char *text;
	} cases[] = {
	    {"QOS", 0, "0x0/0xffff"},
	    {"QOS", 10, "0xa/0xffff"},
	    {"QOS", 100, "0x64/0xffff"},
	    {"QOS", 65535, "0xffff/0xffff"},
	    {"QOS", 65536, ""},
	    {"QOS", -1, ""},
	    {"FORWARD", 1, "0x10000/0xf0000"},
	    {"FORWARD", 16, ""},
	    {"HOTSPOT", 15, "0xf000000/0xf000000"},
	    {"qos", 10, ""},
	    {"OTHER", 1, ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(get_NFServiceMark(c.service, c.number), c.text)
		    << c.service << " " << c.number;

	const unsigned long firewall_bits = 0x100000;
	unsigned long seen = firewall_bits;
	for (const char *service : {"QOS", "FORWARD", "HOTSPOT"}) {
		mark m = parse(get_NFServiceMark(service, 1));
		EXPECT_EQ(m.mask & seen, 0ul) << service << " shares bits";
		seen |= m.mask;
	}
}

// The five levels and the client groups (210 + 10n, marked n + 3) all fit, distinct, and the
// u32 pair selects the same packets the iptables mark names.
TEST(QosMarks, FilterPairsAgreeWithTheRuleMarks)
{
	std::vector<long> numbers{0, 10, 20, 30, 40, 100};
	for (long group = 213; group < 213 + 10 * 500; group += 10) numbers.push_back(group);
	std::set<unsigned long> values;
	for (long n : numbers) {
		mark m = parse(qos_nfmark(n));
		ASSERT_NE(m.mask, 0ul) << n;
		EXPECT_TRUE(values.insert(m.value).second) << n << " collides";
		EXPECT_EQ(std::stoul(get_tcfmark(n, 1), nullptr, 16), m.value) << n;
		EXPECT_EQ(std::stoul(get_tcfmark(n, 2), nullptr, 16), m.mask) << n;
	}
	for (const auto &l : qos_levels) EXPECT_TRUE(qos_level_known(l.level));
	EXPECT_FALSE(qos_level_known(0));
	EXPECT_FALSE(qos_level_known(50));
}

// Client groups: every leaf's tc id is the hexadecimal of its mark's number, none is a level's
// class (1:10 is 0x10 to tc), the root's, or above tc's ingress handle; a service's level picks
// a leaf of its own group.
TEST(QosMarks, ClientGroupsHaveClassesOfTheirOwn)
{
	std::set<std::string> taken{"1:1"};
	for (const auto &l : qos_levels) taken.insert(l.classid);
	EXPECT_EQ(qos_classid(213), "1:d5");
	EXPECT_EQ(qos_classid(256), "1:100");
	EXPECT_FALSE(qos_group_fits(200));
	long last = 0;
	for (long group = qos_first_group; qos_group_fits(group); group += 10) {
		EXPECT_TRUE(taken.insert(qos_classid(group)).second) << group;
		for (long number : qos_client_leaves(group)) {
			EXPECT_TRUE(taken.insert(qos_classid(number)).second) << number;
			EXPECT_GT(number, group);
			EXPECT_LT(number, group + 10);
			EXPECT_LT(number, 0xffff) << "ffff: is the ingress handle";
			EXPECT_EQ(std::stoul(get_tcfmark(number, 1), nullptr, 16),
			          static_cast<unsigned long>(number));
		}
		last = group;
	}
	EXPECT_GT(last, 65000) << "thousands of clients fit";
	EXPECT_EQ(qos_client_number(210, 30), 213) << "the group mark";
	EXPECT_EQ(qos_client_number(210, 55), 213) << "a level of no leaf";
	std::set<long> leaves;
	for (const auto &l : qos_levels) leaves.insert(qos_client_number(210, l.level));
	auto all = qos_client_leaves(210);
	EXPECT_EQ(leaves, std::set<long>(all.begin(), all.end())) << "one leaf per level";
}

} // namespace
