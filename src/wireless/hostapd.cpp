// The access-point file of a mac80211 radio: one radio section, then one section per BSS.
#include "platform/board.h"
#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <span>
#include <unistd.h>

// Formats into a buffer that vasprintf allocates, so a line may have any length, and frees it
// after appending. When formatting fails nothing is added and s.ok is not changed.
void put(hostapd_section &s, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	char *text = nullptr;
	if (vasprintf(&text, fmt, args) >= 0) {
		s.text += text;
		free(text);
	}
	va_end(args);
}

// A refused value clears s.ok but does not stop the run, so one pass reports every bad setting and
// the caller decides at the end whether to write the file.
std::string text_of(hostapd_section &s, const std::string &key, const char *def)
{
	std::string value = def ? nvram_default_get(key, def) : nvram_safe_get(key);
	if (single_line(value)) return value;
	s.ok = refused(key.c_str(), "a wireless file (one line)");
	return "";
}

// Two cases give nullopt: an empty value, which is no error and just leaves the line out, and a
// value out of range, which also clears s.ok so that the section is not written.
std::optional<long> number_of(hostapd_section &s, const std::string &key, const char *def, long min,
                              long max)
{
	std::string value = def ? nvram_default_get(key, def) : nvram_safe_get(key);
	if (value.empty()) return std::nullopt;
	auto number = parse_int(value, min, max);
	if (!number) s.ok = refused(key.c_str(), "a wireless file (a number in range)");
	return number;
}

