/*
 * Keeps a list of the machine's Wi-Fi radios and answers questions about them by interface name:
 * chipset, bands, channels, antennas and capability strings. The list comes from a description
 * file if WIFI_RADIOS_FILE is set, otherwise from an nl80211 dump plus sysfs, and radios() caches
 * it until the source changes or invalidate_channelcache() is called. radio_of() turns "wlan<i>"
 * or "wlan<i>.<n>" into an entry of that list, and most queries go through it. Stations are not
 * cached: each query reads WIFI_STATIONS_FILE or asks the kernel again. The remaining functions
 * switch interfaces, write bridge settings and probe hostapd for options it does not accept.
 */
#include "platform/wifi.h"

#include "platform/net.h"
#include "platform/scan.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/nl80211.h>
#include <map>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// One radio as either source fills it in. The capability words hold the raw HT and VHT bits that
// the text builders decode later, the antenna fields are bit masks, and channels holds centre
// frequencies in MHz, not channel numbers.
struct radio {
	int phy = -1;
	bool mac80211 = true;
	std::string chipset;
	bool band_2g = false, band_5g = false, band_6g = false;
	std::vector<std::string> caps;
	unsigned ht_capa = 0, vht_capa = 0;
	int tx_antenna = 0, rx_antenna = 0;
	std::string mac;
	std::vector<int> channels;
};

// source remembers which description file the list was read from, and is empty for the kernel, so
// a change of the environment variable forces a reload.
struct radio_list {
	bool loaded = false;
	std::string source;
	std::vector<radio> radios;
};

radio_list cache;

// Base 0 lets the text be hexadecimal with "0x", octal with a leading 0, or decimal. Text that is
// not a number gives 0, which later reads as no capabilities.
unsigned parse_bits(std::string_view text)
{
	return static_cast<unsigned>(strtoul(std::string(text).c_str(), nullptr, 0));
}

// Applies one "key=value" pair to r. Unknown keys are ignored. A repeated "bands" or "channels"
// line adds to what is there, while a repeated "caps" line replaces the earlier list.
void describe(radio &r, std::string_view key, std::string_view value)
{
	if (key == "phy")
		r.phy = static_cast<int>(parse_int(value, 0, 255).value_or(-1));
	else if (key == "family")
		r.mac80211 = value != "legacy";
	else if (key == "chipset")
		r.chipset = value;
	else if (key == "bands")
		for (const auto &band : words(value)) {
			r.band_2g |= band == "2g";
			r.band_5g |= band == "5g";
			r.band_6g |= band == "6g";
		}
	else if (key == "caps")
		r.caps = words(value);
	else if (key == "ht_capa")
		r.ht_capa = parse_bits(value);
	else if (key == "vht_capa")
		r.vht_capa = parse_bits(value);
	else if (key == "antennas") {
		// Both masks are needed, transmit first. With any other number of words the two fields
		// keep their earlier values.
		auto masks = words(value);
		if (masks.size() == 2) {
			r.tx_antenna = static_cast<int>(parse_int(masks[0], 0, 255).value_or(0));
			r.rx_antenna = static_cast<int>(parse_int(masks[1], 0, 255).value_or(0));
		}
	} else if (key == "mac")
		r.mac = value;
	else if (key == "channels")
		for (const auto &freq : words(value))
			if (auto f = parse_int(freq, 2000, 8000)) r.channels.push_back(*f);
}

// Reads the description: a line beginning with '[' opens a new radio whatever the text in it, and
// the pairs below it belong to that radio. A file that cannot be read gives an empty list.
std::vector<radio> read_description(const char *path)
{
	std::vector<radio> radios;
	std::string text = read_file(path).value_or("");
	for (const auto &raw : words(text, "\n")) {
		std::string_view line = raw;
		if (line.empty() || line[0] == '#') continue;
		if (line[0] == '[') {
			radios.emplace_back();
			continue;
		}
		// Only the first '=' splits, so a value may contain more of them. Blanks are not trimmed:
		// "phy =1" has the key "phy " and is ignored. Pairs before the first '[' have no radio to
		// go to and are dropped.
		size_t eq = line.find('=');
		if (radios.empty() || eq == line.npos) continue;
		describe(radios.back(), line.substr(0, eq), line.substr(eq + 1));
	}
	// A radio without a usable "phy" gets its position as its number: the third section becomes
	// phy 2. This waits until the whole file is read, when each radio has had its chance to name
	// one.
	for (size_t i = 0; i < radios.size(); i++)
		if (radios[i].phy < 0) radios[i].phy = static_cast<int>(i);
	return radios;
}

// ---- the kernel: nl80211 wiphy dump, sysfs for the driver and the address -----------------------

int band_of(int freq) { return freq < 3000 ? 2 : freq < 5950 ? 5 : 6; }

