// Access restrictions: schedule decisions over times and days, their cron lines, quoted words
// of string matches, rule records and service definitions.
#include "firewall/firewall.h"
#include "platform/filters.h"

#include <gtest/gtest.h>

namespace
{
// Sunday is 0 and Saturday 6, the same numbers the schedules and cron use for days.
enum day { sun, mon, tue, wed, thu, fri, sat };

TEST(AccessSchedules, StateOverTimesAndDays)
{
	const struct {
		const char *schedule;
		// Hour times 100 plus minute, so 2330 is half past eleven at night.
		int now;
		int weekday;
		// 0 is out of force, 1 is in force all the time and 2 is inside a window. A window of 0:0
		// to 23:59 gives 1 whatever its days are.
		int state;
	} cases[] = {
	    {"", 1200, mon, 0},
	    {"0:0 23:59 0-6", 300, wed, 1},
	    {"0:0 23:59 0-0", 300, wed, 1},
	    // all days, past midnight
	    {"22:0 6:0 0-6", 2330, mon, 2},
	    {"22:0 6:0 0-6", 500, mon, 2},
	    {"22:0 6:0 0-6", 1200, mon, 0},
	    // edges are inside
	    {"8:0 17:0 1-5", 800, tue, 2},
	    {"8:0 17:0 1-5", 1700, tue, 2},
	    {"8:0 17:0 1-5", 759, tue, 0},
	    {"8:0 17:0 1-5", 1701, tue, 0},
	    {"8:0 17:0 1-5", 1200, sun, 0},
	    {"8:0 17:0 1-5", 1200, sat, 0},
	    // weekday nights: Friday's night runs into Saturday, Sunday's into Monday
	    {"22:0 6:0 1-5", 2300, fri, 2},
	    {"22:0 6:0 1-5", 100, sat, 2},
	    {"22:0 6:0 1-5", 2300, sat, 0},
	    {"22:0 6:0 1-5", 100, sun, 0},
	    {"22:0 6:0 1-5", 500, mon, 0},
	    {"22:0 6:0 1-5", 500, tue, 2},
	    {"22:0 6:0 1-5", 2230, mon, 2},
	    // Saturday's night ends on Sunday (the week wraps)
	    {"23:0 1:30 6", 30, sun, 2},
	    {"23:0 1:30 6", 30, sat, 0},
	    {"23:0 1:30 6", 2300, sat, 2},
	    // lists and ranges of days; days past 6 are ignored
	    {"9:0 10:0 1,3,5-6", 930, fri, 2},
	    {"9:0 10:0 1,3,5-6", 930, thu, 0},
	    {"9:0 10:0 5-9", 930, sat, 2},
	    // what does not parse is never in force
	    {"9:0 10:0", 930, mon, 0},
	    {"9:0 10:0 1-5 x", 930, mon, 0},
	    {"24:0 10:0 1-5", 930, mon, 0},
	    {"9:60 10:0 1-5", 930, mon, 0},
	    {"9:0 10:0 5-1", 930, mon, 0},
	    {"9:0 10:0 7", 930, sun, 0},
	    {"9:0 10:0 1;reboot", 930, mon, 0},
	    {"9:0 10:0 1-5\n* * * * * root sh", 930, mon, 0},
	    {"9:x 10:0 1-5", 930, mon, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(schedule_state(c.schedule, c.now, c.weekday), c.state)
		    << c.schedule << " at " << c.now << " on day " << c.weekday;
}

// A window belongs to the day it starts on. For "22:5 6:0 1-5" the closing line therefore moves
// from days 1-5 to 2-6; for days 0,6 the shift wraps Saturday to Sunday and gives 0,1. Equal
// times, as 7:0 and 7:0, do not count as passing midnight.
TEST(AccessSchedules, CronLinesCloseWindowsPastMidnightOnTheNextDay)
{
	const struct {
		const char *schedule, *lines;
	} cases[] = {
	    {"8:0 17:30 1-5", "00  8 * * 1,2,3,4,5 root /sbin/filter add 3\n"
	                      "30 17 * * 1,2,3,4,5 root /sbin/filter del 3\n"},
	    {"22:5 6:0 1-5", "05 22 * * 1,2,3,4,5 root /sbin/filter add 3\n"
	                     "00  6 * * 2,3,4,5,6 root /sbin/filter del 3\n"},
	    {"23:0 1:0 0,6", "00 23 * * 0,6 root /sbin/filter add 3\n"
	                     "00  1 * * 0,1 root /sbin/filter del 3\n"},
	    {"7:0 7:0 0-6", "00  7 * * 0,1,2,3,4,5,6 root /sbin/filter add 3\n"
	                    "00  7 * * 0,1,2,3,4,5,6 root /sbin/filter del 3\n"},
	};
	for (const auto &c : cases) {
		auto s = parse_schedule(c.schedule);
		// ASSERT leaves the test here, because reading an empty optional in the next line would be
		// undefined.
		ASSERT_TRUE(s) << c.schedule;
		EXPECT_EQ(schedule_cron_lines(*s, 3), c.lines) << c.schedule;
	}
}

TEST(AccessRestrictions, QuotedWordsAsTheRestoreReadsThem)
{
	EXPECT_EQ(restore_quoted("example.com"), "\"example.com\"");
	// Escaping the inner quotes keeps "-j ACCEPT" inside the one word instead of making it an
	// option of the rule.
	EXPECT_EQ(restore_quoted("a \"b\" -j ACCEPT"), "\"a \\\"b\\\" -j ACCEPT\"");
	EXPECT_EQ(restore_quoted("back\\slash"), "\"back\\\\slash\"");
	EXPECT_EQ(restore_quoted("a\nCOMMIT"), std::nullopt);
	EXPECT_EQ(restore_quoted("tab\there"), std::nullopt);
	// The length is given because the literal would otherwise end at its zero byte and pass as
	// plain "nul".
	EXPECT_EQ(restore_quoted(std::string("nul\0", 4)), std::nullopt);
}

TEST(AccessRestrictions, RuleRecordFields)
{
	// A field's value runs to the next "$" or to the end of the text. The third argument is the
	// answer when the field is missing.
	const char *record = "$STAT:2$NAME:kids$IF:vlan1 vlan3$$";
	EXPECT_EQ(find_match_pattern(record, "$STAT:", "x"), "2");
	EXPECT_EQ(find_match_pattern(record, "$IF:", "x"), "vlan1 vlan3");
	EXPECT_EQ(find_match_pattern(record, "$DENY:", "x"), "x");
	EXPECT_EQ(find_match_pattern("$STAT:1", "$STAT:", ""), "1");
}

TEST(AccessRestrictions, ServiceDefinitionsAreCheckedFields)
{
	// Each field carries its length in three digits. Two of the six are taken. The others have
	// text after the port, an unknown protocol, a length of 4 for the two characters of "22", or
	// no closing separator.
	auto got = parse_filter_services("$NAME:004:Game$PROT:004:both$PORT:009:7000-7010<&nbsp;>"
	                                 "$NAME:003:Bad$PROT:003:tcp$PORT:012:80 -j ACCEPT<&nbsp;>"
	                                 "$NAME:004:Evil$PROT:003:ssh$PORT:002:22<&nbsp;>"
	                                 "$NAME:005:Short$PROT:003:tcp$PORT:004:22<&nbsp;>"
	                                 "$NAME:005:Skype$PROT:002:l7$PORT:001:0<&nbsp;>"
	                                 "$NAME:004:Last$PROT:003:tcp$PORT:002:25");
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].name, "Game");
	EXPECT_EQ(got[0].protocol, "both");
	// The range is stored with a dash but handed on with a colon, the form iptables reads.
	EXPECT_EQ(got[0].port, "7000:7010");
	EXPECT_EQ(got[1].name, "Skype");
	EXPECT_EQ(got[1].protocol, "l7");
	// The lookup goes from the service's name to the match option. The option itself is no name,
	// so "bit" finds nothing.
	EXPECT_STREQ(p2p_option("BitTorrent"), "bit");
	EXPECT_STREQ(p2p_option("bearshare"), "gnu");
	EXPECT_EQ(p2p_option("bit"), nullptr);
}
} // namespace
