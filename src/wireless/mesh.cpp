// Mesh points (802.11s) and ad-hoc cells: their network block and the mesh parameters of running
// mesh interfaces.
#include "platform/board.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"

#include <span>
#include <unistd.h>

namespace
{

std::string key_of(const char *ifname, const char *suffix)
{
	return std::string(ifname) + "_" + suffix;
}

// Rates are in units of 100 kbit/s, so "55" is 5.5 Mbit/s. The legacy flag counts only below 4000
// MHz, and densities 0 and 1 give the same list. At 5180 MHz with density 2 the result is "120
// 240"; at 2412 MHz with density 0 and legacy on it is "55 60 110 120 240".
const char *basic_rates(int freq, long density, bool legacy)
{
	// This has to come first: the lines below tell only density 2 from the rest and rely on 0, 1
	// or 2 being left.
	if (density > 2 || density < 0) return "240";
	if (freq >= 4000) return density == 2 ? "120 240" : "60 120 240";
	if (density == 2) return legacy ? "110 120 240" : "120 240";
	return legacy ? "55 60 110 120 240" : "60 90 120 240";
}

// The name serves both as the suffix of the store key and as the word given to iw, so changing it
// changes both. The default is used only when the stored text is empty.
struct mesh_param {
	const char *name;
	int def;
};
// The numeric mesh parameters in the order iw is given them; the text mesh_power_mode stands
// between the two lists.
constexpr mesh_param mesh_params_before[] = {
    {"mesh_fwding", 1},
    {"mesh_retry_timeout", 100},
    {"mesh_confirm_timeout", 100},
    {"mesh_holding_timeout", 100},
    {"mesh_max_peer_links", 3},
    {"mesh_max_retries", 3},
    {"mesh_ttl", 5},
    {"mesh_element_ttl", 3},
    {"mesh_auto_open_plinks", 1},
    {"mesh_hwmp_max_preq_retries", 2},
    {"mesh_path_refresh_time", 1000},
    {"mesh_min_discovery_timeout", 100},
    {"mesh_hwmp_active_path_timeout", 5000},
    {"mesh_hwmp_preq_min_interval", 10},
    {"mesh_hwmp_net_diameter_traversal_time", 50},
    {"mesh_hwmp_rootmode", 0},
    {"mesh_hwmp_rann_interval", 5000},
    {"mesh_gate_announcements", 0},
    {"mesh_sync_offset_max_neighor", 10},
    {"mesh_rssi_threshold", -80},
    {"mesh_hwmp_active_path_to_root_timeout", 6000},
    {"mesh_hwmp_confirmation_interval", 5000},
};
constexpr mesh_param mesh_params_after[] = {
    {"mesh_awake_window", 10},     {"mesh_plink_timeout", 0},   {"mesh_nolearn", 1},
    {"mesh_connected_to_gate", 0}, {"mesh_connected_to_as", 0},
};

void set_number_params(const char *ifname, std::span<const mesh_param> params)
{
	for (const auto &p : params) {
		std::string key = key_of(ifname, p.name);
		std::string text = nvram_safe_get(key);
		// The default skips the parser; only stored text can be refused. The bounds are those of a
		// 32-bit signed int, the same for every parameter.
		auto value = text.empty() ? std::optional<long long>(p.def)
		                          : parse_int(text, -2147483648LL, 2147483647LL);
		if (!value) {
			refused(key.c_str(), "mesh parameter");
			continue;
		}
		eval_va("iw", "dev", ifname, "set", "mesh_param", p.name, std::to_string(*value));
	}
}

} // namespace

// The step counts channel numbers, which are 5 MHz apart. Control channel 5180 with sign 1 and
// step 6 gives 5180 + 30 = 5210, the centre of that 80 MHz block. A step left at 0 returns the
// control frequency itself.
int mesh_centre_freq(const char *ifname, int freq)
{
	int sign = 1, step = 0;
	get_channeloffset(ifname, &sign, &step);
	// The centre of the block that holds the control channel lies on the side the sign says.
	return freq + sign * step * 5;
}