// Merges one band of a wiphy into r. It can run several times for the same band, because a split
// dump spreads a wiphy over many messages, so it only adds flags and channels and overwrites a
// capability word only when the message carries one.
void parse_band(radio &r, nlattr *band)
{
	nlattr *tb[NL80211_BAND_ATTR_MAX + 1];
	nla_parse(tb, NL80211_BAND_ATTR_MAX, static_cast<nlattr *>(nla_data(band)), nla_len(band),
	          nullptr);
	// The radio has one HT word for all its bands, so the last band that reports one decides it.
	if (tb[NL80211_BAND_ATTR_HT_CAPA]) r.ht_capa = nla_get_u16(tb[NL80211_BAND_ATTR_HT_CAPA]);
	if (tb[NL80211_BAND_ATTR_VHT_CAPA])
		r.vht_capa = nla_get_u32(tb[NL80211_BAND_ATTR_VHT_CAPA]);
	if (!tb[NL80211_BAND_ATTR_FREQS]) return;
	nlattr *freq;
	int rem;
	nla_for_each_nested(freq, tb[NL80211_BAND_ATTR_FREQS], rem)
	{
		nlattr *fb[NL80211_FREQUENCY_ATTR_MAX + 1];
		nla_parse(fb, NL80211_FREQUENCY_ATTR_MAX, static_cast<nlattr *>(nla_data(freq)),
		          nla_len(freq), nullptr);
		// Frequencies the regulatory domain disables are left out, and a band whose channels are
		// all disabled is not marked as present. The cached list therefore reflects the domain in
		// force when it was read.
		if (!fb[NL80211_FREQUENCY_ATTR_FREQ] || fb[NL80211_FREQUENCY_ATTR_DISABLED])
			continue;
		int mhz = static_cast<int>(nla_get_u32(fb[NL80211_FREQUENCY_ATTR_FREQ]));
		int band_number = band_of(mhz);
		r.band_2g |= band_number == 2;
		r.band_5g |= band_number == 5;
		r.band_6g |= band_number == 6;
		// The same frequency may come again in a later message of the split dump, so it is looked
		// up before it is added.
		if (std::find(r.channels.begin(), r.channels.end(), mhz) == r.channels.end())
			r.channels.push_back(mhz);
	}
}

// Adds a capability word once, since several messages and bands can report the same one.
void add_cap(radio &r, const char *cap)
{
	if (std::find(r.caps.begin(), r.caps.end(), cap) == r.caps.end()) r.caps.push_back(cap);
}

// The genl attributes of one nl80211 answer.
void parse_answer(nl_msg *msg, nlattr **tb)
{
	auto *gnlh = static_cast<genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
	nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0),
	          nullptr);
}

// Called for each message of the wiphy dump, with arg pointing to the map of radios by phy number.
// A message may hold only a part of a wiphy, so fields are filled in when their attribute is
// present and otherwise left as earlier messages set them.
int on_wiphy(nl_msg *msg, void *arg)
{
	auto &phys = *static_cast<std::map<int, radio> *>(arg);
	nlattr *tb[NL80211_ATTR_MAX + 1];
	parse_answer(msg, tb);
	if (!tb[NL80211_ATTR_WIPHY]) return NL_SKIP;
	int phy = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_WIPHY]));
	// Creates the entry on the first message for this phy and finds it again on the later ones.
	radio &r = phys[phy];
	r.phy = phy;
	if (tb[NL80211_ATTR_WIPHY_ANTENNA_AVAIL_TX])
		r.tx_antenna =
		    static_cast<int>(nla_get_u32(tb[NL80211_ATTR_WIPHY_ANTENNA_AVAIL_TX]));
	if (tb[NL80211_ATTR_WIPHY_ANTENNA_AVAIL_RX])
		r.rx_antenna =
		    static_cast<int>(nla_get_u32(tb[NL80211_ATTR_WIPHY_ANTENNA_AVAIL_RX]));
	if (tb[NL80211_ATTR_SUPPORT_AP_UAPSD]) add_cap(r, "uapsd");
	if (tb[NL80211_ATTR_FEATURE_FLAGS]) {
		unsigned features = nla_get_u32(tb[NL80211_ATTR_FEATURE_FLAGS]);
		if (features & NL80211_FEATURE_STATIC_SMPS) add_cap(r, "static_smps");
		if (features & NL80211_FEATURE_DYNAMIC_SMPS) add_cap(r, "dynamic_smps");
	}
	// Extended features come as a byte array with one bit per feature. A kernel that knows fewer
	// features can send a shorter array, so the length is compared before the byte is read.
	if (tb[NL80211_ATTR_EXT_FEATURES]) {
		auto *bits =
		    static_cast<const unsigned char *>(nla_data(tb[NL80211_ATTR_EXT_FEATURES]));
		int bit = NL80211_EXT_FEATURE_AIRTIME_FAIRNESS;
		if (bit / 8 < nla_len(tb[NL80211_ATTR_EXT_FEATURES]) &&
		    (bits[bit / 8] >> (bit % 8)) & 1)
			add_cap(r, "airtime_fairness");
	}
	if (tb[NL80211_ATTR_WIPHY_BANDS]) {
		nlattr *band;
		int rem;
		nla_for_each_nested(band, tb[NL80211_ATTR_WIPHY_BANDS], rem)
		{
			parse_band(r, band);
			if (r.vht_capa) add_cap(r, "ac");
		}
	}
	return NL_SKIP;
}

// One nl80211 dump of cmd (for the interface ifindex when it is not 0): every answer goes to
// on_answer. False when the kernel could not be asked.
bool nl80211_dump(uint8_t cmd, unsigned ifindex, nl_recvmsg_msg_cb_t on_answer, void *arg)
{
	unl u;
	if (unl_genl_init(&u, "nl80211") < 0) return false;
	nl_msg *msg = unl_genl_msg(&u, cmd, true);
	// Without this flag the kernel limits each wiphy to one message and leaves out what does not
	// fit. With it the answers come in pieces, which on_wiphy puts together.
	if (msg && cmd == NL80211_CMD_GET_WIPHY) nla_put_flag(msg, NL80211_ATTR_SPLIT_WIPHY_DUMP);
	if (msg && ifindex) nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex);
	bool asked = unl_request(&u, msg, on_answer, arg) == 0;
	unl_free(&u);
	return asked;
}

