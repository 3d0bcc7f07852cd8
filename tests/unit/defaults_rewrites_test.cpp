// The text rewrites of the boot clean-up, the factory table and the radio rule of the defaults.
#include "boot/boot.h"
#include "build_settings.h"
#include "platform/board.h"
#include "platform/sys.h"

#include "temp_store.h"
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>

namespace
{

// n radios, as the wireless layer reads them: a radio description file of n sections (its own
// name per count, in a directory of this test's own).
void give_radios(int n)
{
	// Made on the first call and kept until the program ends, so the path left in the environment
	// stays valid after this function returns.
	static const temp_dir dir("/tmp/radios-test.XXXXXX");
	std::string path = dir.path + "/radios" + std::to_string(n), text;
	// Two radios give "[wlan0]" and "[wlan1]"; zero gives an empty file, not a missing one.
	for (int i = 0; i < n; i++) text += "[wlan" + std::to_string(i) + "]\n";
	write_file(path.c_str(), text);
	// Stays set for the whole process, so a test that calls this has to unset the variable when it
	// is done.
	setenv("WIFI_RADIOS_FILE", path.c_str(), 1);
}

TEST(QueueLists, EntriesGetTheirFullFormOrTheListIsLeftAlone)
{
	// Each list is read twice, under the rules for MAC and for IP entries. Short entries are
	// filled up with zeros to the maximum: four words gain "0 0" for a maximum of 6 and "0" for 5.
	// An empty optional means the list is refused as a whole, as with six words where 5 are
	// allowed, or a last entry without its closing bar.
	struct {
		const char *list;
		std::optional<std::string> macs; // 4 to 6 words, daemon entries dropped
		std::optional<std::string> ips;  // 3 to 5 words
	} cases[] = {
	    {"", "", ""},
	    {"00:11:22:33:44:55 100 200 laptop |", "00:11:22:33:44:55 100 200 laptop 0 0 |",
	     "00:11:22:33:44:55 100 200 laptop 0 |"},
	    {"  a 1 2 n   3 4 |b 5 6 m|  ", "a 1 2 n 3 4 | b 5 6 m 0 0 |", std::nullopt},
	    {"a 1 2 hostapd | b 1 2 pppd 0 | c 1 2 x |", "c 1 2 x 0 0 |",
	     "a 1 2 hostapd 0 | b 1 2 pppd 0 | c 1 2 x 0 |"},
	    {"10.0.0.1 1 2 |", std::nullopt, "10.0.0.1 1 2 0 0 |"},
	    // Malformed entries, also behind good ones: nothing is cut off.
	    {"a 1 2 n | b 1 |", std::nullopt, std::nullopt},
	    {"a 1 2 n 3 4 5 6 |", std::nullopt, std::nullopt},
	    {"a 1 2 n | b 1 2 n", std::nullopt, std::nullopt},
	    {"a 1 2 n | |", std::nullopt, std::nullopt},
	    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 1 2 n |", std::nullopt, std::nullopt},
	};
	for (const auto &c : cases) {
		// The last argument drops entries named hostapd or pppd; with false, as for the IP lists,
		// they stay and are filled up like the others.
		EXPECT_EQ(normalise_queue_list(c.list, 4, 6, true), c.macs) << c.list;
		EXPECT_EQ(normalise_queue_list(c.list, 3, 5, false), c.ips) << c.list;
	}
	EXPECT_TRUE(normalise_queue_list("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 1 2 |", 3, 5, false))
	    << "31 characters are allowed";
}

TEST(WirelessRename, OldInterfaceNamesBecomeWlanInKeysAndWords)
{
	// The name counts at the start of the key or right after "bat_", and a digit must follow
	// "ath". So "athena" and "wl0_ath0" stay as they are.
	struct {
		const char *key, *renamed;
	} keys[] = {
	    {"ath0_ssid", "wlan0_ssid"},
	    {"ath1.2_mode", "wlan1.2_mode"},
	    {"bat_ath0_enable", "bat_wlan0_enable"},
	    {"athena", "athena"},
	    {"ath_x", "ath_x"},
	    {"wl0_ath0", "wl0_ath0"},
	    {"bat_athx", "bat_athx"},
	    {"ath", "ath"},
	};
	for (const auto &c : keys) EXPECT_EQ(rename_ath_key(c.key), c.renamed) << c.key;

	// Here the name must start a word set off by white space: "ath0>10>3" changes, but
	// "br0>ath0>63" does not.
	struct {
		const char *value, *renamed;
	} values[] = {
	    {"ath0 lan", "wlan0 lan"},
	    {"  ath0  ath1.1\t", "  wlan0  wlan1.1\t"},
	    {"athena ath bath0 xath0", "athena ath bath0 xath0"},
	    {"br0>ath0>63", "br0>ath0>63"},
	    {"ath0>10>3", "wlan0>10>3"},
	    {"", ""},
	    // A script keeps its layout; only the names change.
	    {"#!/bin/sh\nifconfig  ath0 up\n\tbrctl addif br0 ath0.1\r\nath2\n",
	     "#!/bin/sh\nifconfig  wlan0 up\n\tbrctl addif br0 wlan0.1\r\nwlan2\n"},
	};
	for (const auto &c : values) EXPECT_EQ(rename_ath_words(c.value), c.renamed) << c.value;
}

TEST(WirelessRename, StaticRoutesKeepEveryField)
{
	// The first five fields are joined with colons and a fifth colon follows; the rest is copied
	// untouched. So "any,,4,,,7" becomes "any:,4,,,7", where just the first comma after "any" is
	// replaced. Fields that are missing stay empty, and the interface in the fifth field is
	// renamed.
	struct {
		const char *list, *rewritten;
	} cases[] = {
	    {"10.0.0.0:255.0.0.0:0.0.0.0:0:ath1", "10.0.0.0:255.0.0.0:0.0.0.0:0:wlan1:"},
	    // Options, source, scope, table, MTU and MSS stay, whatever separators they had.
	    {"0.0.0.0>0.0.0.0>10.0.0.1>5>ath0>name>1F>10.0.0.2>link>100>1400>1360",
	     "0.0.0.0:0.0.0.0:10.0.0.1:5:wlan0:name>1F>10.0.0.2>link>100>1400>1360"},
	    {"10.1.0.0,255.255.0.0,0.0.0.0,0,any,,4,,,7 10.2.0.0:255.255.0.0:10.0.0.1:1:eth1:",
	     "10.1.0.0:255.255.0.0:0.0.0.0:0:any:,4,,,7 10.2.0.0:255.255.0.0:10.0.0.1:1:eth1:"},
	    {"10.3.0.0:255.255.0.0", "10.3.0.0:255.255.0.0::::"},
	    {"", ""},
	};
	for (const auto &c : cases) EXPECT_EQ(rewrite_static_routes(c.list), c.rewritten) << c.list;
}

TEST(PortVlans, OldOptionCodesMoveToTheThousands)
{
	// Most codes are multiplied by 1000, but 18 to 21 also change places: 18 becomes 19000, 19
	// becomes 20000, 20 becomes 21000 and 21 becomes 18000. Numbers outside 16 to 31 and words
	// that are not plain numbers stay, so a 16000 already converted is not changed again.
	struct {
		const char *list, *renumbered;
	} cases[] = {
	    {"1 18 21", "1 19000 18000"},
	    {"16 17 19 20 22 31", "16000 17000 20000 21000 22000 31000"},
	    {"0 15 32 16000 x 1x", "0 15 32 16000 x 1x"},
	    {"", ""},
	};
	for (const auto &c : cases) EXPECT_EQ(renumber_port_vlans(c.list), c.renumbered) << c.list;
}

TEST(FactoryDefaults, KeysAreUniqueAndHoldTheBoardOverrides)
{
	std::set<std::string> keys;
	// insert reports false in second when the key is already in the set, which names each
	// duplicate.
	for (const auto &row : load_defaults())
		EXPECT_TRUE(keys.insert(row.key).second) << "twice in the table: " << row.key;
	for (const char *key : {"lan_ifname", "lan_ifnames", "wan_ifname2", "wan_ifname",
	                        "wan_default", "wan_ifnames", "router_name", "nvram_ver"})
		EXPECT_TRUE(keys.count(key)) << key;
	// The board initialisation stores these from the hardware; group D boards have no switch.
	for (const char *key : {"sw_cpuport", "sw_wan", "wl0_ifname", "et0macaddr_safe",
	                        "ip_conntrack_max", "sshd_rw", "http_username", "http_passwd"})
		EXPECT_FALSE(keys.count(key)) << key;
}

TEST(FactoryDefaults, KeysOfMissingRadiosAreLeftOut)
{
	// A wl key is absent when its number is not below the radio count: one radio drops wl1 and
	// wl2. With no radios found nothing is dropped, wlan1 is not taken for a wl key, and board
	// 46106 keeps wl1 even with one radio.
	struct {
		const char *radios, *brand;
		const char *key;
		bool absent;
	} cases[] = {
	    {"1", "0", "wl1_ssid", true},      {"1", "0", "wl2_ssid", true},
	    {"1", "0", "wl0_ssid", false},     {"1", "0", "wlan1_ssid", false},
	    {"2", "0", "wl1_ssid", false},     {"2", "0", "wl2_ssid", true},
	    {"3", "0", "wl2_ssid", false},     {"0", "0", "wl1_ssid", false},
	    {"1", "46106", "wl1_ssid", false}, {"1", "43797", "wl2_ssid", true},
	};
	for (const auto &c : cases) {
		// Both variables must be set before board_radio_count is called below.
		give_radios(std::stoi(c.radios));
		setenv("ROUTER_BRAND", c.brand, 1);
		EXPECT_EQ(absent_radio_key(c.key, board_radio_count()), c.absent)
		    << c.key << " with " << c.radios << " radios on board " << c.brand;
	}
	// The environment is shared by all tests of the process. EXPECT_EQ carries on after a
	// mismatch, so this clean-up also runs when a row fails.
	unsetenv("WIFI_RADIOS_FILE");
	unsetenv("ROUTER_BRAND");
}

TEST(Board, CodeAndRadioCountFollowTheEnvironmentWhenItHoldsANumber)
{
	setenv("ROUTER_BRAND", "58391", 1);
	EXPECT_EQ(getRouterBrand(), 58391);
	// A number with anything behind it is refused as a whole: the digits in front are not used,
	// and the built-in default applies as if the variable were unset.
	setenv("ROUTER_BRAND", "58391x", 1);
	EXPECT_EQ(getRouterBrand(), ROUTER_BRAND_DEFAULT);
	unsetenv("ROUTER_BRAND");
	EXPECT_EQ(getRouterBrand(), ROUTER_BRAND_DEFAULT);
	give_radios(3);
	EXPECT_EQ(getdevicecount(), 3);
	unsetenv("WIFI_RADIOS_FILE");
}
} // namespace
