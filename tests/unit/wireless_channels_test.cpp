// The wireless layer's answers from a radio description file: radios, channels and their
// placement, capability texts.
#include "platform/board.h"
#include "platform/sys.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"

#include "temp_store.h"
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>

namespace
{

// Makes a text the description that the wireless layer reads. The variable stays set after the
// call, so a test that wants the kernel's answer has to unset it first.
void describe(const char *name, const std::string &text)
{
	// Static, so one directory serves the whole run and the path in the environment stays valid
	// after the function returns.
	static const temp_dir dir("/tmp/wifi-test.XXXXXX");
	std::string path = dir.path + "/" + name;
	write_file(path.c_str(), text);
	setenv("WIFI_RADIOS_FILE", path.c_str(), 1);
}

// The gaps matter to the tests: wlan0 stops at channel 11 and names no phy, wlan1 has no mac and
// holds 5500 without its neighbours, and wlan2 has neither channels nor capabilities.
constexpr const char *radios = "# two radios\n"
                               "[wlan0]\n"
                               "bands=2g\n"
                               "ht_capa=0x19ef\n"
                               "mac=00:11:22:33:44:55\n"
                               "channels=2412 2417 2422 2427 2432 2437 2442 2447 2452 2457 2462\n"
                               "[wlan1]\n"
                               "phy=4\n"
                               "family=mac80211\n"
                               "chipset=mt7915\n"
                               "bands=5g\n"
                               "caps=ac airtime_fairness\n"
                               "vht_capa=0x339071b2\n"
                               "antennas=15 3\n"
                               "channels=5180 5200 5220 5240 5260 5280 5300 5320 5500\n"
                               "[wlan2]\n"
                               "family=legacy\n";

TEST(WirelessLayer, RadiosComeFromTheDescriptionEvenWithoutTheirInterfaces)
{
	describe("radios", radios);
	EXPECT_EQ(getdevicecount(), 3);
	EXPECT_EQ(mac80211_get_phy_idx(1), 4);
	EXPECT_EQ(mac80211_get_phy_idx(2), 2) << "the radio's index when no phy is named";
	EXPECT_TRUE(is_mt7915("wlan1.2")) << "a virtual interface asks about its radio";
	EXPECT_TRUE(is_mt76("wlan1"));
	EXPECT_FALSE(is_mt76("wlan0"));
	EXPECT_TRUE(is_mac80211("wlan0"));
	EXPECT_FALSE(is_mac80211("wlan2"));
	EXPECT_FALSE(is_mac80211("wlan3"));
	EXPECT_FALSE(is_mac80211("eth0"));
	EXPECT_TRUE(has_airtime_fairness("wlan1"));
	EXPECT_TRUE(has_5ghz("wlan1") && !has_2ghz("wlan1"));
	EXPECT_EQ(mac80211_get_avail_tx_antenna("wlan1"), 15);
	EXPECT_EQ(mac80211_get_avail_rx_antenna("wlan1"), 3);
	unsigned char mac[6];
	// The virtual interface wlan0.1 gets the address of its radio. wlan1 has no mac line, so the
	// same question fails with a negative result there.
	ASSERT_EQ(wl_hwaddr("wlan0.1", mac), 0);
	EXPECT_EQ(mac[5], 0x55);
	EXPECT_LT(wl_hwaddr("wlan1", mac), 0);

	// Without a description the kernel answers: nl80211 lists the phys sysfs shows.
	unsetenv("WIFI_RADIOS_FILE");
	// The expected number depends on the machine that runs the test. Without the sysfs directory
	// it stays 0, and the entries "." and ".." are not counted.
	int phys = 0;
	if (DIR *dir = opendir("/sys/class/ieee80211")) {
		while (const dirent *entry = readdir(dir)) phys += entry->d_name[0] != '.';
		closedir(dir);
	}
	EXPECT_EQ(getdevicecount(), phys);
}

TEST(WirelessLayer, ChannelFrequenciesBelongToTheRadiosBands)
{
	describe("radios", radios);
	invalidate_channelcache();
	// The band decides, not the channel list: 2472 and 2484 pass on wlan0 although its list ends
	// at 2462. 2413 and 5181 lie off the channel grid, 6 and 36 are channel numbers instead of
	// frequencies, 5955 belongs to the 6 GHz band, and wlan3 is not described.
	struct {
		const char *ifname;
		int freq;
		bool in_band;
	} cases[] = {
	    {"wlan0", 2412, true},  {"wlan0", 2484, true},  {"wlan0", 2472, true},
	    {"wlan0", 2413, false}, {"wlan0", 6, false},    {"wlan0", 5180, false},
	    {"wlan1", 5180, true},  {"wlan1", 5825, true},  {"wlan1.1", 5500, true},
	    {"wlan1", 36, false},   {"wlan1", 2437, false}, {"wlan1", 5181, false},
	    {"wlan1", 5955, false}, {"wlan3", 2412, false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(in_radio_band(c.ifname, c.freq), c.in_band) << c.ifname << " " << c.freq;
	}
}

TEST(WirelessLayer, PlacementFlagsFollowTheChannelGrid)
{
	describe("radios", radios);
	// In the 2.4 GHz band a 40 MHz partner lies 20 MHz away on either side: 2437 has 2417 and
	// 2457, while 2412 would need 2392 below. In the 5 GHz band the pairs are fixed, so 5180 goes
	// up and 5200 goes down. For 80 MHz the flag moves down one bit per place in the block, from
	// 0x20 at 5180 to 0x04 at 5240; for 160 MHz it runs from 0x80 at the first of eight channels
	// to 0x01 at the last.
	struct {
		const char *radio;
		int width, freq;
		unsigned char flags;
	} cases[] = {
	    {"wlan0", 40, 2412, 0x10}, // only above
	    {"wlan0", 40, 2437, 0x18}, // either side
	    {"wlan0", 40, 2462, 0x08}, // only below
	    {"wlan0", 20, 2437, 0x00},  {"wlan1", 40, 5180, 0x10},  {"wlan1", 40, 5200, 0x08},
	    {"wlan1", 80, 5180, 0x20},  {"wlan1", 80, 5200, 0x10},  {"wlan1", 80, 5220, 0x08},
	    {"wlan1", 80, 5240, 0x04},  {"wlan1", 80, 5500, 0x00}, // its block is not in the list
	    {"wlan1", 160, 5180, 0x80}, {"wlan1", 160, 5320, 0x01},
	};
	for (const auto &c : cases) {
		// Without this a channel missing from the answer would pass unnoticed, as the loop would
		// compare nothing.
		bool found = false;
		for (const auto &ch : mac80211_get_channels_simple(c.radio, "US", c.width, 255))
			if (ch.freq == c.freq) {
				found = true;
				EXPECT_EQ(ch.flags, c.flags)
				    << c.radio << " " << c.width << " " << c.freq;
			}
		EXPECT_TRUE(found) << c.freq;
	}
	EXPECT_EQ(mac80211autochannel("wlan1", 2)->freq, 5180);
	EXPECT_EQ(mac80211autochannel("wlan0", 1)->freq, 2412);
	// wlan2 lists no channels, so there is none to choose.
	EXPECT_FALSE(mac80211autochannel("wlan2", 0));

	// The number is the distance from the band's base in steps of 5 MHz: (5180 - 5000) / 5 = 36,
	// (5955 - 5950) / 5 = 1, (4920 - 4000) / 5 = 184. 2484 breaks the pattern and is channel 14.
	// The frequency alone decides, so asking through wlan0 works for the other bands too.
	struct {
		int freq, channel;
	} channels[] = {{2412, 1}, {2484, 14}, {5180, 36}, {5825, 165}, {5955, 1}, {4920, 184}};
	for (const auto &c : channels) EXPECT_EQ(ieee80211_mhz2ieee("wlan0", c.freq), c.channel);
	unsetenv("WIFI_RADIOS_FILE");
}

TEST(WirelessLayer, CapabilityTextsOfferOnlyWhatTheHardwareHas)
{
	describe("radios", radios);
	// 0x19ef: LDPC, SGI 20 and 40, TX STBC, RX STBC 1, 7935-byte A-MSDU, DSSS/CCK in 40 MHz
	EXPECT_EQ(
	    mac80211_get_caps("wlan0", true, true, true, true, 0),
	    "[LDPC][SHORT-GI-20][SHORT-GI-40][TX-STBC][RX-STBC1][MAX-AMSDU-7935][DSSS_CCK-40]");
	// The four switches take out LDPC, both short guard intervals and DSSS/CCK; the STBC and
	// A-MSDU texts stay because no switch covers them.
	EXPECT_EQ(mac80211_get_caps("wlan0", false, false, false, false, 0),
	          "[TX-STBC][RX-STBC1][MAX-AMSDU-7935]");
	// wlan0 has no vht_capa line, so the result is empty rather than an empty text.
	EXPECT_FALSE(mac80211_get_vhtcaps("wlan0", true, true, false, false, false, false));
	std::string vht =
	    mac80211_get_vhtcaps("wlan1", true, true, false, false, true, false).value();
	EXPECT_NE(vht.find("[SHORT-GI-80]"), std::string::npos) << vht;
	EXPECT_NE(vht.find("[SU-BEAMFORMEE]"), std::string::npos) << vht;
	EXPECT_EQ(vht.find("[VHT160]"), std::string::npos) << vht;
	EXPECT_EQ(vht.find("[MU-BEAMFORMER]"), std::string::npos) << vht;
	EXPECT_EQ(getIsoName("UNITED_STATES").value_or(""), "US");
	EXPECT_FALSE(getIsoName("ATLANTIS"));
	// In a POSIX zone text the offset is what must be added to local time to reach UTC, so a zone
	// one hour ahead reads -1. M3.5.0 means the last Sunday in March.
	EXPECT_EQ(posix_timezone("Europe/Berlin").value_or(""), "CET-1CEST,M3.5.0,M10.5.0/3");
	unsetenv("WIFI_RADIOS_FILE");
}
} // namespace

// The station that carries the WAN and the client bridge: the first radio in such a mode that is
// not switched off; nothing without radios.
class ClientRadios : public temp_store_test
{
};

TEST_F(ClientRadios, FirstRadioInAClientModeThatIsNotSwitchedOff)
{
	describe("radios", radios);
	EXPECT_EQ(getSTA(), "");
	EXPECT_EQ(getWET(), "");
	nvram_set("wlan0_mode", "ap");
	nvram_set("wlan1_mode", "wdssta");
	nvram_set("wlan2_mode", "wet");
	// wlan0 comes first but is an access point, so the search goes on to wlan1; wdssta counts as a
	// station mode.
	EXPECT_EQ(getSTA(), "wlan1");
	EXPECT_EQ(getWET(), "wlan2");
	nvram_set("wlan1_net_mode", "disabled");
	nvram_set("wlan0_mode", "sta");
	EXPECT_EQ(getSTA(), "wlan0");
	// wlan1 is still set to wdssta, but its net mode is disabled, so no radio is left to answer.
	nvram_set("wlan0_mode", "mesh");
	EXPECT_EQ(getSTA(), "") << "mesh and ad-hoc stations do not carry the WAN";
	// wlan2_mode still says wet. The described radios are what is searched, not the stored keys.
	describe("none", "");
	EXPECT_EQ(getWET(), "") << "no radio, no client bridge";
}