// The map is ordered by phy number, and read_kernel keeps that order, so the lowest phy becomes
// radio 0. If the kernel cannot be asked the map is empty.
std::map<int, radio> dump_wiphys()
{
	std::map<int, radio> phys;
	nl80211_dump(NL80211_CMD_GET_WIPHY, 0, on_wiphy, &phys);
	return phys;
}

// The driver's name, as the device's driver link names it ("ath9k", "mt7615e").
std::string driver_of(int phy)
{
	char link[256];
	std::string path = vx_snprintf("/sys/class/ieee80211/phy%d/device/driver", phy);
	// readlink does not terminate the text, so one byte is kept free for the 0 written below. A
	// missing link gives an empty name, which matches no chipset test.
	ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
	if (n <= 0) return "";
	link[n] = 0;
	const char *base = strrchr(link, '/');
	std::string name = base ? base + 1 : link;
	// Bus suffixes of the mt76 drivers: mt7615e, mt76x2u ...
	if (name.starts_with("mt7") && (name.ends_with("e") || name.ends_with("u")) &&
	    name != "mt7603e")
		name.pop_back();
	if (name == "mt7603e") name = "mt7603";
	return name;
}

// Completes the dumped radios with driver name and address from sysfs. A radio's place in the
// result is the <i> of its "wlan<i>", which need not equal its phy number when phy numbers have
// gaps.
std::vector<radio> read_kernel()
{
	std::vector<radio> radios;
	for (auto &[phy, r] : dump_wiphys()) {
		r.chipset = driver_of(phy);
		std::string mac =
		    read_file(vx_snprintf("/sys/class/ieee80211/phy%d/macaddress", phy).c_str())
		        .value_or("");
		r.mac = mac.substr(0, mac.find('\n'));
		// Sorted because callers take channels in list order; mac80211autochannel returns the
		// first that fits. A description file's channels keep the order they are written in.
		std::sort(r.channels.begin(), r.channels.end());
		radios.push_back(r);
	}
	return radios;
}

// Loads the list on first use and returns a reference into the cache. References and radio
// pointers taken from it do not outlast the next reload. An empty result is cached too, until the
// source changes or the cache is invalidated.
const std::vector<radio> &radios()
{
	const char *file = getenv("WIFI_RADIOS_FILE");
	std::string source = file ? file : "";
	if (!cache.loaded || cache.source != source) {
		cache.radios = file ? read_description(file) : read_kernel();
		cache.source = source;
		cache.loaded = true;
	}
	return cache.radios;
}

// The radio an interface belongs to: "wlan<i>" and its virtual interfaces "wlan<i>.<n>".
const radio *radio_of(const char *ifname)
{
	if (!ifname || strncmp(ifname, "wlan", 4) != 0) return nullptr;
	std::string_view rest = ifname + 4;
	// For "wlan1.2" the part before the dot is "1", so a virtual interface gets the radio of its
	// main interface. "wlan" alone has no number and gives nullptr.
	auto index = parse_int(rest.substr(0, rest.find('.')), 0, 63);
	if (!index || static_cast<size_t>(*index) >= radios().size()) return nullptr;
	return &radios()[*index];
}

bool has_cap(const char *ifname, std::string_view cap)
{
	const radio *r = radio_of(ifname);
	return r && std::find(r->caps.begin(), r->caps.end(), cap) != r->caps.end();
}

bool chipset_is(const char *ifname, std::string_view chipset)
{
	const radio *r = radio_of(ifname);
	return r && r->chipset == chipset;
}

} // namespace

int wifi_radio_count() { return static_cast<int>(radios().size()); }

// Interfaces that belong to no radio in the list answer false here and in the other yes/no queries
// below.
bool is_mac80211(const char *ifname)
{
	const radio *r = radio_of(ifname);
	return r && r->mac80211;
}
bool is_ath9k(const char *ifname) { return chipset_is(ifname, "ath9k"); }
// A prefix test, so it holds for the whole family, including chips that have a test of their own
// below.
bool is_mt76(const char *ifname)
{
	const radio *r = radio_of(ifname);
	return r && r->chipset.starts_with("mt7");
}
bool is_mt7603(const char *ifname) { return chipset_is(ifname, "mt7603"); }
bool is_mt7615(const char *ifname) { return chipset_is(ifname, "mt7615"); }
bool is_mt76x0(const char *ifname) { return chipset_is(ifname, "mt76x0"); }
bool is_mt76x2(const char *ifname) { return chipset_is(ifname, "mt76x2"); }
bool is_mt7915(const char *ifname) { return chipset_is(ifname, "mt7915"); }
bool is_mt7921(const char *ifname) { return chipset_is(ifname, "mt7921"); }
// The kernel reader does not set the "emp" word; it can only come from the "caps" line of a
// description file. The same holds for "qam256" and "beacon_limit".
bool isEMP(const char *ifname) { return has_cap(ifname, "emp"); }
bool has_ac(const char *ifname) { return has_cap(ifname, "ac"); }
bool has_2ghz(const char *ifname)
{
	const radio *r = radio_of(ifname);
	return r && r->band_2g;
}
bool has_5ghz(const char *ifname)
{
	const radio *r = radio_of(ifname);
	return r && r->band_5g;
}
bool has_6ghz(const char *ifname)
{
	const radio *r = radio_of(ifname);
	return r && r->band_6g;
}
bool has_qam256(const char *ifname) { return has_cap(ifname, "qam256"); }
bool has_uapsd(const char *ifname) { return has_cap(ifname, "uapsd"); }
bool has_beacon_limit(const char *ifname) { return has_cap(ifname, "beacon_limit"); }
bool has_static_smps(const char *ifname) { return has_cap(ifname, "static_smps"); }
bool has_dynamic_smps(const char *ifname) { return has_cap(ifname, "dynamic_smps"); }
bool has_airtime_fairness(const char *ifname) { return has_cap(ifname, "airtime_fairness"); }

