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

// The secrets files read each word in double quotes, backslash escaping the next character.
TEST(PppSecrets, EachWordStaysOneQuotedWord)
{
	const struct {
		const char *user, *password, *line;
	} cases[] = {
	    {"lab", "secret", "\"lab\" * \"secret\" *\n"},
	    {"a\" * \"x", "p", "\"a\\\" * \\\"x\" * \"p\" *\n"},
	    {"back\\", "two words", "\"back\\\\\" * \"two words\" *\n"},
	    {"", "", "\"\" * \"\" *\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ppp_secrets_line(c.user, c.password), c.line) << c.user;
	EXPECT_FALSE(ppp_secrets_line("a\nb * c", "p"));
	EXPECT_FALSE(ppp_secrets_line("a", "p\r"));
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
