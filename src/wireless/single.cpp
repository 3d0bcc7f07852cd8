// One radio: its interface, radio parameters, hostapd file and virtual interfaces.
#include "platform/board.h"
#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"

#include <algorithm>
#include <cstring>

namespace
{

std::string key_of(const std::string &name, const char *suffix) { return name + "_" + suffix; }

bool is_station(const std::string &mode)
{
	return one_of(mode, {"sta", "wdssta", "wdssta_mtik", "infra", "mesh", "tdma", "wet"});
}

// A virtual interface of a radio is named "<radio>.<k>": its section and its keys follow that name,
// whatever its place in the list.
constexpr int max_vifs = 15;
// For radio wlan0, "wlan0.3" gives 3, while "wlan0.16" is out of range and "wlan1.3" lacks the
// prefix: both give nullopt.
std::optional<int> vif_number(const std::string &dev, const std::string &vif)
{
	if (!vif.starts_with(dev + ".")) return std::nullopt;
	std::string number = vif.substr(dev.size() + 1);
	auto k = parse_int(number, 1, max_vifs);
	// The number must print back as it was written, so a spelling such as "03" cannot claim the
	// place of 3 while its keys and interface name differ.
	if (!k || std::to_string(*k) != number) return std::nullopt;
	return static_cast<int>(*k);
}

void not_supported(const std::string &ifname, const std::string &mode)
{
	vx_loginfo("wireless", "%s: interface mode %s is not supported yet, left out",
	           ifname.c_str(), mode.c_str());
}

// A debugfs knob of the radio's driver, written directly.
void debugfs(const std::string &phy, const char *knob, int value)
{
	std::string path = "/sys/kernel/debug/ieee80211/" + phy + "/" + knob;
	writeint(path.c_str(), value);
}

// The stored fc counts from one: 3 gives algorithms[2], "lz4". Outside 1 to 4 compression is
// turned off. A refused threshold returns before iw runs and leaves the interface as it was.
void compression(const std::string &ifname)
{
	static constexpr const char *algorithms[] = {"lzo", "lzma", "lz4", "zstd"};
	int fc = nvram_default_geti(key_of(ifname, "fc"), 0);
	if (fc < 1 || fc > 4) {
		eval_va("iw", "dev", ifname, "set", "compr", "off");
		return;
	}
	std::string th_key = key_of(ifname, "fc_th");
	auto threshold = parse_int(nvram_default_get(th_key, "512"), 0, 65535);
	if (!threshold) {
		refused(th_key.c_str(), "compression threshold");
		return;
	}
	eval_va("iw", "dev", ifname, "set", "compr", algorithms[fc - 1],
	        std::to_string(*threshold));
}

// Starts from what the radio offers and takes the stored values only when both keys are set;
// otherwise the full available values are applied and nothing is stored.
void antennas(int i, const std::string &dev)
{
	int tx = mac80211_get_avail_tx_antenna(dev.c_str());
	int rx = mac80211_get_avail_rx_antenna(dev.c_str());
	std::string tx_key = vx_snprintf("wlan%d_txantenna", i);
	std::string rx_key = vx_snprintf("wlan%d_rxantenna", i);
	if (!nvram_empty(tx_key) && !nvram_empty(rx_key)) {
		int want_tx = nvram_geti(tx_key), want_rx = nvram_geti(rx_key);
		// With 3 available and 7 stored, tx stays 3; with 1 stored it becomes 1. One value too
		// high causes both keys to be rewritten with the values in force.
		bool clamped = want_tx > tx || want_rx > rx;
		if (want_tx <= tx) tx = want_tx;
		if (want_rx <= rx) rx = want_rx;
		if (clamped) {
			nvram_seti(tx_key, tx);
			nvram_seti(rx_key, rx);
		}
	}
	mac80211_set_antennas(dev.c_str(), tx, rx);
}

// The SSID as an argument of iw (a mesh id, an ad-hoc cell): nullopt when refused.
std::optional<std::string> iw_ssid(const std::string &ifname)
{
	std::string key = key_of(ifname, "ssid");
	std::string ssid = nvram_safe_get(key);
	if (!ssid.empty() && ssid.size() <= 32 && single_line(ssid)) return ssid;
	refused(key.c_str(), "network name");
	return std::nullopt;
}

bool secured_mesh(const std::string &ifname)
{
	std::string akm = key_of(ifname, "akm");
	return nvhas(akm, "psk") || nvhas(akm, "psk2") || nvhas(akm, "psk3");
}

// A mesh point; without a secured mesh it is joined by iw under its SSID.
void add_mesh_point(const std::string &phy, const std::string &ifname)
{
	if (secured_mesh(ifname)) {
		eval_va("iw", phy, "interface", "add", ifname, "type", "mp");
		return;
	}
	if (auto ssid = iw_ssid(ifname))
		eval_va("iw", phy, "interface", "add", ifname, "type", "mp", "mesh_id", *ssid);
}

// The channel words of a mesh point or ad-hoc cell for iw: frequency, width and the true centre.
std::vector<std::string> channel_words(const std::string &dev)
{
	std::string key = key_of(dev, "channel");
	auto freq = parse_int(nvram_default_get(key, "0"), 0, 8000);
	// A refused value goes on as 0, so that freq holds a number when it is read below.
	if (!freq) {
		refused(key.c_str(), "channel frequency");
		freq = 0;
	}
	int f = static_cast<int>(*freq);
	std::string h = gethtmode(dev.c_str());
	std::vector<std::string> out{std::to_string(f)};
	std::string centre = std::to_string(mesh_centre_freq(dev.c_str(), f));
	// NOHT and the HT modes need no centre: 2437 with HT40+ gives just "2437 HT40+". The wider
	// modes add it after the width, and 80+80MHz is spelled "80+80" and ends with the channel2
	// value, or 0 when that does not parse.
	if (h == "NOHT" || h.starts_with("HT"))
		out.push_back(h);
	else if (h == "80+80MHz")
		out.insert(
		    out.end(),
		    {"80+80", centre,
		     std::to_string(
		         parse_int(nvram_safe_get(key_of(dev, "channel2")), 0, 8000).value_or(0))});
	else
		out.insert(out.end(), {h, centre});
	return out;
}

// The radio's own interface in the mode the configuration asks for; true for an ad-hoc one.
bool create_interface(const std::string &phy, const std::string &dev, const std::string &mode)
{
	std::vector<std::string> add{"iw", phy, "interface", "add", dev, "type"};
	// Each call extends its own copy of the common prefix, so "wdssta" runs iw phy0 interface add
	// wlan0 type managed 4addr on mtikwds off.
	auto with = [&](std::initializer_list<const char *> rest) {
		std::vector<std::string> argv = add;
		argv.insert(argv.end(), rest.begin(), rest.end());
		_evalpid(argv, nullptr, 0, nullptr);
	};
	if (mode == "wdsap_mtik")
		with({"managed", "mtikwds", "on"});
	else if (mode == "wdssta")
		with({"managed", "4addr", "on", "mtikwds", "off"});
	else if (mode == "wdssta_mtik")
		with({"managed", "4addr", "on", "mtikwds", "on"});
	else if (mode == "mesh") {
		add_mesh_point(phy, dev);
		std::vector<std::string> argv{"iw", "dev", dev, "set", "freq"};
		for (auto &w : channel_words(dev)) argv.push_back(w);
		_evalpid(argv, nullptr, 0, nullptr);
	} else if (mode == "infra" || mode == "tdma") {
		with({"ibss"});
		// An ad-hoc cell can be joined only by an interface that is up. With a refused SSID it
		// stays up without joining, and the result is still true.
		eval_va("ifconfig", dev, "up");
		if (auto ssid = iw_ssid(dev)) {
			std::vector<std::string> argv{"iw", "dev", dev, "ibss", "join", *ssid};
			for (auto &w : channel_words(dev)) argv.push_back(w);
			_evalpid(argv, nullptr, 0, nullptr);
		}
		return true;
	} else
		with({"managed"});
	return false;
}

// The station's cloned MAC: the wired clone for a routed station, the wireless one otherwise.
void clone_station_mac(const std::string &dev, const std::string &mode)
{
	if (!nvram_matchi("mac_clone_enable", 1)) return;
	const char *key = mode == "sta" ? "def_hwaddr" : "def_whwaddr";
	std::string mac = nvram_safe_get(key);
	if (mac.empty() || mac == "00:00:00:00:00:00") return;
	if (valid_mac(mac))
		set_hwaddr(dev.c_str(), mac.c_str());
	else
		refused(key, "MAC address");
}

// The four modes listed get a bridge while the bridged key is 1, its default; "sta" and "infra"
// start without one being set here.
void start_station(const std::string &dev, const std::string &mode)
{
	supplicant_start how;
	if (one_of(mode, {"wdssta", "wdssta_mtik", "mesh", "wet"}) &&
	    nvram_default_geti(key_of(dev, "bridged"), 1) == 1)
		how.bridge = getBridge(dev.c_str());
	start_supplicant(dev.c_str(), how);
}

// The order matters: the interface is made first, then its address and daemon file, then the
// virtual interfaces, and last come width, power and daemons. A station's supplicant is started
// here, while hostapd's file is only handed on through files.
void configure_mac80211(int i, const std::string &dev, const std::string &phy, hostapd_files &files)
{
	vx_debug(DEBUG_STEPS, "mac80211: start %s", "configure_single_ath9k");
	fprintf(stderr, "ath9k configure_single: %s wlan%d\n", phy.c_str(), i);
	int activity = i == 0 ? 11 : i == 1 ? 12 : 0;
	if (activity) led_control(activity, 1);
	std::string net_mode = nvram_default_get(key_of(dev, "net_mode"), "mixed");
	std::string mode = nvram_default_get(vx_snprintf("wlan%d_mode", i), "ap");
	bool enabled = net_mode != "disabled";
	// Whether the radio's hostapd file was opened in this run. Virtual access points are appended
	// only when it is true, so a failed opening is not followed by fragments.
	bool written = false;
	bool station = is_station(mode);
	if (enabled) {
		if (activity) led_control(activity, 0);
		int turbo = nvram_match(key_of(dev, "turbo_qam"), "1") ? 1 : 0;
		if (is_mt76(dev.c_str())) debugfs(phy, "mt76/turboqam", turbo);
		debugfs(phy, "turboqam", turbo);
		antennas(i, dev);
		bool adhoc = create_interface(phy, dev, mode);
		std::string mac = read_radio_mac(dev.c_str());
		std::string hw_key = vx_snprintf("wlan%d_hwaddr", i);
		// The first address read is kept: later runs do not overwrite it, and a failed read, which
		// gives an empty string, is not stored.
		if (!mac.empty() && nvram_empty(hw_key)) nvram_set(hw_key, mac);
		long distance = nvram_default_geti(vx_snprintf("wlan%d_distance", i), 2000);
		eval_va("iw", "phy", phy, "set", "distance",
		        distance < 1 ? std::string("auto") : std::to_string(distance));
		eval_va("iw", "dev", dev, "set", "power_save", "off");
		setRTS(dev.c_str());
		if (station) {
			clone_station_mac(dev, mode);
			write_supplicant_config(dev.c_str(), adhoc);
		} else
			written = write_hostapd_config(dev.c_str(), 1, 0);
		// A station radio's first access point opens a hostapd file of its own.
		bool header = station;
		// Numbers already claimed: with "wlan0.2 wlan0.2" in the list the second entry is left
		// out, so one interface is not added or written twice.
		std::vector<int> numbers;
		for (const auto &vif : words(nvram_safe_get(key_of(dev, "vifs")))) {
			std::string vmode = nvram_safe_get(key_of(vif, "mode"));
			if (vmode == "disabled") continue;
			auto k = vif_number(dev, vif);
			if (!k || std::find(numbers.begin(), numbers.end(), *k) != numbers.end()) {
				vx_loginfo("wireless",
				           "%s: virtual interface %s is not %s.<1-%d> or is listed "
				           "twice: left out",
				           key_of(dev, "vifs").c_str(),
				           valid_ifname(vif) ? vif.c_str() : "", dev.c_str(),
				           max_vifs);
				continue;
			}
			numbers.push_back(*k);
			// Mesh has to be tested first: is_station is true for it as well and would send it to
			// not_supported.
			if (vmode == "mesh") {
				add_mesh_point(phy, vif);
				write_supplicant_config(vif.c_str(), 0);
			} else if (is_station(vmode)) {
				not_supported(vif, vmode);
				continue;
			} else if (header) {
				// The radio itself is a station here, so its first access point is created by iw
				// and opens the file. For access points wlan0.1 and wlan0.2 the config calls end
				// in 1, 1 and then 0, 2. Should the write fail, header stays true and the next
				// access point tries again.
				eval_va("iw", phy, "interface", "add", vif, "type", "managed");
				written = write_hostapd_config(dev.c_str(), 1, *k);
				header = !written;
			} else if (written)
				write_hostapd_config(dev.c_str(), 0, *k);
			compression(vif);
			setRTS(vif.c_str());
		}
		compression(dev);
	}
	// A radio switched off by its key has its interfaces and files by now, but gets no width,
	// power or daemon.
	if (nvram_default_geti(key_of(dev, "off"), 0) != 0 || !enabled) return;
	bool mt = is_mt7615(dev.c_str()) || is_mt7915(dev.c_str()) || is_mt7921(dev.c_str());
	int lo = mt ? 5 : 2;
	int bw = nvram_geti(key_of(dev, "channelbw"));
	// Clamped to the range lo to 20: 40 becomes 20, 10 stays, and 0 becomes 5 on the three mt
	// families tested above and 2 on others.
	debugfs(phy, mt ? "mt76/chanbw" : "ath9k/chanbw", bw < lo ? lo : bw > 20 ? 20 : bw);
	// iw counts fixed power in hundredths of a dBm: the default 16 becomes 1600.
	eval_va("iw", "phy", phy, "set", "txpower", "fixed",
	        std::to_string(nvram_default_geti(key_of(dev, "txpwrdbm"), 16) * 100));
	// Only a file this run wrote is handed to hostapd: a stale or missing one would take every
	// radio's access points down.
	if (written) files.push_back(vx_snprintf("/tmp/%s_hostap.conf", dev.c_str()));
	// A repeater's station waits for hostapd (the radio finish starts it); mesh points, ad-hoc
	// members and plain stations start here.
	if (station &&
	    (repeater_position(dev.c_str())
	         ? one_of(mode, {"mesh", "infra"})
	         : one_of(mode, {"sta", "wdssta", "wdssta_mtik", "wet", "infra", "mesh"})))
		start_station(dev, mode);
}

} // namespace