void write_mesh_ibss_network(hostapd_section &s, const char *ifname, bool adhoc, bool mesh)
{
	long beacon = number_of(s, key_of(ifname, "bcn"), "100", 15, 65535).value_or(100);
	// With vifs on a radio that has a beacon limit, a stored 50 becomes 100; without vifs it stays
	// 50.
	if (!nvram_empty(key_of(ifname, "vifs")) && has_beacon_limit(ifname) && beacon < 100)
		beacon = 100;
	put(s, "\tbeacon_int=%ld\n", beacon);
	put(s, "\tdtim_period=%ld\n",
	    number_of(s, key_of(ifname, "dtim"), "2", 1, 255).value_or(2));
	std::string channel_key = key_of(ifname, "channel");
	// Zero means that no channel is stored, and it skips the band check.
	long freq = number_of(s, channel_key, "0", 0, 8000).value_or(0);
	if (freq && !in_radio_band(ifname, static_cast<int>(freq)))
		s.ok = refused(channel_key.c_str(), "channel frequency (MHz) of the radio");
	if (mesh) {
		put(s, "\tmode=5\n\tmesh_fwding=%ld\n",
		    number_of(s, key_of(ifname, "mesh_fwding"), "1", 0, 1).value_or(1));
		// The bounds are wider than the densities basic_rates tells apart: anything outside 0 to 2
		// ends up as 24 Mbit/s alone.
		long density =
		    number_of(s, key_of(ifname, "cell_density"), "0", -100, 100).value_or(0);
		bool legacy = nvram_default_matchi(key_of(ifname, "legacy"), 1, 1);
		put(s, "\tmesh_basic_rates=%s\n",
		    basic_rates(static_cast<int>(freq), density, legacy));
	} else
		put(s, "\tmode=1\n");
	put(s, "\tfixed_freq=1\n\tfrequency=%ld\n", freq);
	std::string bw = nvram_default_get(key_of(ifname, "channelbw"), "20");
	std::string width = "20";
	if (bw != "20" && one_of(bw, {"40", "2040", "80", "80+80", "160"})) {
		int sign = 1;
		// The first two characters are cut because the htmode line puts "HT" in front again:
		// "HT40+" becomes "40+" and is written as htmode=HT40+.
		width = std::string(get_channeloffset(ifname, &sign, nullptr)).substr(2);
		put(s, "\tht40=1\n");
	}
	put(s, "\thtmode=HT%s\n", width.c_str());
	if (one_of(bw, {"80", "80+80", "160"})) put(s, "\tvht=1\n");
	// Used by the 80 MHz and wider cases only. A 160 MHz block with control channel 5180, sign 1
	// and step 14 gives 5250.
	int centre = mesh_centre_freq(ifname, static_cast<int>(freq));
	if (bw == "80")
		put(s, "\tmax_oper_chwidth=1\n\tvht_center_freq1=%d\n", centre);
	else if (bw == "80+80")
		put(s, "\tmax_oper_chwidth=3\n\tvht_center_freq1=%d\n\tvht_center_freq2=%ld\n",
		    centre, number_of(s, key_of(ifname, "channel2"), "0", 0, 8000).value_or(0));
	else if (bw == "160")
		put(s, "\tmax_oper_chwidth=2\n\tvht_center_freq1=%d\n", centre);
	std::string cell_key = key_of(ifname, "cellid");
	std::string cell = nvram_safe_get(cell_key);
	if (adhoc && !cell.empty()) {
		if (valid_mac(cell))
			put(s, "\tbssid=%s\n", cell.c_str());
		else
			s.ok = refused(cell_key.c_str(), "ad-hoc cell id");
	}
}

void set_mesh_params(const char *ifname)
{
	vx_debug(DEBUG_STEPS, "mac80211: start %s", "set_mesh_params");
	// The name becomes part of store keys and iw arguments, so it is checked before either is
	// built.
	if (!valid_ifname(ifname)) {
		refused("the mesh interface", "interface name");
		return;
	}
	set_number_params(ifname, mesh_params_before);
	std::string key = key_of(ifname, "mesh_power_mode");
	std::string mode = nvram_safe_get(key);
	if (mode.empty()) mode = "active";
	if (one_of(mode, {"active", "light", "deep"}))
		eval_va("iw", "dev", ifname, "set", "mesh_param", "mesh_power_mode", mode);
	else
		refused(key.c_str(), "mesh power mode");
	set_number_params(ifname, mesh_params_after);
	vx_debug(DEBUG_STEPS, "mac80211: leave %s", "set_mesh_params");
}

// The arguments are not used and the result is 0 even when parameters were refused. A disabled
// radio is passed over together with its vifs.
int mesh_params_main(int, char **)
{
	vx_debug(DEBUG_STEPS, "mac80211: start %s", "mesh_params_main");
	for (int i = 0; i < getdevicecount(); i++) {
		std::string dev = vx_snprintf("wlan%d", i);
		if (nvram_match(dev + "_net_mode", "disabled") ||
		    nvram_match(dev + "_mode", "disabled"))
			continue;
		// Runs for each radio that is not disabled, mesh or not, so three such radios take about
		// nine seconds.
		sleep(3);
		if (nvram_match(dev + "_mode", "mesh")) set_mesh_params(dev.c_str());
		for (const auto &vif : words(nvram_safe_get(dev + "_vifs")))
			if (nvram_match(vif + "_mode", "mesh")) set_mesh_params(vif.c_str());
	}
	vx_debug(DEBUG_STEPS, "mac80211: leave %s", "mesh_params_main");
	return 0;
}