// Translates a position in the radio list into the kernel's phy number. An index outside the list
// is returned unchanged.
int mac80211_get_phy_idx(int radio_index)
{
	if (radio_index < 0 || static_cast<size_t>(radio_index) >= radios().size())
		return radio_index;
	return radios()[radio_index].phy;
}

int mac80211_get_avail_tx_antenna(const char *ifname)
{
	const radio *r = radio_of(ifname);
	return r ? r->tx_antenna : 0;
}

int mac80211_get_avail_rx_antenna(const char *ifname)
{
	const radio *r = radio_of(ifname);
	return r ? r->rx_antenna : 0;
}

// tx and rx are antenna bit masks like those in the radio. iw addresses the phy, not the
// interface, so the setting affects all interfaces of the radio.
void mac80211_set_antennas(const char *ifname, int tx, int rx)
{
	const radio *r = radio_of(ifname);
	if (!r) return;
	eval_va("iw", "phy", vx_snprintf("phy%d", r->phy), "set", "antenna", std::to_string(tx),
	        std::to_string(rx));
}

// ---- channels -----------------------------------------------------------------------------------

namespace
{

// The first channel of the grid the wide blocks of a band are aligned to.
int grid_start(int freq) { return freq >= 5950 ? 5955 : 5180; }

// Whether the block of `width` MHz with the given centre is usable: every 20 MHz channel in it is
// in the list, and on 5 and 6 GHz it sits on the band's grid.
bool block_usable(const radio &r, int centre, int width)
{
	// The centre of the lowest 20 MHz channel in the block. For centre 5210 and width 80 it is
	// 5180, and the loop then looks for 5180, 5200, 5220 and 5240.
	int first = centre - width / 2 + 10;
	// Bonded blocks start only at multiples of their width from the grid start. 40 MHz at centre
	// 5190 starts at 5180 and fits; centre 5210 would start at 5200, which is 20 off, and fails.
	// Channels on 2.4 GHz have no such grid.
	if (first >= 5000 && (first - grid_start(first)) % width != 0) return false;
	for (int f = first; f < centre + width / 2; f += 20)
		if (std::find(r.channels.begin(), r.channels.end(), f) == r.channels.end())
			return false;
	return true;
}

// Returns a bit set of the places the block can take around freq. Bit k stands for a block centre
// (2k - 7) * 10 MHz away, from -70 for bit 0 to +70 for bit 7. Widths below 40 have no placement
// and give 0.
unsigned char placement(const radio &r, int freq, int width)
{
	if (width < 40) return 0;
	int block = width == 8080 ? 80 : width;
	unsigned char flags = 0;
	for (int k = 0; k < 8; k++) {
		int offset = (2 * k - 7) * 10;
		// The centre can be at most half a block away: 40 MHz leaves bits 3 and 4, 80 MHz bits 2
		// to 5, and 160 MHz all eight. For 5180 at 80 MHz only bit 5 (+30, centre 5210) can pass
		// the grid test.
		if (offset > block / 2 || -offset > block / 2) continue;
		if (block_usable(r, freq + offset, block)) flags |= 1 << k;
	}
	return flags;
}

} // namespace

// Turns the stored width text into MHz, with 8080 as the code for two 80 MHz blocks. "2040" counts
// as 40, and unknown or empty text as 20.
int width_code(std::string_view bw)
{
	static constexpr std::pair<const char *, int> codes[] = {
	    {"80+80", 8080}, {"160", 160}, {"80", 80}, {"2040", 40},
	    {"5", 5},        {"10", 10},   {"40", 40},
	};
	for (const auto &[text, code] : codes)
		if (bw == text) return code;
	return 20;
}

// Lists the radio's channels in stored order, at most max of them. A channel that cannot carry the
// width stays in the list with flags 0, so callers that need the width must check flags.
std::vector<wifi_channel> mac80211_get_channels_simple(const char *ifname, const char *, int width,
                                                       int max)
{
	std::vector<wifi_channel> list;
	const radio *r = radio_of(ifname);
	if (!r) return list;
	for (int freq : r->channels) {
		if (static_cast<int>(list.size()) >= max) break;
		list.push_back({freq, placement(*r, freq, width)});
	}
	return list;
}

// Returns the first channel in list order that can carry the width; load and noise play no part.
// Width classes outside 0 to 4 are treated as 20 MHz.
std::optional<wifi_channel> mac80211autochannel(const char *ifname, int width_class)
{
	static constexpr int widths[] = {20, 40, 80, 80, 160};
	int width = width_class >= 0 && width_class <= 4 ? widths[width_class] : 20;
	// At 20 MHz flags is always 0, so the width has to be tested first or no channel would ever
	// qualify.
	for (const auto &channel : mac80211_get_channels_simple(ifname, nullptr, width, 255))
		if (width == 20 || channel.flags) return channel;
	return std::nullopt;
}

