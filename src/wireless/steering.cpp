// Band steering: usteerd moves clients between the access points that take part, configured over
// the bus once their hostapd objects are there.
#include "platform/board.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "wireless/wireless.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace
{

// The steering daemon's settings: the key's default and whether the item is a switch.
struct steering_item {
	// Serves twice: the nvram key is usteer_ plus this name, and the same name is the key in the
	// daemon's JSON. Renaming a row therefore loses the stored setting.
	const char *name;
	int def;
	bool flag;
};
constexpr steering_item steering_items[] = {
    {"debug_level", 1, false},
    {"ipv6", 0, true},
    {"local_mode", 0, true},
    {"sta_block_timeout", 30000, false},
    {"local_sta_timeout", 120000, false},
    {"local_sta_update", 1000, false},
    {"max_neighbor_reports", 6, false},
    {"max_retry_band", 6, false},
    {"seen_policy_timeout", 30000, false},
    {"measurement_report_timeout", 120000, false},
    {"load_balancing_threshold", 0, false},
    {"band_steering_threshold", 0, false},
    {"remote_update_interval", 1000, false},
    {"remote_node_timeout", 50, false},
    {"assoc_steering", 0, true},
    {"min_connect_snr", 0, false},
    {"min_snr", 15, false},
    {"min_snr_kick_delay", 5000, false},
    {"steer_reject_timeout", 60000, false},
    {"roam_process_timeout", 5000, false},
    {"roam_scan_snr", 20, false},
    {"roam_scan_tries", 6, false},
    {"roam_scan_timeout", 60000, false},
    {"roam_scan_interval", 15000, false},
    {"roam_trigger_snr", 15, false},
    {"roam_trigger_interval", 180000, false},
    {"roam_kick_delay", 100, false},
    {"signal_diff_threshold", 12, false},
    {"initial_connect_delay", 0, false},
    {"load_kick_enabled", 0, true},
    {"load_kick_threshold", 75, false},
    {"load_kick_delay", 10000, false},
    {"load_kick_min_clients", 10, false},
    {"load_kick_reason_code", 5, false},
    {"band_steering_interval", 120000, false},
    {"band_steering_min_snr", 20, false},
    {"link_measurement_interval", 30000, false},
    {"budget_5ghz", 5, false},
    {"prefer_5ghz", 0, true},
    {"prefer_he", 0, true},
};

// Length of the UTF-8 sequence at s[i] (0: not valid UTF-8); no overlong forms or surrogates.
size_t utf8_length(const std::string &s, size_t i)
{
	auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
	unsigned char c = byte(i);
	if (c < 0x80) return 1;
	// c0 and c1 could only start overlong forms, and bytes from f5 up would pass U+10FFFF, so they
	// give 0, as does a stray continuation byte (80 to bf).
	size_t n = c >= 0xc2 && c <= 0xdf   ? 2
	           : c >= 0xe0 && c <= 0xef ? 3
	           : c >= 0xf0 && c <= 0xf4 ? 4
	                                    : 0;
	// Has to come before the continuation bytes are read: a string cut off after e2 82 ends here.
	if (!n || i + n > s.size()) return 0;
	for (size_t k = 1; k < n; k++)
		if ((byte(i + k) & 0xc0) != 0x80) return 0;
	// The second byte settles what the lead byte leaves open: below a0 after e0 and below 90 after
	// f0 are overlong, a0 and up after ed are surrogates, and 90 and up after f4 lie above
	// U+10FFFF.
	if (c == 0xe0 && byte(i + 1) < 0xa0) return 0;
	if (c == 0xed && byte(i + 1) >= 0xa0) return 0;
	if (c == 0xf0 && byte(i + 1) < 0x90) return 0;
	if (c == 0xf4 && byte(i + 1) >= 0x90) return 0;
	return n;
}

// An SSID as a quoted JSON string; nullopt when it is not valid UTF-8 (JSON has no raw bytes).
std::optional<std::string> json_string(const std::string &s)
{
	std::string out = "\"";
	for (size_t i = 0; i < s.size();) {
		size_t n = utf8_length(s, i);
		if (!n) return std::nullopt;
		unsigned char c = static_cast<unsigned char>(s[i]);
		if (c == '"' || c == '\\')
			out += std::string("\\") + s[i];
		else if (c < 0x20)
			out += vx_snprintf("\\u%04x", c);
		else
			out += s.substr(i, n);
		i += n;
	}
	return out + "\"";
}

bool on(const std::string &ifname, const char *suffix)
{
	return nvram_match(ifname + "_" + suffix, "1");
}

// Waits for the interface's hostapd object, then adds its SSID once.
void take_part(const std::string &ifname, std::vector<std::string> &ssids)
{
	// The wait is capped at 10 seconds and its result is not looked at: the SSID is added after a
	// timeout too.
	eval_va("ubus", "-t", "10", "wait_for", "hostapd." + ifname);
	auto ssid = json_string(nvram_safe_get(ifname + "_ssid"));
	if (!ssid) {
		vx_loginfo("usteer", "%s: the SSID is not UTF-8 text: left out of the steering",
		           ifname.c_str());
		return;
	}
	// Compared in quoted form: two radios sharing one SSID give one entry, though each is waited
	// for.
	if (std::find(ssids.begin(), ssids.end(), *ssid) == ssids.end()) ssids.push_back(*ssid);
}

std::string steering_config(const std::vector<std::string> &ssids)
{
	// The fixed syslog item comes first so that each table item can start with a comma.
	std::string doc = "{\"syslog\": true";
	for (const auto &item : steering_items) {
		long long value = nvram_default_geti(std::string("usteer_") + item.name, item.def);
		// Sent as true only when usteer_ipv6 is nonzero and ipv6_enable is "1" as well.
		if (!strcmp(item.name, "ipv6")) value = value && nvram_match("ipv6_enable", "1");
		doc += vx_snprintf(",\"%s\": ", item.name);
		doc += item.flag ? (value ? "true" : "false") : std::to_string(value);
	}
	doc += ",\"interfaces\": [\"br0\"],\"ssid_list\": [";
	for (size_t i = 0; i < ssids.size(); i++) doc += (i ? "," : "") + ssids[i];
	return doc + "],\"event_log_types\": [\"auth_req_deny\",\"assoc_req_deny\","
	             "\"load_kick_client\",\"signal_kick\"]}";
}

} // namespace

