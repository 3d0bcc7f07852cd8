// The PPP servers' record lines are matched by whole fields: a peer or pid that is a prefix,
// a part or a pattern of another never removes the other's line.
#include "services/pppservers.h"

#include <gtest/gtest.h>

TEST(PppRecords, OnlyWholeFieldsMatch)
{
	const std::string connected = "123\tppp0\t10.0.0.2\tbobby\n12\tppp1\t10.0.0.3\tbob\n";
	const std::string peers =
	    "5\t\t10\t\t20\t\tbobby\n7\t\t1\t\t2\t\tbob\n9\t\t1\t\t1\t\tb.b\n";
	const std::string pptp = "bob 1 2 3\nbobby 4 5 6\n";
	const struct {
		const std::string &text;
		const char *seps;
		int field;
		const char *value, *want;
	} cases[] = {
	    {connected, "\t", 0, "12", "123\tppp0\t10.0.0.2\tbobby\n"},
	    {connected, "\t", 0, "123", "12\tppp1\t10.0.0.3\tbob\n"},
	    {connected, "\t", 0, "1", connected.c_str()},
	    {peers, "\t", 3, "bob", "5\t\t10\t\t20\t\tbobby\n9\t\t1\t\t1\t\tb.b\n"},
	    {peers, "\t", 3, "bobby", "7\t\t1\t\t2\t\tbob\n9\t\t1\t\t1\t\tb.b\n"},
	    {peers, "\t", 3, "b.b", "5\t\t10\t\t20\t\tbobby\n7\t\t1\t\t2\t\tbob\n"},
	    {peers, "\t", 3, ".*", peers.c_str()},
	    {peers, "\t", 3, "10", peers.c_str()}, // a count is no name
	    {pptp, " ", 0, "bob", "bobby 4 5 6\n"},
	    {pptp, " ", 0, "bobb", pptp.c_str()},
	    {pptp, " ", -1, "5", "bob 1 2 3\n"},
	    {"no line break at the end", " ", 0, "x", "no line break at the end\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(records_without(c.text, c.seps, c.field, c.value), c.want)
		    << c.value << " in\n"
		    << c.text;
}

// A session's counts add to its own peer's totals only; a PPTP session's bytes count in whole
// kilobytes; leftovers of two lines for one peer become one line; totals stop at their bound.
TEST(PppRecords, SessionsAddToTheirPeersTotals)
{
	const std::string pppoe = "5\t\t10\t\t20\t\tbobby\n7\t\t1\t\t2\t\tbob\n";
	const std::string pptp = "bobby 4 5 6\nbob 1 2 3\n";
	const struct {
		std::string text;
		bool pppoe;
		const char *peer;
		long long time, sent, received;
		std::string want;
	} cases[] = {
	    {"", true, "bob", 10, 100, 1000, "10\t\t100\t\t1000\t\tbob\n"},
	    {pppoe, true, "bob", 10, 100, 1000,
	     "5\t\t10\t\t20\t\tbobby\n17\t\t101\t\t1002\t\tbob\n"},
	    {pppoe, true, "bobby", 1, 1, 1, "7\t\t1\t\t2\t\tbob\n6\t\t11\t\t21\t\tbobby\n"},
	    {pppoe, true, "bo", 1, 1, 1, pppoe + "1\t\t1\t\t1\t\tbo\n"},
	    {pppoe + "9\t\t9\t\t9\t\tbob\n", true, "bob", 1, 1, 1,
	     "5\t\t10\t\t20\t\tbobby\n10\t\t10\t\t10\t\tbob\n"},
	    {pptp, false, "bob", 10, 2047, 4096, "bobby 4 5 6\nbob 11 3 7\n"},
	    {pptp, false, "bobb", 1, 0, 0, pptp + "bobb 1 0 0\n"},
	    {"4611686018427387900\t\t0\t\t0\t\tbob\n", true, "bob", 100, 0, 0,
	     "4611686018427387904\t\t0\t\t0\t\tbob\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(records_with_session(c.text, c.pppoe, c.peer, c.time, c.sent, c.received),
		          c.want)
		    << c.peer << " in\n"
		    << c.text;
}