// Channel choices and lists are computed afresh on every call; the radio list is what is cached,
// and a new configuration run reads it again.
void mac80211autochannel_cleanup() {}
// Only marks the list as stale; the next query reads it again. Call it after a change that affects
// the usable channels, such as a new regulatory domain.
void invalidate_channelcache() { cache.loaded = false; }

// Returns the side of the secondary 20 MHz channel and stores the direction and distance of the
// block's centre, the distance in channel numbers (5 MHz each). step may be null, sign may not.
const char *get_channeloffset(const char *ifname, int *sign, int *step)
{
	int freq = nvram_ngeti("%s_channel", ifname);
	int width = width_code(nvram_nget("%s_channelbw", ifname));
	int block = width == 8080 ? 80 : width;
	// On 5 and 6 GHz the grid decides; the position p of the channel in its block gives the
	// centre at (block / 20 - 1 - 2p) * 10 MHz from it.
	if (freq >= 5000 && block >= 40) {
		// For 5200 at 80 MHz p is 1, so the centre is 10 MHz up: sign 1, step 2, channel 40 + 2 =
		// 42. The result is still "HT40-", because an odd p is the upper half of its 40 MHz pair
		// and its partner lies below.
		int p = ((freq - grid_start(freq)) % block) / 20;
		int distance = (block / 20 - 1 - 2 * p) * 10;
		*sign = distance > 0 ? 1 : -1;
		if (step) *step = std::abs(distance) / 5;
		return p % 2 == 0 ? "HT40+" : "HT40-";
	}
	// On 2.4 GHz the configured sideband, turned round where it leaves the band.
	bool upper = nvram_match(vx_snprintf("%s_nctrlsb", ifname), "ull") ||
	             nvram_match(vx_snprintf("%s_nctrlsb", ifname), "upper");
	const radio *r = radio_of(ifname);
	if (r && freq) {
		auto listed = [&](int f) {
			return std::find(r->channels.begin(), r->channels.end(), f) !=
			       r->channels.end();
		};
		// 2472 with 2492 not listed turns to the lower side, 2412 to the upper. Each turn needs
		// the other side to be listed, so the second test cannot undo the first, and with neither
		// side listed the configured choice stays.
		if (upper && !listed(freq + 20) && listed(freq - 20)) upper = false;
		if (!upper && !listed(freq - 20) && listed(freq + 20)) upper = true;
	}
	*sign = upper ? 1 : -1;
	if (step) *step = 2;
	return upper ? "HT40+" : "HT40-";
}

// ---- capability texts ---------------------------------------------------------------------------

std::string mac80211_get_caps(const char *ifname, bool shortgi, bool greenfield, bool wide,
                              bool ldpc, int)
{
	const radio *r = radio_of(ifname);
	// An interface without a radio counts as having no HT bits, which gives an empty string.
	unsigned ht = r ? r->ht_capa : 0;
	std::string caps;
	// The masks are bits of the HT capability field. A flag appears only if the hardware has it
	// and, where there is a parameter for it, the caller wants it. With shortgi, 0x01a0 gives
	// [SHORT-GI-20][TX-STBC][RX-STBC1].
	if (ldpc && (ht & 0x0001)) caps += "[LDPC]";
	if (greenfield && (ht & 0x0010)) caps += "[GF]";
	if (shortgi && (ht & 0x0020)) caps += "[SHORT-GI-20]";
	if (shortgi && wide && (ht & 0x0040)) caps += "[SHORT-GI-40]";
	if (ht & 0x0080) caps += "[TX-STBC]";
	static constexpr const char *rx_stbc[] = {"", "[RX-STBC1]", "[RX-STBC12]", "[RX-STBC123]"};
	// Bits 8 and 9 form a number, the count of receive STBC streams, so they index a table instead
	// of being tested one by one.
	caps += rx_stbc[(ht >> 8) & 3];
	if (ht & 0x0800) caps += "[MAX-AMSDU-7935]";
	if (wide && (ht & 0x1000)) caps += "[DSSS_CCK-40]";
	return caps;
}

std::optional<std::string> mac80211_get_vhtcaps(const char *ifname, bool shortgi, bool vht80,
                                                bool vht160, bool vht8080, bool su_beamformer,
                                                bool mu_beamformer)
{
	const radio *r = radio_of(ifname);
	unsigned vht = r ? r->vht_capa : 0;
	// nullopt means the radio has no VHT at all, which differs from an empty text.
	if (!vht) return std::nullopt;
	std::string caps;
	static constexpr const char *mpdu[] = {"", "[MAX-MPDU-7991]", "[MAX-MPDU-11454]", ""};
	caps += mpdu[vht & 3];
	// Bits 2 and 3 are a number: 1 means 160 MHz is supported, 2 means 160 and 80+80 MHz. That is
	// why 160 needs at least 1 and 80+80 exactly 2.
	unsigned widths = (vht >> 2) & 3;
	if (vht160 && widths >= 1) caps += "[VHT160]";
	if (vht8080 && widths == 2) caps += "[VHT160-80PLUS80]";
	if (vht & 0x10) caps += "[RXLDPC]";
	if (shortgi && vht80 && (vht & 0x20)) caps += "[SHORT-GI-80]";
	if (shortgi && vht160 && (vht & 0x40)) caps += "[SHORT-GI-160]";
	if (vht & 0x80) caps += "[TX-STBC-2BY1]";
	static constexpr const char *rx_stbc[] = {
	    "", "[RX-STBC-1]", "[RX-STBC-12]", "[RX-STBC-123]", "[RX-STBC-1234]", "", "", ""};
	caps += rx_stbc[(vht >> 8) & 7];
	// su_beamformer switches both roles, sending and receiving beamformed frames; mu_beamformer
	// does the same for the multi-user bits.
	if (su_beamformer && (vht & 0x800)) caps += "[SU-BEAMFORMER]";
	if (su_beamformer && (vht & 0x1000)) caps += "[SU-BEAMFORMEE]";
	if (mu_beamformer && (vht & 0x80000)) caps += "[MU-BEAMFORMER]";
	if (mu_beamformer && (vht & 0x100000)) caps += "[MU-BEAMFORMEE]";
	// Written even when the exponent is 0, so the text is never empty for a radio with VHT. The
	// exponent is the three bits from bit 23 up.
	caps += vx_snprintf("[MAX-A-MPDU-LEN-EXP%u]", (vht >> 23) & 7);
	if (vht & 0x10000000) caps += "[RX-ANTENNA-PATTERN]";
	if (vht & 0x20000000) caps += "[TX-ANTENNA-PATTERN]";
	return caps;
}