void start_usteer()
{
	// Without hostapd no interface object would appear, and each wait below would run its full
	// time.
	if (pidof("hostapd") < 1) return;
	std::vector<std::string> ssids;
	for (int i = 0; i < getdevicecount(); i++) {
		std::string dev = vx_snprintf("wlan%d", i);
		// Passes over the radio with its virtual interfaces: 80211k and 80211v are needed on the
		// radio as well as on the virtual interface itself.
		if (nvram_match(dev + "_net_mode", "disabled") ||
		    nvram_match(dev + "_mode", "disabled") || !on(dev, "80211k") ||
		    !on(dev, "80211v"))
			continue;
		// The radio's own usteer switch decides only about itself; its virtual interfaces are
		// still looked at.
		if (on(dev, "usteer")) take_part(dev, ssids);
		for (const auto &vif : words(nvram_safe_get(dev + "_vifs")))
			if (valid_ifname(vif) && !nvram_match(vif + "_mode", "disabled") &&
			    on(vif, "80211k") && on(vif, "80211v") && on(vif, "usteer"))
				take_part(vif, ssids);
	}
	if (ssids.empty()) return;
	std::string doc = steering_config(ssids);
	eval_va("usteerd", "-i", "br0", "-s", "-v", "1");
	// The daemon has to be on the bus before set_config can reach it.
	eval_va("ubus", "-t", "10", "wait_for", "usteer");
	eval_va("ubus", "call", "usteer", "set_config", doc);
	if (nvram_match("usteer_debug", "1")) write_file("/tmp/usteer.json", doc);
}
