// pppd's quoted words: what the options file writes for a user name or password is read back by
// pppd as exactly that value, one word; a line break cannot be written at all.
#include "wan/wan.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace
{
TEST(PppQuoted, EscapesWhatPppdReadsAndRefusesLineBreaks)
{
	const struct {
		const char *value, *quoted;
	} cases[] = {
	    {"lab", "'lab'"},
	    {"it's", "'it\\'s'"},
	    {"back\\slash", "'back\\\\slash'"},
	    {"end\\", "'end\\\\'"},
	    {"two words # not a comment", "'two words # not a comment'"},
	    {"\"double\"", "'\"double\"'"},
	    {"", "''"},
	};
	for (const auto &c : cases) EXPECT_EQ(ppp_quoted(c.value), c.quoted) << c.value;
	for (std::string_view value : {std::string_view("a\nplugin x.so"), std::string_view("a\rb"),
	                               std::string_view("a\0b", 3)})
		EXPECT_FALSE(ppp_quoted(value));
}

TEST(PppQuoted, PluginPathIsTheBuildSettingUnlessTheEnvironmentNamesOne)
{
	unsetenv("PPPOE_PLUGIN");
	EXPECT_EQ(pppoe_plugin(), "/usr/lib/rp-pppoe.so");
	setenv("PPPOE_PLUGIN", "/usr/lib/pppd/2.4.9/rp-pppoe.so", 1);
	EXPECT_EQ(pppoe_plugin(), "/usr/lib/pppd/2.4.9/rp-pppoe.so");
	setenv("PPPOE_PLUGIN", "/x.so\nplugin /y.so", 1);
	EXPECT_EQ(pppoe_plugin(), "/usr/lib/rp-pppoe.so");
	unsetenv("PPPOE_PLUGIN");
}
} // namespace