// The result points to a string literal, so callers must not free it. A width without a branch of
// its own stays at HT20.
const char *gethtmode(const char *ifname)
{
	vx_debug(DEBUG_STEPS, "mac80211: start %s", "gethtmode");
	const char *mode = "HT20";
	std::string net_mode = nvram_safe_get(key_of(ifname, "net_mode"));
	bool ht = one_of(net_mode,
	                 {"ng-only", "na-only", "n2-only", "n5-only", "ac-only", "ax-only",
	                  "ax6-only", "ax5-only", "axg-only", "acn-mixed", "xacn-mixed", "mixed"});
	int width = width_code_of(ifname);
	// WEP does not go with 802.11n rates, so it overrides the configured width, as does a net_mode
	// outside the list.
	if (!ht || nvram_match(key_of(ifname, "akm"), "wep"))
		mode = "NOHT";
	else if (width == 8080)
		mode = "80+80MHz";
	else if (width == 160)
		mode = "160MHz";
	else if (width == 80)
		mode = "80MHz";
	else if (width == 40) {
		// The plus puts the second 20 MHz channel above the primary, the minus below; whatever is
		// not "ull" or "upper", the default "luu" included, gives HT40-.
		std::string sb = nvram_default_get(key_of(ifname, "nctrlsb"), "luu");
		mode = sb == "ull" || sb == "upper" ? "HT40+" : "HT40-";
	}
	vx_debug(DEBUG_STEPS, "mac80211: leave %s", "gethtmode");
	return mode;
}