// ---- regulatory, addresses, the rest ------------------------------------------------------------

std::optional<std::string> getIsoName(std::string_view name)
{
	static constexpr std::pair<std::string_view, std::string_view> countries[] = {
	    {"AUSTRALIA", "AU"},      {"AUSTRIA", "AT"},        {"BELGIUM", "BE"},
	    {"BRAZIL", "BR"},         {"CANADA", "CA"},         {"CHINA", "CN"},
	    {"CZECH_REPUBLIC", "CZ"}, {"DENMARK", "DK"},        {"FINLAND", "FI"},
	    {"FRANCE", "FR"},         {"GERMANY", "DE"},        {"GREECE", "GR"},
	    {"HUNGARY", "HU"},        {"INDIA", "IN"},          {"IRELAND", "IE"},
	    {"ISRAEL", "IL"},         {"ITALY", "IT"},          {"JAPAN", "JP"},
	    {"KOREA_REPUBLIC", "KR"}, {"MEXICO", "MX"},         {"NETHERLANDS", "NL"},
	    {"NEW_ZEALAND", "NZ"},    {"NORWAY", "NO"},         {"POLAND", "PL"},
	    {"PORTUGAL", "PT"},       {"RUSSIA", "RU"},         {"SOUTH_AFRICA", "ZA"},
	    {"SPAIN", "ES"},          {"SWEDEN", "SE"},         {"SWITZERLAND", "CH"},
	    {"TAIWAN", "TW"},         {"UNITED_KINGDOM", "GB"}, {"UNITED_STATES", "US"},
	};
	for (const auto &[country, iso] : countries)
		if (country == name) return std::string(iso);
	return std::nullopt;
}