namespace
{

// Carried from the radio section to the BSS sections written later in the same run.
std::optional<std::string> kept_vhtcaps;
// The side of the primary channel on which the rest of the band lies, 1 above and -1 below.
// bss_section adds it times 10 MHz to kept_freq for the centre of a 40 MHz channel.
int kept_sign;
int kept_freq;

std::string key_of(const char *name, const char *suffix)
{
	return std::string(name) + "_" + suffix;
}

bool mode_in(const std::string &mode, std::initializer_list<std::string_view> set)
{
	return one_of(mode, set);
}

// The modes that may use 802.11n. In any other mode, b-only for example, radio_section writes no
// ieee80211n line.
bool ht_mode(const std::string &mode)
{
	return one_of(mode,
	              {"ng-only", "na-only", "n2-only", "n5-only", "ac-only", "ax-only", "ax6-only",
	               "ax5-only", "axg-only", "acn-mixed", "xacn-mixed", "mixed"});
}
// Compared with ht_mode the n modes and axg-only are absent, so these get no VHT lines on 5 GHz.
bool vht_mode(const std::string &mode)
{
	return one_of(mode, {"mixed", "ac-only", "acn-mixed", "ax-only", "ax6-only", "ax5-only",
	                     "xacn-mixed"});
}
bool burst_mode(const std::string &mode)
{
	return one_of(mode, {"ac-only", "mixed", "acn-mixed", "ax6-only", "ax5-only", "ax-only",
	                     "axg-only", "xacn-mixed"});
}

// Two settings are left out here, tx_queue_data2_burst and wmm_ac_be_txop_limit, because
// radio_section writes them according to the mode. Adding them here would put them into the file
// twice.
constexpr const char *fixed_lines = "driver=nl80211\n"
                                    "ctrl_interface=/var/run/hostapd\n"
                                    "wmm_ac_bk_cwmin=4\nwmm_ac_bk_cwmax=10\nwmm_ac_bk_aifs=7\n"
                                    "wmm_ac_bk_txop_limit=0\nwmm_ac_bk_acm=0\n"
                                    "wmm_ac_be_aifs=3\nwmm_ac_be_cwmin=4\nwmm_ac_be_cwmax=10\n"
                                    "wmm_ac_be_acm=0\n"
                                    "wmm_ac_vi_aifs=2\nwmm_ac_vi_cwmin=3\nwmm_ac_vi_cwmax=4\n"
                                    "wmm_ac_vi_txop_limit=94\nwmm_ac_vi_acm=0\n"
                                    "wmm_ac_vo_aifs=2\nwmm_ac_vo_cwmin=2\nwmm_ac_vo_cwmax=3\n"
                                    "wmm_ac_vo_txop_limit=47\nwmm_ac_vo_acm=0\n"
                                    "tx_queue_data3_aifs=7\ntx_queue_data3_cwmin=15\n"
                                    "tx_queue_data3_cwmax=1023\ntx_queue_data3_burst=0\n"
                                    "tx_queue_data2_aifs=3\ntx_queue_data2_cwmin=15\n"
                                    "tx_queue_data2_cwmax=63\n"
                                    "tx_queue_data1_aifs=1\ntx_queue_data1_cwmin=7\n"
                                    "tx_queue_data1_cwmax=15\ntx_queue_data1_burst=3.0\n"
                                    "tx_queue_data0_aifs=1\ntx_queue_data0_cwmin=3\n"
                                    "tx_queue_data0_cwmax=7\ntx_queue_data0_burst=1.5\n";

// The setting of wlan0 applies to every radio. A name without an ISO code gives DE.
std::string country()
{
	return getIsoName(nvram_default_get("wlan0_regdomain", "UNITED_STATES")).value_or("DE");
}

// freq is the primary channel in MHz and freq2 the centre of the second segment for 80+80. step
// counts units of 5 MHz from the primary channel to the centre and sign gives their direction.
// direction is the HT40 side, HT20, or nullptr.
struct channel_choice {
	int freq = 0, freq2 = 0, sign = 0, step = 0;
	const char *direction = nullptr;
};

void placeholder(channel_choice &c, const char *radio, int width)
{
	c.freq = has_2ghz(radio) ? 2437 : 0;
	if (!has_5ghz(radio)) return;
	c.freq = 5500;
	if (width == 40) {
		c.sign = 1;
		c.direction = "HT40+";
	} else if (width == 80 || width == 8080) {
		c.sign = 1, c.step = 6, c.direction = "HT40+", c.freq2 = 5775;
	} else if (width == 160) {
		c.sign = 1, c.step = 14, c.direction = "HT40+";
	} else
		c.direction = "HT20";
}

void auto_channel(channel_choice &c, const char *radio, int width)
{
	fprintf(stderr, "call mac80211autochannel for interface: %s\n", radio);
	// The interface must be up before the channel search can use it.
	eval_va("ifconfig", radio, "up");
	int width_class = width == 40                       ? 1
	                  : width == 80                     ? 2
	                  : (width == 160 || width == 8080) ? 4
	                                                    : 0;
	auto result = mac80211autochannel(radio, width_class);
	// A failed search still leaves a usable channel, so the file can be written.
	if (!result) {
		placeholder(c, radio, width);
		return;
	}
	c.freq = result->freq;
	fprintf(stderr, "mac80211autochannel interface: %s frequency: %d\n", radio, c.freq);
	// Stays 0 when the chosen frequency is not in the channel list. Then no candidate matches, and
	// the direction and step set before this call remain.
	unsigned char flags = 0;
	for (const auto &ch : mac80211_get_channels_simple(radio, country().c_str(), width, 255))
		if (ch.freq == c.freq) flags = ch.flags;
	struct candidate {
		unsigned char bit;
		int sign, step;
		const char *direction;
	};
	static constexpr candidate w40[] = {{0x08, -1, 0, "HT40-"}, {0x10, 1, 0, "HT40+"}};
	// Each row is one place of the primary channel in the 80 MHz block. For the block centred on
	// 5210: 5180 is 0x20, centre 5180 + 30, with its 40 MHz partner above; 5200 is 0x10, centre
	// 5200 + 10, partner below; 5220 is 0x08, centre 5220 - 10, partner above; 5240 is 0x04,
	// centre 5240 - 30, partner below.
	static constexpr candidate w80[] = {{0x08, -1, 2, "HT40+"},
	                                    {0x20, 1, 6, "HT40+"},
	                                    {0x04, -1, 6, "HT40-"},
	                                    {0x10, 1, 2, "HT40-"}};
	// The same scheme with eight places. The lowest channel, 5180, has its centre at 5180 + 14 * 5
	// = 5250, and so has the highest, 5320 - 14 * 5.
	static constexpr candidate w160[] = {{0x80, 1, 14, "HT40+"},  {0x40, 1, 10, "HT40-"},
	                                     {0x20, 1, 6, "HT40+"},   {0x10, 1, 2, "HT40-"},
	                                     {0x08, -1, 2, "HT40+"},  {0x04, -1, 6, "HT40-"},
	                                     {0x02, -1, 10, "HT40+"}, {0x01, -1, 14, "HT40-"}};
	std::span<const candidate> table;
	if (width == 40) table = w40;
	if (width == 80 || width == 8080) table = w80;
	if (width == 160) table = w160;
	// Widths without a table, 20 MHz and below, have no second channel to place.
	if (table.empty()) c.direction = "HT20";
	// A candidate counts only if both the channel list and the search result allow it. There is no
	// break, so the last matching row wins and the order of the rows is a ranking.
	for (const auto &cand : table)
		if (cand.bit & flags & result->flags) {
			c.sign = cand.sign;
			c.direction = cand.direction;
			// At 40 MHz the centre is worked out from the sign alone, so step is left as it was.
			if (width != 40) c.step = cand.step;
		}
}

// A channel setting in MHz, 0 for automatic. A value outside the radio's bands (a channel number,
// a 2.4 GHz frequency on a 5 GHz radio) is refused, and the channel chosen automatically.
int channel_of(const char *radio, const char *suffix)
{
	std::string key = key_of(radio, suffix);
	auto freq = parse_int(nvram_default_get(key, "0"), 0, 8000);
	// Both the range and the radio's band must fit: 36 is a number but no frequency, and 2437 is
	// refused on a radio with 5 GHz only. Unlike number_of this leaves s.ok alone, so the radio is
	// still configured.
	if (freq && (*freq == 0 || in_radio_band(radio, static_cast<int>(*freq))))
		return static_cast<int>(*freq);
	vx_loginfo("hostapd",
	           "the value of %s is not a channel frequency (MHz) of %s: chosen "
	           "automatically",
	           key.c_str(), radio);
	return 0;
}

// The radio section; false when a value was refused.
bool radio_section(hostapd_section &s, const char *radio, bool repeater)
{
	std::string mode = nvram_safe_get(key_of(radio, "net_mode"));
	put(s, "%s", fixed_lines);
	put(s, "country_code=%s\n", country().c_str());
	if (burst_mode(mode))
		put(s, "tx_queue_data2_burst=2.0\nwmm_ac_be_txop_limit=0\n");
	else
		put(s, "tx_queue_data2_burst=0\nwmm_ac_be_txop_limit=64\n");
	// A radio able to do 802.11ac is told explicitly not to use it in the modes that exclude it.
	if (has_ac(radio) && !mode_in(mode, {"acn-mixed", "ac-only", "ax-only", "ax6-only",
	                                     "ax5-only", "xacn-mixed", "mixed"}))
		put(s, "ieee80211ac=0\n");

	int width = width_code_of(radio);
	// 802.11n does not allow WEP, so a WEP network gets none of the HT lines whatever its mode.
	bool ht = ht_mode(mode) && !nvram_match(key_of(radio, "akm"), "wep");
	channel_choice c;
	c.direction = "HT20";
	if (ht && width == 40)
		c.direction = get_channeloffset(radio, &c.sign, nullptr);
	else if (ht && (width == 80 || width == 160 || width == 8080))
		c.direction = get_channeloffset(radio, &c.sign, &c.step);
	// The settings for the channel are not read for a repeater. The widths 5 and 10 are handled as
	// 20, as they have no second channel.
	if (repeater)
		placeholder(c, radio, width == 5 || width == 10 ? 20 : width);
	else {
		c.freq = channel_of(radio, "channel");
		c.freq2 = channel_of(radio, "channel2");
		// channel_of also returns 0 for a value it turned down, so this covers both the automatic
		// setting and a bad one.
		if (c.freq == 0) auto_channel(c, radio, width);
	}
	if (ht) {
		// mixed, ng-only and na-only still let clients without 802.11n in; the other HT modes
		// demand it.
		if (!mode_in(mode, {"mixed", "ng-only", "na-only"})) put(s, "require_ht=1\n");
		put(s, "ieee80211n=1\n");
		// With 2040 the access point may fall back to 20 MHz. Any other value keeps the configured
		// width, without the scan for neighbouring networks.
		if (nvram_match(key_of(radio, "channelbw"), "2040"))
			put(s, "dynamic_ht40=1\n");
		else
			put(s, "noscan=1\ndynamic_ht40=0\n");
	}
	int ldpc = nvram_default_geti(key_of(radio, "ldpc"), 1);
	// In these modes LDPC is on whatever the setting says; the setting counts only in the
	// remaining ones, such as n2-only.
	if (mode_in(mode, {"mixed", "ac-only", "acn-mixed", "axg-only", "xacn-mixed", "ax-only",
	                   "ax6-only", "ax5-only"}))
		ldpc = 1;
	int smps = nvram_geti(key_of(radio, "smps"));
	bool shortgi = nvram_default_matchi(key_of(radio, "shortgi"), 1, 1);
	std::string caps =
	    mac80211_get_caps(radio, shortgi, nvram_default_matchi(key_of(radio, "gf"), 1, 0),
	                      width > 20, ldpc == 1, smps);
	// The flag needs both the setting and a radio that supports it. Otherwise it is nullptr and
	// nothing about SMPS is added.
	const char *smps_flag = smps == 1 && has_static_smps(radio)    ? "[SMPS-STATIC]"
	                        : smps == 2 && has_dynamic_smps(radio) ? "[SMPS-DYNAMIC]"
	                                                               : nullptr;
	// The direction comes first in brackets and the capability text follows unseparated, as in
	// [HT40+] and then the flags of the radio.
	if (c.direction)
		put(s, "ht_capab=[%s]%s%s\n", c.direction, caps.c_str(),
		    smps_flag ? smps_flag : "");
	else if (smps_flag)
		put(s, "ht_capab=%s%s\n", caps.c_str(), smps_flag);
	// Kept for radios below 4000 MHz too, although these write no VHT lines here: the 256-QAM
	// lines in bss_section need the values.
	kept_freq = c.freq;
	kept_sign = c.sign;
	kept_vhtcaps = mac80211_get_vhtcaps(
	    radio, shortgi, width == 80 || width == 160 || width == 8080, width == 160,
	    width == 8080, nvram_default_matchi(key_of(radio, "subf"), 1, 0),
	    nvram_default_matchi(key_of(radio, "mubf"), 1, 0));
	// The test for 4000 MHz is on the chosen channel, so a dual-band radio working at 2.4 GHz gets
	// no VHT section.
	if (has_ac(radio) && (has_5ghz(radio) || has_6ghz(radio)) && c.freq >= 4000 &&
	    vht_mode(mode)) {
		if (kept_vhtcaps && !kept_vhtcaps->empty())
			put(s, "vht_capab=%s\n", kept_vhtcaps->c_str());
		// ac-only turns away clients without VHT and acn-mixed those without HT, while mixed sets
		// no such demand.
		if (mode == "ac-only")
			put(s, "ieee80211ac=1\nrequire_vht=1\nieee80211d=1\nieee80211h=1\n");
		if (mode == "acn-mixed")
			put(s, "ieee80211ac=1\nrequire_ht=1\nieee80211d=1\nieee80211h=1\n");
		if (mode == "mixed") put(s, "ieee80211ac=1\nieee80211d=1\nieee80211h=1\n");
		put(s, "no_country_ie=1\n");
		// For 5180 with sign 1 and step 6 this is 5180 + 6 * 1 * 5 = 5210. It serves 80, 160 and
		// 80+80 MHz; 40 MHz uses sign times 10 instead, so 5180 gives 5190.
		int centre = c.freq + c.step * c.sign * 5;
		if (width == 8080)
			put(s,
			    "vht_oper_chwidth=3\nvht_oper_centr_freq_seg0_idx_freq=%d\n"
			    "vht_oper_centr_freq_seg1_idx_freq=%d\n",
			    centre, c.freq2);
		else if (width == 160)
			put(s, "vht_oper_chwidth=2\nvht_oper_centr_freq_seg0_idx_freq=%d\n",
			    centre);
		else if (width == 40)
			put(s, "vht_oper_chwidth=0\nvht_oper_centr_freq_seg0_idx_freq=%d\n",
			    c.freq + c.sign * 10);
		else if (width == 80)
			put(s, "vht_oper_chwidth=1\nvht_oper_centr_freq_seg0_idx_freq=%d\n",
			    centre);
		else
			put(s, "vht_oper_chwidth=0\n");
	}
	// A higher density drops the slow rates, which shrinks the cell and saves airtime. An empty or
	// refused value counts as 0 here, and a refused one also clears s.ok.
	long density = number_of(s, key_of(radio, "cell_density"), "0", -100, 100).value_or(0);
	bool legacy = nvram_default_matchi(key_of(radio, "legacy"), 1, 1);
	const char *supported = nullptr, *basic = nullptr;
	// Frequency is tested before mode, so a radio on 5 GHz gets hw_mode=a even when its mode is
	// b-only.
	if (c.freq >= 4000) {
		put(s, "hw_mode=a\n");
		if (density == 2)
			supported = "120 180 240 360 480 540", basic = "120 240";
		else if (density > 2 || density < 0)
			supported = "240 360 480 540", basic = "240";
		else
			supported = "60 90 120 180 240 360 480 540", basic = "60 120 240";
	} else if (mode == "b-only") {
		put(s, "hw_mode=b\n");
		if (density == 0 || density == 1)
			supported = "55 110", basic = "55 110";
		else if (density > 2)
			supported = "110", basic = "110";
	} else {
		put(s, "hw_mode=g\n");
		if (density == 2)
			supported =
			    legacy ? "110 120 180 240 360 480 540" : "120 180 240 360 480 540",
			basic = legacy ? "110 120 240" : "120 240";
		else if (density > 2 || density < 0)
			supported = "240 360 480 540", basic = "240";
		else
			supported = legacy ? "10 20 55 60 90 110 120 180 240 360 480 540"
			                   : "60 90 120 180 240 360 480 540",
			basic = legacy ? "55 60 110 120 240" : "60 90 120 240";
	}
	// supported is still nullptr when the b-only branch picked no set. Then neither line is
	// written, and hostapd uses its own rates.
	if (supported) put(s, "supported_rates=%s\nbasic_rates=%s\n", supported, basic);
	put(s, "channel=%d\nfrequency=%d\n", ieee80211_mhz2ieee(radio, c.freq), c.freq);
	long beacon = number_of(s, key_of(radio, "bcn"), "100", 15, 65535).value_or(100);
	// With further BSSs on a radio that has a beacon limit, a shorter interval is raised: 50
	// becomes 100, while 200 stays.
	if (!nvram_empty(key_of(radio, "vifs")) && has_beacon_limit(radio) && beacon < 100)
		beacon = 100;
	put(s, "beacon_int=%ld\n", beacon);
	std::string policy = nvram_safe_get(key_of(radio, "at_policy"));
	if (one_of(policy, {"0", "1", "2"})) put(s, "airtime_mode=%s\n", policy.c_str());
	put(s, "\n");
	// write_hostapd_config does not use this result. It reads s.ok itself after the BSS section,
	// so faults of both are handled in one place.
	return s.ok;
}

// The BSSID of BSS n of a radio.
std::string bss_address(hostapd_section &s, const char *radio, const char *bss, int n)
{
	unsigned char mac[6] = {};
	std::string def = nvram_safe_get("def_whwaddr");
	// The sources in order: the cloned address for wlan0 only, the radio's stored hwaddr, then
	// what the driver reports. ether_atoe fills mac as part of the test, which is why the first
	// branch has nothing to do.
	if (nvram_matchi("mac_clone_enable", 1) && !strcmp(radio, "wlan0") &&
	    ether_atoe(def, mac)) {
		// the cloned address stands for the radio's
	} else if (!ether_atoe(nvram_safe_get(key_of(radio, "hwaddr")), mac))
		wl_hwaddr(radio, mac);
	if (n == 0) return ether_etoa(mac);
	std::string key = key_of(bss, "hwaddr");
	std::string own = nvram_safe_get(key);
	unsigned char vif[6];
	// A stored address of the BSS wins over a derived one. bss_section stores whatever is returned
	// here, so a derived address is found again on the next run.
	if (!own.empty() && ether_atoe(own, vif)) return ether_etoa(vif);
	// A malformed address is only logged. s.ok stays as it is and the derived address takes its
	// place.
	if (!own.empty()) refused(key.c_str(), "hostapd MAC address");
	(void)s;
	int brand = getRouterBrand();
	if (brand == 1052929 || brand == 1057025) {
		// Bit 0x02 marks the address as locally administered, and the last byte tells the BSSs
		// apart. From 00:11:22:33:44:55, BSS 1 gets 02:11:22:33:44:56.
		mac[0] |= 0x02;
		mac[5] = static_cast<unsigned char>(mac[5] + n % 16);
	} else
		mac[0] ^= static_cast<unsigned char>((n - 1) * 4 + 2);
	return ether_etoa(mac);
}

// hostapd's hex form for an SSID with bytes it would misread; false for a length it refuses.
bool ssid_line(hostapd_section &s, const std::string &key)
{
	std::string ssid = nvram_default_get(key, "vornix");
	// An SSID has 1 to 32 bytes, counted as bytes and not characters, so UTF-8 text reaches the
	// limit sooner.
	if (ssid.empty() || ssid.size() > 32) {
		s.ok = refused(key.c_str(), "hostapd SSID");
		return false;
	}
	bool plain = true;
	// Bytes from 128 up count as plain, so UTF-8 names stay readable in the file. A line break
	// written plainly would start a new option line.
	for (unsigned char c : ssid) plain &= c >= 32 && c != 127;
	if (plain) {
		put(s, "ssid=%s\n", ssid.c_str());
		return true;
	}
	// Kept (an SSID may hold any byte), but a line break or tab is most likely a slip of the
	// owner's, which lab/check reports from this line.
	vx_loginfo("hostapd",
	           "the value of %s holds control characters, not valid for a plain "
	           "SSID line: written in hex",
	           key.c_str());
	std::string hex;
	// Two digits per byte, leading zero included: the letter a, a tab and the letter b become
	// 610962.
	for (unsigned char c : ssid) hex += vx_snprintf("%02x", c);
	put(s, "ssid2=%s\n", hex.c_str());
	return true;
}

void setMacFilter(hostapd_section &s, const char *bss)
{
	vx_debug(DEBUG_STEPS, "mac80211: start %s", "setMacFilter");
	std::string mode = nvram_safe_get(key_of(bss, "macmode"));
	if (mode == "deny" || mode == "allow") {
		std::string path =
		    vx_snprintf("/tmp/%s_%s", bss, mode == "deny" ? "deny" : "accept");
		// hostapd reads 0 as accept unless listed as denied, and 1 as deny unless listed as
		// accepted. The file named must therefore match the mode.
		put(s, "%s_mac_file=%s\nmacaddr_acl=%d\n", mode == "deny" ? "deny" : "accept",
		    path.c_str(), mode == "deny" ? 0 : 1);
		std::string list;
		for (const auto &mac : words(nvram_safe_get(key_of(bss, "maclist")))) {
			if (valid_mac(mac))
				list += mac + "\n";
			else
				refused(key_of(bss, "maclist").c_str(), "MAC filter");
		}
		// Written even when no address was valid, because the line above names the file. An allow
		// list that ends up empty lets no client in.
		write_file(path.c_str(), list);
	}
	vx_debug(DEBUG_STEPS, "mac80211: leave %s", "setMacFilter");
}

// Anything but 1, an unset key included, is written as 0, so the line is present either way.
void flag_line(hostapd_section &s, const char *line, const std::string &key)
{
	put(s, "%s=%d\n", line, nvram_match(key, "1") ? 1 : 0);
}

// Appends one BSS to s.text. header is nonzero for the first one, which hostapd opens with
// interface=, while later ones open with bss=. n is the number of the BSS, 0 for the radio's own.
bool bss_section(hostapd_section &s, const char *radio, const char *bss, int header, int n)
{
	std::string mode = nvram_safe_get(key_of(bss, "mode"));
	int width = width_code_of(radio);
	put(s, header ? "interface=%s\n" : "bss=%s\n", bss);
	put(s, "multicast_to_unicast=%d\n",
	    nvram_matchi(key_of(bss, "m2u"), 1) || nvram_match(key_of(bss, "usteer"), "1") ? 1 : 0);
	// 256-QAM at 2.4 GHz is outside the 802.11n rates, so it is announced through VHT lines on a
	// radio that otherwise writes none. At 80 MHz and above it does not apply.
	bool turbo = has_qam256(bss) && has_2ghz(bss) && width < 80 &&
	             nvram_match(key_of(radio, "turbo_qam"), "1");
	// These lines apply to the whole radio, so only the first section carries them. With 2437 and
	// sign 1 the 40 MHz centre is 2447.
	if (header && turbo) {
		put(s, "vht_capab=%s\nieee80211ac=1\nvht_oper_chwidth=0\n",
		    kept_vhtcaps.value_or("").c_str());
		if (width == 40)
			put(s, "vht_oper_centr_freq_seg0_idx_freq=%d\n",
			    kept_freq + kept_sign * 10);
	}
	put(s, "no_country_ie=1\n");
	if (turbo) put(s, "vendor_vht=1\n");
	// The preamble is a setting of the radio, so it is written once, with its own BSS.
	if (n == 0)
		if (auto v = number_of(s, key_of(bss, "preamble"), "1", 0, 1))
			put(s, "preamble=%ld\n", *v);
	// The pattern for most numbers below: an unusable value writes no line, and by clearing s.ok
	// it keeps the whole section out of the file.
	if (auto v = number_of(s, key_of(bss, "d_lowack"), "0", 0, 1))
		put(s, "disassoc_low_ack=%ld\n", *v);
	if (one_of(mode, {"wdsap", "apup", "wdsap_mtik"})) put(s, "wds_sta=1\n");
	if (mode == "apup") put(s, "apup=1\n");
	if (auto v = number_of(s, key_of(bss, "wmm"), "1", 0, 1)) put(s, "wmm_enabled=%ld\n", *v);
	if (has_uapsd(bss))
		if (auto v = number_of(s, key_of(bss, "uapsd"), "0", 0, 1))
			put(s, "uapsd_advertisement_enabled=%ld\n", *v);
	std::string address = bss_address(s, radio, bss, n);
	put(s, "bssid=%s\n", address.c_str());
	// Stored so that the next run, and other readers of the key, see the address actually used.
	nvram_set(key_of(bss, "hwaddr"), address);
	fprintf(stderr, "setup %s %s\n", bss, address.c_str());
	setMacFilter(s, bss);
	if (nvram_default_matchi(key_of(bss, "ap_isolate"), 1, 0)) put(s, "ap_isolate=1\n");
	put(s, "ignore_broadcast_ssid=%d\n",
	    nvram_default_matchi(key_of(bss, "closed"), 1, 0) ? 1 : 0);
	if (auto v = number_of(s, key_of(bss, "maxassoc"), "256", 1, 2007))
		put(s, "max_num_sta=%ld\n", *v);
	if (auto v = number_of(s, key_of(bss, "dtim"), "2", 1, 255))
		put(s, "dtim_period=%ld\n", *v);
	ssid_line(s, key_of(bss, "ssid"));
	put(s, "utf8_ssid=1\n");
	std::string bridge = getBridge(bss);
	if (nvram_match(key_of(bss, "bridged"), "1") && !bridge.empty())
		put(s, "bridge=%s\n", bridge.c_str());
	// write_security appends to the text directly. Its failure blocks the section, so no BSS goes
	// out with incomplete security lines.
	if (!write_security(s.text, bss, header)) s.ok = false;
	static constexpr struct {
		const char *line, *suffix, *def;
	} signals[] = {{"signal_connect", "connect", "-128"},
	               {"signal_stay", "stay", "-128"},
	               {"signal_poll_time", "poll_time", "10"},
	               {"signal_strikes", "strikes", "3"}};
	// One range serves all four although they differ in kind: the signal levels are negative, the
	// time and the count are positive.
	for (const auto &sig : signals)
		if (auto v = number_of(s, key_of(bss, sig.suffix), sig.def, -128, 3600))
			put(s, "%s=%ld\n", sig.line, *v);
	std::string policy = nvram_safe_get(key_of(radio, "at_policy"));
	if (policy == "1" || policy == "2")
		put(s, "airtime_bss_weight=%d\n", nvram_default_geti(key_of(bss, "at_weight"), 1));
	if (policy == "2")
		put(s, "airtime_bss_limit=%d\n", nvram_default_geti(key_of(bss, "at_limit"), 0));
	nvram_default_get(key_of(bss, "protmode"), "None");
	if (nvram_default_get(key_of(bss, "rts"), "0") == "1")
		if (auto v = number_of(s, key_of(bss, "rtsvalue"), "500", 0, 65535))
			put(s, "rts_threshold=%ld\n", *v);
	std::string owe = nvram_safe_get(key_of(bss, "owe_ifname"));
	// The partner of an OWE transition is named only if it belongs to this radio, is not disabled
	// and has owe set. A stale owe_ifname thus gives no line.
	for (const auto &vif : words(nvram_safe_get(key_of(radio, "vifs"))))
		if (!owe.empty() && vif == owe && valid_ifname(vif) &&
		    !nvram_match(key_of(vif.c_str(), "net_mode"), "disabled") &&
		    !nvram_match(key_of(vif.c_str(), "mode"), "disabled") &&
		    nvram_match(key_of(vif.c_str(), "owe"), "1"))
			put(s, "owe_transition_ifname=%s\n", owe.c_str());
	if (nvram_match(key_of(bss, "80211v"), "1")) {
		flag_line(s, "wnm_sleep_mode", key_of(bss, "wnm_sleep_mode"));
		flag_line(s, "wnm_sleep_mode_no_keys", key_of(bss, "wnm_sleep_mode_no_keys"));
		flag_line(s, "bss_transition", key_of(bss, "bss_transition"));
		// Proxy ARP is written together with client isolation and only for a bridged BSS. If
		// either setting is missing it is switched off explicitly.
		if (nvram_match(key_of(bss, "proxy_arp"), "1") &&
		    nvram_match(key_of(bss, "bridged"), "1"))
			put(s, "ap_isolate=1\nproxy_arp=1\n");
		else
			put(s, "proxy_arp=0\n");
		if (nvram_match(key_of(bss, "time_advertisement"), "1")) {
			// An unknown zone is Berlin's rule, as a POSIX string hostapd can send.
			std::string tz = posix_timezone(nvram_safe_get(key_of(bss, "time_zone")))
			                     .value_or(*posix_timezone("Europe/Berlin"));
			put(s, "time_advertisement=2\ntime_zone=%s\n", tz.c_str());
		} else
			put(s, "time_advertisement=0\n");
	}
	if (nvram_match(key_of(bss, "80211k"), "1")) {
		flag_line(s, "rrm_neighbor_report", key_of(bss, "rrm_neighbor_report"));
		flag_line(s, "rrm_beacon_report", key_of(bss, "rrm_beacon_report"));
	}
	if (nvram_match(key_of(bss, "mbo"), "1"))
		if (auto v = number_of(s, key_of(bss, "mbo_cell_data_conn_pref"), "0", 0, 255))
			put(s, "mbo=1\nmbo_cell_data_conn_pref=%ld\n", *v);
	put(s, "\n");
	return s.ok;
}

// Options of our files that a hostapd may not know, with a value it would take, and the stock
// option that says the same where there is one (the centre frequencies as channel indices).
struct probed_option {
	// probe is a full line to test with; its name before the equals sign is also the key for
	// matching. A stock of nullptr means that the option is dropped without a substitute.
	const char *probe, *stock;
};
constexpr probed_option probed_options[] = {
    {"noscan=1", nullptr},
    {"dynamic_ht40=0", nullptr},
    {"no_country_ie=1", nullptr},
    {"vht_oper_centr_freq_seg0_idx_freq=5210", "vht_oper_centr_freq_seg0_idx"},
    {"vht_oper_centr_freq_seg1_idx_freq=5775", "vht_oper_centr_freq_seg1_idx"},
    {"frequency=5180", nullptr}, // the channel line says it
    {"signal_connect=-128", nullptr},
    {"signal_stay=-128", nullptr},
    {"signal_poll_time=10", nullptr},
    {"signal_strikes=3", nullptr},
    {"apup=1", nullptr},
    {"ssid_protection=1", nullptr},
};

// The lines of text from `from` on, as the installed hostapd reads them: an option it lacks is
// left out (logged once) or written in its stock form.
void adapt_to_hostapd(std::string &text, size_t from, const char *radio)
{
	// Static, so an unknown option is reported once per process and not again for each radio and
	// BSS.
	static std::vector<std::string> logged;
	std::vector<std::string> probe;
	for (const auto &o : probed_options) probe.push_back(o.probe);
	std::vector<std::string> lacks = hostapd_lacks(probe);
	if (lacks.empty()) return;
	// What lies before from is copied untouched. It comes from earlier calls, which adapted their
	// own part, and may hold the owner's lines, which are not to be changed.
	std::string adapted = text.substr(0, from);
	for (size_t at = from, end; at < text.size(); at = end + 1) {
		// A last line without a line break ends at the end of the text, and is given a break when
		// copied.
		end = std::min(text.find('\n', at), text.size());
		std::string line = text.substr(at, end - at);
		std::string name = line.substr(0, line.find('='));
		const probed_option *o = nullptr;
		// Comparing with the equals sign added demands the full name, so
		// vht_oper_centr_freq_seg0_idx is not taken for the longer option ending in _freq.
		for (const auto &candidate : probed_options)
			if (std::string_view(candidate.probe).starts_with(name + "="))
				o = &candidate;
		if (!o || std::find(lacks.begin(), lacks.end(), name) == lacks.end()) {
			adapted += line + "\n";
			continue;
		}
		if (std::find(logged.begin(), logged.end(), name) == logged.end()) {
			logged.push_back(name);
			vx_loginfo("hostapd", "the installed hostapd does not know %s: %s",
			           name.c_str(),
			           o->stock ? "written in its stock form" : "left out");
		}
		// The stock form counts in channel numbers: a centre of 5210 MHz is written as 42. Without
		// a stock name or a usable number the line is left out.
		auto freq = parse_int(line.substr(name.size() + 1), 1, 8000);
		if (o->stock && freq)
			adapted += vx_snprintf("%s=%d\n", o->stock,
			                       ieee80211_mhz2ieee(radio, static_cast<int>(*freq)));
	}
	text = adapted;
}

} // namespace

