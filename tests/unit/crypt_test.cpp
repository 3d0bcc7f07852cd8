// The login hashes: MD5-crypt against known hashes and, where the host has it, against the
// system's crypt library, and the random salts of zencrypt. Byte order matters to MD5: the
// big-endian tree runs these too.
#include "platform/crypt.h"

#include <gtest/gtest.h>
#include <random>
#include <set>
#ifdef HAVE_SYSTEM_CRYPT
#include <crypt.h>
#endif

namespace
{

TEST(Crypt, KnownHashes)
{
	struct {
		const char *text, *setting, *hash;
	} cases[] = {
	    // The factory login's hashes of this build.
	    {"admin", "$1$vxuser01$", "$1$vxuser01$wlcOlNM9C/QL3L0w2AAqP/"},
	    {"admin", "$1$vxpass01$ex0gLTEXta3kQ.iQa6/yi1", "$1$vxpass01$ex0gLTEXta3kQ.iQa6/yi1"},
	    {"", "abc", "$1$abc$Or2rbeUYTvt12aiVzMuS/."},
	    {"a", "$1$abc$", "$1$abc$uAXS.Zj1ZDNcW9iX1TVH2/"},
	    {"password", "$1$abc$anything", "$1$abc$BXBqpb9BZcZhXLgbee.0s/"},
	    {"0123456789abcdef", "abc", "$1$abc$RWqMNvoz3MlAm/dUNBly11"}, // one whole block of alt
	    {"0123456789abcdefX", "abc", "$1$abc$xOhkQMWDAtK0q.CVtl6Un1"},
	    {"this is a rather long password with more than sixty-four characters in it, quite "
	     "long",
	     "abc", "$1$abc$u3a6dPIRZTVMDDzgZbTws0"},
	    {"\xc3\xbc\xc3\xb1\xc3\xad", "saltsaltANDMORE", "$1$saltsalt$QSnEalJWNcyXHUplmMHXd."},
	    {"admin", "x", "$1$x$zwNyxSLbfNOhQ2tYG39J10"},
	};
	for (const auto &c : cases) EXPECT_EQ(md5_crypt(c.text, c.setting), c.hash) << c.text;
}

#ifdef HAVE_SYSTEM_CRYPT
TEST(Crypt, SameAsTheSystemLibrary)
{
	std::mt19937 random(27);
	for (int round = 0; round < 300; round++) {
		std::string text(random() % 80, ' '), salt(1 + random() % 8, '.');
		for (char &c : text) c = static_cast<char>(1 + random() % 255);
		const char alphabet[] =
		    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
		for (char &c : salt) c = alphabet[random() % 64];
		crypt_data data{};
		std::string expected = crypt_r(text.c_str(), ("$1$" + salt).c_str(), &data);
		EXPECT_EQ(md5_crypt(text, salt), expected) << round;
	}
}
#endif

TEST(Crypt, FreshSaltsThatVerify)
{
	std::set<std::string> seen;
	for (int i = 0; i < 20; i++) {
		std::string hash = zencrypt("admin");
		ASSERT_EQ(hash.size(), 34u);
		EXPECT_TRUE(crypt_matches("admin", hash));
		EXPECT_FALSE(crypt_matches("admin ", hash));
		seen.insert(hash);
	}
	EXPECT_EQ(seen.size(), 20u);
	EXPECT_TRUE(crypt_matches("admin", "$1$vxpass01$ex0gLTEXta3kQ.iQa6/yi1"));
	for (const char *hash : {"", "admin", "$1$", "$5$abc$xyz", "!"})
		EXPECT_FALSE(crypt_matches("admin", hash)) << hash;
}

} // namespace