// POSIX offsets count westward, so "CET-1" is one hour ahead of UTC. The match is exact, and a
// zone outside the table gives nullopt.
std::optional<std::string> posix_timezone(std::string_view name)
{
	static constexpr std::pair<std::string_view, std::string_view> zones[] = {
	    {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"},
	    {"Europe/London", "GMT0BST,M3.5.0/1,M10.5.0"},
	    {"Europe/Paris", "CET-1CEST,M3.5.0,M10.5.0/3"},
	    {"Europe/Moscow", "MSK-3"},
	    {"America/New_York", "EST5EDT,M3.2.0,M11.1.0"},
	    {"America/Chicago", "CST6CDT,M3.2.0,M11.1.0"},
	    {"America/Denver", "MST7MDT,M3.2.0,M11.1.0"},
	    {"America/Los_Angeles", "PST8PDT,M3.2.0,M11.1.0"},
	    {"Asia/Tokyo", "JST-9"},
	    {"Asia/Shanghai", "CST-8"},
	    {"Australia/Sydney", "AEST-10AEDT,M10.1.0,M4.1.0/3"},
	    {"UTC", "UTC0"},
	};
	for (const auto &[zone, tz] : zones)
		if (zone == name) return std::string(tz);
	return std::nullopt;
}

// The kernel applies the regulatory domain set with "iw reg set" to every phy itself; the radios
// this layer drives have no limits of their own to add.
void adjust_regulatory(int) {}

int ieee80211_mhz2ieee(const char *, int freq)
{
	if (freq == 2484) return 14;
	if (freq < 2484) return (freq - 2407) / 5;
	// These frequencies number from 4000 and must be tested before the general 5 GHz rule: 4920 is
	// channel 184, where the next line would give -16.
	if (freq >= 4910 && freq <= 4980) return (freq - 4000) / 5;
	if (freq < 5950) return (freq - 5000) / 5;
	if (freq == 5935) return 2;
	if (freq <= 45000) return (freq - 5950) / 5;
	return 0;
}

// Checks the band and its channel spacing only, not the radio's own list, so a frequency the
// regulatory domain disables can still pass.
bool in_radio_band(const char *ifname, int freq)
{
	bool on_grid_2g = freq == 2484 || (freq >= 2412 && freq <= 2472 && (freq - 2407) % 5 == 0);
	bool on_grid_5g = freq >= 4910 && freq <= 5925 && freq % 5 == 0;
	bool on_grid_6g = freq == 5935 || (freq >= 5955 && freq <= 7115 && (freq - 5950) % 5 == 0);
	return (has_2ghz(ifname) && on_grid_2g) || (has_5ghz(ifname) && on_grid_5g) ||
	       (has_6ghz(ifname) && on_grid_6g);
}

// Stores the radio's address and returns 0, or returns -1 and leaves mac untouched. A virtual
// interface gets the address of its radio, not one of its own.
int wl_hwaddr(const char *ifname, unsigned char mac[6])
{
	const radio *r = radio_of(ifname);
	if (!r || !valid_mac(r->mac)) return -1;
	// valid_mac has fixed the layout, so octet i is the two digits at position 3 * i.
	for (int i = 0; i < 6; i++)
		mac[i] = static_cast<unsigned char>(
		    strtoul(r->mac.substr(i * 3, 2).c_str(), nullptr, 16));
	return 0;
}

// The access point hands EAP to the RADIUS server (eap_server=0): no local methods.
std::string hostapd_eap_get_types() { return ""; }

namespace
{

// Radio i's interfaces: its main interface, then its virtual interfaces in list order.
std::vector<std::string> radio_interfaces(int i)
{
	std::vector<std::string> names{vx_snprintf("wlan%d", i)};
	// The names come from the store and end up in sysfs paths and interface calls, so invalid ones
	// are skipped.
	for (const auto &vif : words(nvram_nget("wlan%d_vifs", i)))
		if (valid_ifname(vif)) names.push_back(vif);
	return names;
}

// The transmitter goes with the interfaces: a radio with every interface down sends nothing.
void switch_radio(int radio, bool on)
{
	int n = wifi_radio_count();
	// A negative radio means all of them. The upper bound is cut to the radio count, so an index
	// past the end does nothing.
	for (int i = radio < 0 ? 0 : radio; i < (radio < 0 ? n : std::min(radio + 1, n)); i++)
		for (const auto &name : radio_interfaces(i)) {
			if (!ifexists(name.c_str())) continue;
			int failed = ifconfig(name.c_str(), on ? IFUP : 0, nullptr, nullptr);
			vx_loginfo("radio", "%s %s%s", name.c_str(), on ? "on" : "off",
			           failed ? ": cannot switch the interface" : "");
		}
}

} // namespace

void radio_on(int radio) { switch_radio(radio, true); }
void radio_off(int radio) { switch_radio(radio, false); }

void sync_multicast_to_unicast()
{
	for (int i = 0; i < wifi_radio_count(); i++) {
		for (const auto &name : radio_interfaces(i)) {
			std::string path =
			    "/sys/class/net/" + name + "/brport/multicast_to_unicast";
			// The file exists only while the interface is a bridge port; others are passed over.
			// "0" is written as well, so switching the option off takes effect.
			if (f_exists(path.c_str()))
				writestr(path.c_str(),
				         nvram_nmatch("1", "%s_m2u", name.c_str()) ? "1" : "0");
		}
	}
}

namespace
{

// The "name" of a "name=value" line.
std::string option_name(std::string_view line)
{
	return std::string(line.substr(0, line.find('=')));
}

} // namespace

// Returns the names of the probe options that the installed hostapd rejects, found by running it
// on a made-up configuration and reading its error lines. An empty result can also mean that
// hostapd is absent or gave no usable answer.
std::vector<std::string> hostapd_lacks(const std::vector<std::string> &probe)
{
	std::string identity = program_identity("hostapd");
	if (identity.empty()) return {};
	// The key joins the program's identity and the probe lines, so another hostapd or another
	// question is not given an old answer.
	std::string asked = identity;
	for (const auto &line : probe) asked += "\n" + line;
	if (const auto *known = kept_answer(asked)) return *known;

	// Line 3 is never an option: its error shows that the answer is hostapd's own.
	constexpr int first_option = 4;
	std::string file = "driver=none\ninterface=probe0\nprobe_no_such_option=1\n";
	for (const auto &line : probe) file += line + "\n";
	const char conf[] = "/tmp/.hostapd_probe.conf", out[] = "/tmp/.hostapd_probe.out";
	std::vector<std::string> lacks;
	// Both files are made fresh by us (a planted link is replaced, not followed).
	if (write_file(conf, file, 0600) == 0 && write_file(out, "", 0600) == 0) {
		_evalpid({"hostapd", conf}, out, 5, nullptr);
		bool understood = false;
		std::vector<bool> refused(probe.size(), false);
		for (const auto &line : words(read_file(out).value_or(""), "\n")) {
			int number = 0;
			if (sscanf(line.c_str(), "Line %d:", &number) != 1) continue;
			if (number == first_option - 1) understood = true;
			size_t index = static_cast<size_t>(number - first_option);
			if (number >= first_option && index < probe.size()) refused[index] = true;
		}
		for (size_t i = 0; understood && i < probe.size(); i++)
			if (refused[i]) lacks.push_back(option_name(probe[i]));
		if (!understood)
			vx_loginfo("hostapd", "%s did not answer the option probe",
			           identity.c_str());
	}
	unlink(conf);
	unlink(out);
	return keep_answer(asked, std::move(lacks));
}

// Returns the path of the debug file, or an empty string if it cannot be created. An existing file
// is kept with its contents only if it is a plain file of ours with one name and no write access
// for others; lstat looks at a link itself, not its target.
std::string hostapd_debug_file(const char *name)
{
	std::string path = vx_snprintf("/tmp/%s_debug", name);
	struct stat st;
	if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
	    st.st_nlink == 1 && (st.st_mode & 022) == 0)
		return path;
	if (write_file(path.c_str(), "", 0600) != 0) return "";
	return path;
}

