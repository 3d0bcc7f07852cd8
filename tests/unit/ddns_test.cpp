// The dynamic-DNS client's configuration text, its quoting of store values, and the digest
// that stands in for the password's copy.
#include "platform/store.h"
#include "platform/sys.h"
#include "services/services.h"
#include "temp_store.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// Checks the digest, secret and quoting helpers on their own, then the inadyn configuration text
// built with them in view. The configuration tests share a fixture: they write ddns_* keys to the
// store, call inadyn_config with a provider number and a list of provider names the client lacks,
// and compare the lines that start with a given prefix. The text follows the store at the time of
// the call, so keys must be set first, and a key set early in a test stays in force for the later
// checks of that test.
TEST(Sha256, KnownDigests)
{
	// SHA-256 ends the data with a marker byte and an 8-byte length, so a 64-byte block has room
	// for 55 data bytes at most and 56 take a second block. The 1000 bytes fill 15 blocks (960)
	// and leave 40 for a last, padded one.
	struct {
		std::string data, digest;
	} cases[] = {
	    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
	    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
	    // 56 bytes: the length no longer fits the block of the data.
	    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
	     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
	    {std::string(1000, 'a'),
	     "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
	};
	for (const auto &c : cases) EXPECT_EQ(sha256_hex(c.data), c.digest) << c.data.size();
}

// secret_matches gets just the stored digest and the candidate, so the digest itself has to carry
// what is needed to repeat the computation with its salt.
TEST(SecretDigest, MatchesItsSecretOnlyAndHoldsNoClearCopy)
{
	std::string digest = secret_digest("s3cret");
	EXPECT_EQ(digest.find("s3cret"), std::string::npos);
	EXPECT_TRUE(secret_matches(digest, "s3cret"));
	// Near misses: empty, one character short, a trailing space and another case. The comparison
	// is exact and trims nothing.
	for (const char *other : {"", "s3cre", "s3cret ", "S3cret"})
		EXPECT_FALSE(secret_matches(digest, other)) << other;
	EXPECT_NE(secret_digest("s3cret"), digest) << "a fresh salt each time";
	// A clear copy (as an older firmware kept it) or nothing never matches.
	for (const char *copy : {"s3cret", "", "$"}) EXPECT_FALSE(secret_matches(copy, "s3cret"));
}

// Values that could change the file's structure, and what inadyn must read back.
TEST(InadynQuoted, EscapesWhatItsParserReadsAndRefusesLineBreaks)
{
	// A null quoted marks a text that must be refused, as opposed to the empty text, which is
	// valid and gives a pair of quotes.
	struct {
		const char *text, *quoted;
	} cases[] = {
	    {"plain", "\"plain\""},
	    {"", "\"\""},
	    {"a\"b", "\"a\\\"b\""},
	    {"back\\slash", "\"back\\\\slash\""},
	    {"${HOME}", "\"\\${HOME}\""},
	    {"\\n", "\"\\\\n\""}, // a backslash and n, not a line break
	    {"}\ncheckip", nullptr},
	    {"a\rb", nullptr},
	    {"# ' { } = ,", "\"# ' { } = ,\""},
	};
	for (const auto &c : cases) {
		auto quoted = inadyn_quoted(c.text);
		// value_or turns an unexpected refusal into a readable mismatch instead of reading an
		// empty optional.
		if (c.quoted)
			EXPECT_EQ(quoted.value_or("(refused)"), c.quoted) << c.text;
		else
			EXPECT_FALSE(quoted) << c.text;
	}
	// The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
	// end after the a and be accepted.
	EXPECT_FALSE(inadyn_quoted(std::string("a\0b", 3)));
}

class InadynConfig : public temp_store_test
{
      protected:
	void SetUp() override
	{
		// The base class has to prepare the store before the first nvram_set.
		temp_store_test::SetUp();
		// Counted in days: 10 * 86400 gives the forced-update = 864000 expected below.
		nvram_set("ddns_force", "10");
	}
	// Lines of the text that start with prefix, joined.
	static std::string lines(const std::string &text, const std::string &prefix)
	{
		// The match is on the start of the line, so one prefix can collect several options:
		// "ddns-" finds both ddns-server and ddns-path. An option that is missing gives an empty
		// string, which is how the tests check absence.
		std::string found;
		for (const auto &line : words(text, "\n"))
			if (line.starts_with(prefix)) found += line + "\n";
		return found;
	}
};

TEST_F(InadynConfig, ProviderBlocksAsTheProviderNeedsThem)
{
	for (int n : {1, 3, 5, 7, 11, 16, 27, 28, 32, 65}) {
		// Provider 1 uses the bare key names; the others add their number, as in ddns_username_3.
		std::string suffix = n == 1 ? "" : "_" + std::to_string(n);
		nvram_set("ddns_username" + suffix, "user");
		nvram_set("ddns_passwd" + suffix, "pass");
		nvram_set("ddns_hostname" + suffix, "a.example.org b.example.org");
	}
	nvram_set("ddns_custom_5", "update.example.net");
	nvram_set("ddns_path_5", "/update?host=%h&ip=%i");
	// One provider is compared as a whole, which fixes the order of the lines and the split of the
	// host names into a quoted list; the rows below look at single options.
	std::string three = inadyn_config(3, {});
	EXPECT_EQ(three, "period = 600\n"
	                 "forced-update = 864000\n"
	                 "user-agent = \"vornix MT7621 router/ support@vornix.invalid\"\n"
	                 "provider default@zoneedit.com {\n"
	                 "username = \"user\"\n"
	                 "password = \"pass\"\n"
	                 "hostname = {\"a.example.org\", \"b.example.org\"}\n"
	                 "}\n"
	                 "\n");
	// Exceptions per provider: 7 has a longer period, 11 and 28 write no username, and 27 and 32
	// write a fixed password instead of the stored "pass", though 32 keeps its username.
	struct {
		int number;
		const char *prefix, *lines;
	} cases[] = {
	    {7, "period", "period = 900\n"},
	    {1, "period", "period = 600\n"},
	    {11, "username", ""},
	    {11, "password", "password = \"pass\"\n"},
	    {28, "username", ""},
	    {27, "password", "password = \"qmtrvxly\"\n"},
	    {32, "password", "password = \"qmtrvxly\"\n"},
	    {32, "username", "username = \"user\"\n"},
	    {5, "custom", "custom namecheap {\n"},
	    {5, "ddns-",
	     "ddns-server = \"update.example.net\"\nddns-path = \"/update?host=%h&ip=%i\"\n"},
	    {65, "provider", "provider default@no-ip.com {\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(lines(inadyn_config(c.number, {}), c.prefix), c.lines)
		    << c.number << " " << c.prefix;

	// The wildcard belongs to one provider and has its number in the key; the other two settings
	// apply without a number.
	nvram_set("ddns_wildcard_3", "1");
	nvram_set("ddns_wan_ip", "1");
	nvram_set("ddns_ssl", "0");
	three = inadyn_config(3, {});
	EXPECT_EQ(lines(three, "wildcard"), "wildcard = true\n");
	EXPECT_EQ(lines(three, "checkip-command"),
	          "checkip-command = \"/sbin/service checkwanip main\"\n");
	EXPECT_EQ(lines(three, "ssl"), "ssl = false\n");
}

TEST_F(InadynConfig, Ipv6BlocksAndTheNamesTheInstalledClientLacks)
{
	for (int n : {3, 6, 16}) {
		std::string suffix = "_" + std::to_string(n);
		nvram_set("ddns_username" + suffix, "user");
		nvram_set("ddns_passwd" + suffix, "pass");
		nvram_set("ddns_hostname" + suffix, "a.example.org");
	}
	// Both switches are needed for IPv6 blocks; the end of this test turns just the first one off.
	nvram_set("ipv6_enable", "1");
	nvram_set("ddns_ipv6", "1");
	struct {
		int number;
		bool ipv6_only;
		std::vector<std::string> lacks;
		const char *providers;
		// True in the rows where an ipv6@ block is written, also when it stands beside an IPv4
		// block.
		bool allow_ipv6;
	} cases[] = {
	    {3, false, {}, "provider default@zoneedit.com {\nprovider ipv6@zoneedit.com {\n", true},
	    {3, true, {}, "provider ipv6@zoneedit.com {\n", true},
	    {6, false, {}, "provider default@3322.org {\n", false}, // no IPv6 name
	    {16, false, {}, "provider ipv6@dynv6.com {\n", true},
	    // Left out where the client lacks it; the IPv4 block stands in for an IPv6-only one.
	    {3, false, {"ipv6@zoneedit.com"}, "provider default@zoneedit.com {\n", false},
	    {16, false, {"ipv6@dynv6.com"}, "provider default@dynv6.com {\n", false},
	    {3, false, {"default@zoneedit.com"}, "provider ipv6@zoneedit.com {\n", true},
	};
	for (const auto &c : cases) {
		// Written for both values, since the store would otherwise carry the "1" of one row into
		// the next.
		nvram_set("ddns_ipv6_only", c.ipv6_only ? "1" : "0");
		std::string text = inadyn_config(c.number, c.lacks);
		EXPECT_EQ(lines(text, "provider"), c.providers) << c.number;
		EXPECT_EQ(lines(text, "allow-ipv6"), c.allow_ipv6 ? "allow-ipv6 = true\n" : "")
		    << c.number;
	}
	nvram_set("ddns_ipv6_only", "0");
	// With IPv6 on, the address check names its own server and path. The prefix would also show a
	// checkip-command, so this proves there is none.
	EXPECT_EQ(lines(inadyn_config(3, {}), "checkip-"),
	          "checkip-server = \"[2606:4700:4700::1111]\"\ncheckip-path = /cdn-cgi/trace\n");
	// ddns_ipv6 is still "1" here: the general switch alone is enough to drop the IPv6 block.
	nvram_set("ipv6_enable", "0");
	EXPECT_EQ(lines(inadyn_config(3, {}), "provider"), "provider default@zoneedit.com {\n");
}

// Store values that try to add lines or options: escaped, or left out with their key logged.
TEST_F(InadynConfig, InjectionsStayInsideTheirStrings)
{
	// A value with a line break loses its whole option, while quotes, backslashes and dollar signs
	// are escaped one by one: the password's \$ becomes \\\$. A host list loses just its bad
	// names.
	struct {
		const char *key, *value, *prefix, *lines;
	} cases[] = {
	    {"ddns_username_3", "u\"\ncheckip-command = \"/bin/sh", "username", ""},
	    {"ddns_username_3", "u\" }\n", "checkip", ""},
	    {"ddns_passwd_3", "p\rcheckip-command = x", "password", ""},
	    {"ddns_passwd_3", "p\"}\\${PATH}", "password", "password = \"p\\\"}\\\\\\${PATH}\"\n"},
	    {"ddns_hostname_3", "ok.example.org bad\"name.example.org", "hostname",
	     "hostname = {\"ok.example.org\"}\n"},
	    {"ddns_hostname_3", "a.example.org\ncheckip-command=x", "checkip", ""},
	    {"ddns_custom_5", "x\"\ncheckip-command = \"y", "ddns-server", ""},
	    {"ddns_path_5", "/p?a=\"$HOME\"", "ddns-path",
	     "ddns-path = \"/p?a=\\\"\\$HOME\\\"\"\n"},
	};
	for (const auto &c : cases) {
		// Each row starts from harmless values, so the hostile value of the row before cannot
		// affect it. The host names must be valid ones: without any, no block is written and the
		// checks for missing lines would pass for the wrong reason.
		for (const char *key : {"ddns_username_3", "ddns_passwd_3", "ddns_hostname_3",
		                        "ddns_username_5", "ddns_passwd_5", "ddns_hostname_5"})
			nvram_set(key, std::string(key).find("host") != std::string::npos
			                   ? "a.example.org"
			                   : "x");
		nvram_set("ddns_custom_5", "update.example.net");
		nvram_set("ddns_path_5", "/up");
		// Has to come after the resets above, which write the same keys.
		nvram_set(c.key, c.value);
		// The key's suffix picks the provider whose block reads it.
		int number = std::string(c.key).ends_with("_5") ? 5 : 3;
		std::string text = inadyn_config(number, {});
		EXPECT_EQ(lines(text, c.prefix), c.lines) << c.key << "=" << c.value;
		// Every line is one of the file's own: an option, a block's start or end, or empty.
		for (const auto &line : words(text, "\n"))
			EXPECT_TRUE(line.find(" = ") != std::string::npos || line.ends_with("{") ||
			            line == "}")
			    << line;
	}
	// No host name left: no block at all.
	nvram_set("ddns_hostname_3", "-bad- also/bad");
	EXPECT_EQ(lines(inadyn_config(3, {}), "provider"), "");
}

} // namespace