// A threshold is set only when rts is "1" and rtsvalue parses within 0 to 65535; an unusable value
// turns RTS off without a message.
void setRTS(const char *ifname)
{
	vx_debug(DEBUG_STEPS, "mac80211: start %s", "setRTS");
	nvram_default_get(key_of(ifname, "protmode"), "None");
	std::string value_key = key_of(ifname, "rtsvalue");
	auto value = parse_int(nvram_default_get(value_key, "500"), 0, 65535);
	if (nvram_default_get(key_of(ifname, "rts"), "0") == "1" && value)
		eval_va("iwconfig", ifname, "rts", std::to_string(*value));
	else
		eval_va("iwconfig", ifname, "rts", "off");
	vx_debug(DEBUG_STEPS, "mac80211: leave %s", "setRTS");
}

std::string read_radio_mac(const char *ifname)
{
	unsigned char mac[6];
	if (wl_hwaddr(ifname, mac) < 0) return "";
	return vx_snprintf("%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
	                   mac[5]);
}

// Only the mac80211 path adds to files; a legacy radio is left to configure_legacy, which does not
// get the list.
void configure_single(int radio, hostapd_files &files)
{
	std::string dev = vx_snprintf("wlan%d", radio);
	if (radio == 0) led_control(30, 1);
	if (radio == 1) led_control(31, 1);
	if (is_mac80211(dev.c_str()))
		configure_mac80211(radio, dev, vx_snprintf("phy%d", mac80211_get_phy_idx(radio)),
		                   files);
	else
		configure_legacy(radio);
	write_file(vx_snprintf("/tmp/wlan%d_configured", radio).c_str(), "");
}