// ---- associated stations -------------------------------------------------------------------
namespace
{

struct station {
	std::string mac;
	int signal;
	int noise;
};

// A driver that reports no noise figure is taken to have the usual noise floor.
const int typical_noise_floor = -95;

// Adds one station per usable message. The noise figure is provisional, because station messages
// carry none; kernel_stations replaces it after the survey.
int on_station(nl_msg *msg, void *arg)
{
	nlattr *tb[NL80211_ATTR_MAX + 1];
	nlattr *info[NL80211_STA_INFO_MAX + 1];
	parse_answer(msg, tb);
	if (!tb[NL80211_ATTR_MAC] || nla_len(tb[NL80211_ATTR_MAC]) != 6 ||
	    !tb[NL80211_ATTR_STA_INFO] ||
	    nla_parse_nested(info, NL80211_STA_INFO_MAX, tb[NL80211_ATTR_STA_INFO], nullptr) < 0)
		return NL_SKIP;
	// The kernel sends dBm as an unsigned byte, so it is read back as signed: 196 becomes -60. A
	// station without a signal figure gets 0.
	int signal = info[NL80211_STA_INFO_SIGNAL]
	                 ? static_cast<int8_t>(nla_get_u8(info[NL80211_STA_INFO_SIGNAL]))
	                 : 0;
	auto *mac = static_cast<const unsigned char *>(nla_data(tb[NL80211_ATTR_MAC]));
	static_cast<std::vector<station> *>(arg)->push_back(
	    {ether_etoa(mac), signal, typical_noise_floor});
	return NL_SKIP;
}

// The noise of the channel in use, from the survey.
int on_survey(nl_msg *msg, void *arg)
{
	nlattr *tb[NL80211_ATTR_MAX + 1];
	nlattr *info[NL80211_SURVEY_INFO_MAX + 1];
	parse_answer(msg, tb);
	// A survey lists many channels; only the one in use that has a noise figure writes the result.
	// If none does, the caller's preset stays.
	if (tb[NL80211_ATTR_SURVEY_INFO] &&
	    nla_parse_nested(info, NL80211_SURVEY_INFO_MAX, tb[NL80211_ATTR_SURVEY_INFO],
	                     nullptr) == 0 &&
	    info[NL80211_SURVEY_INFO_IN_USE] && info[NL80211_SURVEY_INFO_NOISE])
		*static_cast<int *>(arg) =
		    static_cast<int8_t>(nla_get_u8(info[NL80211_SURVEY_INFO_NOISE]));
	return NL_SKIP;
}

// nullopt means the interface is unknown or the kernel could not be asked; an empty list means no
// station is connected. The survey is made only if there are stations to give its noise to.
std::optional<std::vector<station>> kernel_stations(const char *ifname)
{
	unsigned ifindex = if_nametoindex(ifname);
	std::vector<station> stations;
	if (!ifindex || !nl80211_dump(NL80211_CMD_GET_STATION, ifindex, on_station, &stations))
		return std::nullopt;
	int noise = typical_noise_floor;
	if (!stations.empty()) nl80211_dump(NL80211_CMD_GET_SURVEY, ifindex, on_survey, &noise);
	for (auto &s : stations) s.noise = noise;
	return stations;
}

// The station file: "<ifname> <MAC> <signal> <noise>" per station (dBm), '#' starts a comment.
// A line that is not of that form is left out.
std::optional<std::vector<station>> file_stations(const char *path, const char *ifname)
{
	auto text = read_file(path);
	if (!text) return std::nullopt;
	std::vector<station> stations;
	for (const auto &line : words(*text, "\n")) {
		// Everything from '#' on is cut before the line is split, so a comment may follow the four
		// fields.
		auto fields = words(line.substr(0, line.find('#')), " \t");
		if (fields.size() != 4 || fields[0] != ifname || !valid_mac(fields[1])) continue;
		auto signal = parse_int(fields[2], -128, 127);
		auto noise = parse_int(fields[3], -128, 127);
		unsigned char mac[6];
		// Converting the address to bytes and back gives it the same spelling as addresses from
		// the kernel.
		if (signal && noise && ether_atoe(fields[1], mac))
			stations.push_back(
			    {ether_etoa(mac), static_cast<int>(*signal), static_cast<int>(*noise)});
	}
	return stations;
}

std::optional<std::vector<station>> stations_of(const char *ifname)
{
	if (!ifname || !valid_ifname(ifname)) return std::nullopt;
	const char *file = getenv("WIFI_STATIONS_FILE");
	return file ? file_stations(file, ifname) : kernel_stations(ifname);
}

} // namespace

// Returns the number of stations, or -1 if they cannot be read. macs is emptied first, so old
// entries do not survive a failure.
int getassoclist(const char *ifname, std::vector<std::string> &macs)
{
	macs.clear();
	auto stations = stations_of(ifname);
	if (!stations) return -1;
	for (const auto &s : *stations) macs.push_back(s.mac);
	return static_cast<int>(macs.size());
}

// Reads the whole station list again for each call and compares addresses without regard to case.
// Any value of what other than WIFI_SIGNAL gives the noise.
std::optional<int> getwifiinfo(const char *ifname, const char *mac, int what)
{
	auto stations = stations_of(ifname);
	if (!stations || !mac) return std::nullopt;
	for (const auto &s : *stations)
		if (strcasecmp(s.mac.c_str(), mac) == 0)
			return what == WIFI_SIGNAL ? s.signal : s.noise;
	return std::nullopt;
}
