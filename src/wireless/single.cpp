// One radio: its interface, radio parameters, hostapd file and virtual interfaces.
#include "platform/board.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"

#include <algorithm>
#include <cstring>

// Steps that land with their subsystems: station, mesh and ad-hoc interfaces (the supplicant files
// and their wpa_supplicant); until then such an interface is logged as not supported and left out.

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
std::optional<int> vif_number(const std::string &dev, const std::string &vif)
{
	if (!vif.starts_with(dev + ".")) return std::nullopt;
	std::string number = vif.substr(dev.size() + 1);
	auto k = parse_int(number, 1, max_vifs);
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

void antennas(int i, const std::string &dev)
{
	int tx = mac80211_get_avail_tx_antenna(dev.c_str());
	int rx = mac80211_get_avail_rx_antenna(dev.c_str());
	std::string tx_key = vx_snprintf("wlan%d_txantenna", i);
	std::string rx_key = vx_snprintf("wlan%d_rxantenna", i);
	if (!nvram_empty(tx_key) && !nvram_empty(rx_key)) {
		int want_tx = nvram_geti(tx_key), want_rx = nvram_geti(rx_key);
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

void configure_mac80211(int i, const std::string &dev, const std::string &phy, hostapd_files &files)
{
	vx_debug(DEBUG_STEPS, "mac80211: start %s", "configure_single_ath9k");
	fprintf(stderr, "ath9k configure_single: %s wlan%d\n", phy.c_str(), i);
	int activity = i == 0 ? 11 : i == 1 ? 12 : 0;
	if (activity) led_control(activity, 1);
	std::string net_mode = nvram_default_get(key_of(dev, "net_mode"), "mixed");
	std::string mode = nvram_default_get(vx_snprintf("wlan%d_mode", i), "ap");
	bool enabled = net_mode != "disabled";
	bool written = false;
	if (enabled && is_station(mode)) {
		not_supported(dev, mode);
		return;
	}
	if (enabled) {
		if (activity) led_control(activity, 0);
		int turbo = nvram_match(key_of(dev, "turbo_qam"), "1") ? 1 : 0;
		if (is_mt76(dev.c_str())) debugfs(phy, "mt76/turboqam", turbo);
		debugfs(phy, "turboqam", turbo);
		antennas(i, dev);
		if (mode == "wdsap_mtik")
			eval_va("iw", phy, "interface", "add", dev, "type", "managed", "mtikwds",
			        "on");
		else
			eval_va("iw", phy, "interface", "add", dev, "type", "managed");
		std::string mac = read_radio_mac(dev.c_str());
		std::string hw_key = vx_snprintf("wlan%d_hwaddr", i);
		if (!mac.empty() && nvram_empty(hw_key)) nvram_set(hw_key, mac);
		long distance = nvram_default_geti(vx_snprintf("wlan%d_distance", i), 2000);
		eval_va("iw", "phy", phy, "set", "distance",
		        distance < 1 ? std::string("auto") : std::to_string(distance));
		eval_va("iw", "dev", dev, "set", "power_save", "off");
		setRTS(dev.c_str());
		written = write_hostapd_config(dev.c_str(), 1, 0);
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
			if (is_station(vmode)) {
				not_supported(vif, vmode);
				continue;
			}
			if (written) write_hostapd_config(dev.c_str(), 0, *k);
			compression(vif);
			setRTS(vif.c_str());
		}
		compression(dev);
	}
	if (nvram_default_geti(key_of(dev, "off"), 0) != 0 || !enabled) return;
	bool mt = is_mt7615(dev.c_str()) || is_mt7915(dev.c_str()) || is_mt7921(dev.c_str());
	int lo = mt ? 5 : 2;
	int bw = nvram_geti(key_of(dev, "channelbw"));
	debugfs(phy, mt ? "mt76/chanbw" : "ath9k/chanbw", bw < lo ? lo : bw > 20 ? 20 : bw);
	eval_va("iw", "phy", phy, "set", "txpower", "fixed",
	        std::to_string(nvram_default_geti(key_of(dev, "txpwrdbm"), 16) * 100));
	// Only a file this run wrote is handed to hostapd: a stale or missing one would take every
	// radio's access points down.
	if (written) files.push_back(vx_snprintf("/tmp/%s_hostap.conf", dev.c_str()));
}

} // namespace

const char *gethtmode(const char *ifname)
{
	vx_debug(DEBUG_STEPS, "mac80211: start %s", "gethtmode");
	const char *mode = "HT20";
	std::string net_mode = nvram_safe_get(key_of(ifname, "net_mode"));
	bool ht = one_of(net_mode,
	                 {"ng-only", "na-only", "n2-only", "n5-only", "ac-only", "ax-only",
	                  "ax6-only", "ax5-only", "axg-only", "acn-mixed", "xacn-mixed", "mixed"});
	int width = width_code_of(ifname);
	if (!ht || nvram_match(key_of(ifname, "akm"), "wep"))
		mode = "NOHT";
	else if (width == 8080)
		mode = "80+80MHz";
	else if (width == 160)
		mode = "160MHz";
	else if (width == 80)
		mode = "80MHz";
	else if (width == 40) {
		std::string sb = nvram_default_get(key_of(ifname, "nctrlsb"), "luu");
		mode = sb == "ull" || sb == "upper" ? "HT40+" : "HT40-";
	}
	vx_debug(DEBUG_STEPS, "mac80211: leave %s", "gethtmode");
	return mode;
}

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