int width_code_of(const char *ifname)
{
	return width_code(nvram_safe_get(key_of(ifname, "channelbw")));
}

void load_crypto_modules(const char *ifname)
{
	insmod("crypto_hash crypto_null aead ctr ccm cmac");
	int mfp = nvram_default_geti(key_of(ifname, "mfp"), 0);
	// Optional and required management frame protection both load the GCM modules, and so does any
	// of the key types listed below. The modules are loaded before the configuration is written.
	bool gcm = mfp == 1 || mfp == -1;
	for (const char *word : {"psk3", "owe", "wpa3", "wpa3-192", "wpa3-128", "wpa2-sha256",
	                         "wpa2-sha384", "psk2-sha256"})
		gcm |= nvhas(key_of(ifname, "akm"), word);
	if (gcm) insmod("gf128mul ghash-generic gcm");
}

// Builds the file one BSS per call. The call with header starts it afresh and must come first;
// each later call reads the file, adds its section and writes the whole text back. False means
// that this section is not in the file.
bool write_hostapd_config(const char *radio, int header, int n)
{
	std::string bss = radio;
	bool repeater = false;
	// Only the first section of BSS 0 is named after the radio; every other one is radio.n. A
	// first section with n not 0 makes the radio a repeater, unless the radio's mode is mesh.
	if (header == 0 || n != 0) {
		bss = vx_snprintf("%s.%d", radio, n);
		repeater = !nvram_match(key_of(radio, "mode"), "mesh");
	}
	load_crypto_modules(bss.c_str());
	if (nvram_match(key_of(bss.c_str(), "akm"), "8021X")) return false;
	std::string path = vx_snprintf("/tmp/%s_hostap.conf", radio);
	hostapd_section s;
	if (header) {
		radio_section(s, radio, repeater);
	} else {
		auto existing = read_file(path.c_str());
		// Also the case after a refused first section, since its file was removed below. The
		// remaining sections of that radio are then left out as well.
		if (!existing) {
			vx_loginfo("hostapd", "no file for %s: section %s left out", radio,
			           bss.c_str());
			return false;
		}
		s.text = *existing;
	}
	// What this call adds (the radio section too) is written for the installed hostapd.
	size_t from = header ? 0 : s.text.size();
	bss_section(s, radio, bss.c_str(), header, n);
	// Done before the owner's lines are added, so that those reach the file unaltered.
	adapt_to_hostapd(s.text, from, radio);
	// The owner's own lines: free text by design, as they are.
	std::string own = nvram_safe_get(key_of(bss.c_str(), "config"));
	// The text is passed as an argument and not as the format, so a percent sign in it is
	// harmless.
	if (!own.empty()) put(s, "%s\n", own.c_str());
	put(s, "\n");
	if (!s.ok) {
		if (header) {
			// A file without its own interface section takes every radio's access
			// points down: this radio is left out altogether.
			vx_loginfo("hostapd", "%s not configured: a setting was refused",
			           bss.c_str());
			unlink(path.c_str());
		} else
			vx_loginfo("hostapd", "%s left out: a setting was refused", bss.c_str());
		// A later section that was refused leaves the file as the earlier calls wrote it, so the
		// other BSSs of the radio keep working.
		return false;
	}
	// 0600: the file holds the access points' keys and RADIUS secrets.
	return write_file(path.c_str(), s.text, 0600) == 0;
}

int vhtcaps_main(int argc, char **argv)
{
	// The name is checked before it is used to build the setting keys. A radio that reports no VHT
	// capabilities prints an empty list and still returns 0.
	if (argc < 2 || !valid_ifname(argv[1])) {
		fprintf(stderr, "usage: %s <interface>\n", argv[0]);
		return -1;
	}
	const char *i = argv[1];
	int width = width_code_of(i);
	auto caps = mac80211_get_vhtcaps(i, nvram_default_matchi(key_of(i, "shortgi"), 1, 1),
	                                 width == 80 || width == 160 || width == 8080, width == 160,
	                                 width == 8080, nvram_matchi(key_of(i, "subf"), 1),
	                                 nvram_matchi(key_of(i, "mubf"), 1));
	printf("%s: caps = %s\n", argv[0], caps.value_or("").c_str());
	return 0;
}
