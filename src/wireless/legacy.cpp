// Radios of the older driver family: a parent device wifi<i>, interfaces made with wlanconfig,
// private ioctls through iwpriv, wireless-extension settings through iwconfig, tuning knobs under
// /proc/sys/dev/wifi<i>/, and per interface its own hostapd (driver "madwifi") or the RADIUS MAC
// authenticator; its stations the wext wpa_supplicant.
#include "platform/board.h"
#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"

#include <algorithm>
#include <climits>
#include <unistd.h>

namespace
{

// One call of a radio tool (or ifconfig) on an interface: the argument vector is built here, once
// for every call.
void tool(const char *program, const std::string &ifname,
          std::initializer_list<std::string_view> words)
{
	// Each word becomes one argument of its own, so a value with spaces in it, such as a network
	// name, reaches the program whole. The outcome of the call is not looked at: a setting that
	// fails does not stop the ones after it.
	std::vector<std::string> argv{program, ifname};
	for (std::string_view word : words) argv.emplace_back(word);
	_evalpid(argv, nullptr, 0, nullptr);
}

std::string key_of(const std::string &name, const char *suffix) { return name + "_" + suffix; }

bool ap_kind(const std::string &mode) { return one_of(mode, {"ap", "wdsap", "wdsap_mtik"}); }
// A mode in neither this list nor ap_kind's, "infra" for one, is treated as ad hoc when the
// interfaces are made. Station modes also go without a channel of their own, since a station
// follows its access point, and get the supplicant instead of hostapd.
bool sta_kind(const std::string &mode)
{
	return one_of(mode, {"sta", "wet", "wdssta", "wdssta_mtik"});
}
bool wds_kind(const std::string &mode)
{
	return one_of(mode, {"wdssta", "wdsap", "wdsap_mtik", "wdssta_mtik"});
}
// Only the access point side of a WDS link is separated: "wdssta" gets "wds 1" through wds_kind
// but "wdssep 0" here.
bool wds_separated(const std::string &mode) { return one_of(mode, {"wdsap", "wdsap_mtik"}); }

// A number of the store for a command or a knob, as decimal text; nullopt (refused) when the
// value is not a number in range.
std::optional<std::string> number(const std::string &key, const char *def, long min, long max)
{
	// The default takes the same path as a stored value, so a default outside min and max would be
	// refused too. Callers get the parsed number printed anew, not the stored text.
	std::string value = nvram_default_get(key, def);
	auto n = parse_int(value, min, max);
	if (!n) {
		refused(key.c_str(), "radio setting");
		return std::nullopt;
	}
	return std::to_string(*n);
}

// "iwpriv <t> <param> <value>" with the value of a numeric key.
void iwpriv_key(const std::string &t, const char *param, const std::string &key, const char *def,
                long min, long max)
{
	// After a refusal no call is made at all, so the driver keeps the value it had; the default is
	// not sent in its place.
	if (auto value = number(key, def, min, max)) tool("iwpriv", t, {param, *value});
}

// A tuning value of the driver: "/proc/sys/dev/<parent>/<knob>".
void knob(const std::string &parent, const char *name, long value)
{
	writevaproc(vx_snprintf("%li", value), "/proc/sys/dev/%s/%s", parent.c_str(), name);
}

void knob_key(const std::string &parent, const char *name, const std::string &key, const char *def)
{
	// The int range bounds the text that number returns, so std::stol cannot throw here.
	if (auto value = number(key, def, INT_MIN, INT_MAX)) knob(parent, name, std::stol(*value));
}

// The largest interface count of the radios configured so far (their virtual interfaces and the
// main one, at least 4): the driver sizes its tables by it.
int vap_count;

// "iwconfig <t> freq <c>M", or the automatic channel for c "0".
void channel(const std::string &t, int radio)
{
	// "2412" becomes "freq 2412M" and "0" becomes "channel 0". A value that is not a number in
	// range is reported and then handled like "0", so a bad setting still leaves the radio on a
	// defined choice.
	std::string key = vx_snprintf("wlan%d_channel", radio);
	std::string c = nvram_default_get(key, "0");
	if (c != "0" && parse_int(c, 1, 99999))
		tool("iwconfig", t, {"freq", c + "M"});
	else {
		if (c != "0") refused(key.c_str(), "radio channel");
		tool("iwconfig", t, {"channel", "0"});
	}
}

// "iwconfig <t> essid -- <ssid>": a network name is at most 32 bytes.
void essid(const std::string &t, const std::string &key, const char *def)
{
	// The limit counts bytes, not characters, so a name in UTF-8 may reach it with fewer than 32
	// letters. The "--" ends the options, which lets a name begin with a dash. A refused name is
	// not replaced by the default; the interface keeps the one it had.
	std::string ssid = nvram_default_get(key, def);
	if (single_line(ssid) && ssid.size() <= 32)
		tool("iwconfig", t, {"essid", "--", ssid});
	else
		refused(key.c_str(), "network name");
}

void wmm(const std::string &t, const std::string &k)
{
	// Polling mode forces wmm on, whatever the interface's own wmm key says.
	if (nvram_match(key_of(k, "pollingmode"), "1"))
		tool("iwpriv", t, {"wmm", "1"});
	else
		iwpriv_key(t, "wmm", key_of(k, "wmm"), "0", 0, 1);
}

// The channel shift of the radio as the driver counts it.
const char *channelshift(const std::string &dev)
{
	// The driver's value is the setting divided by 5 with the sign turned: "10" gives "-2" and
	// "-15" gives "3". A setting that is not in the table counts as no shift.
	static constexpr std::pair<const char *, const char *> shifts[] = {
	    {"5", "-1"}, {"10", "-2"}, {"15", "-3"}, {"-15", "3"}, {"-10", "2"}, {"-5", "1"}};
	std::string s = nvram_default_get(key_of(dev, "chanshift"), "0");
	for (const auto &[setting, value] : shifts)
		if (s == setting) return value;
	return "0";
}

// The keys are read from k and applied to t; the two differ when configure_legacy puts the radio's
// mode on its first virtual interface. A net_mode missing from the table sends no mode command.
void set_legacy_mode(const std::string &k, const std::string &t)
{
	static constexpr std::pair<const char *, const char *> modes[] = {
	    {"mixed", "0"},   {"b-only", "2"},   {"g-only", "3"}, {"ng-only", "7"},
	    {"na-only", "6"}, {"bg-mixed", "3"}, {"a-only", "1"}};
	std::string n = nvram_default_get(key_of(k, "net_mode"), "mixed");
	tool("iwpriv", t, {"xr", "0"});
	for (const auto &[name, value] : modes)
		if (n == name) tool("iwpriv", t, {"mode", value});
	if (n == "g-only") tool("iwpriv", t, {"pureg", "1"});
	// At width 40 a second mode command replaces the one from the table: "g-only" is first sent 3,
	// then 6, and "a-only" 1, then 5. The xr set to 0 above also stays off at this width; at
	// others the key decides.
	if (nvram_default_geti(key_of(k, "channelbw"), 20) == 40) {
		if (n == "g-only") tool("iwpriv", t, {"mode", "6"});
		if (n == "a-only") tool("iwpriv", t, {"mode", "5"});
	} else
		tool("iwpriv", t, {"xr", nvram_matchi(key_of(k, "xr"), 1) ? "1" : "0"});
	tool("iwpriv", t, {"ff", nvram_default_geti(key_of(k, "ff"), 0) == 1 ? "1" : "0"});
}

// A rate key in Mbit/s: its text and value, or nullopt (refused); unset is 0.
std::optional<std::pair<std::string, double>> rate_of(const std::string &key)
{
	// The number is for comparing, the text for the driver, which so gets a rate like "5.5"
	// exactly as it was stored.
	std::string text = nvram_default_get(key, "0");
	auto value = parse_decimal(text, 1000);
	if (!value) {
		refused(key.c_str(), "radio rate");
		return std::nullopt;
	}
	return std::make_pair(text, *value);
}

// A minimum rate the channel width cannot carry.
bool rate_unusable(int width, bool xr, double min)
{
	// Comparing doubles with == works here because each listed rate, 13.5 or 4.5 for instance, has
	// an exact binary form.
	auto among = [min](std::initializer_list<double> rates) {
		return std::find(rates.begin(), rates.end(), min) != rates.end();
	};
	// Width 20 with xr on falls through all the tests, so every minimum is allowed there. At width
	// 10 a minimum of 36 is unusable because it is above 27, while 3 passes.
	if ((width == 20 && !xr) || width == 40) return among({27, 1.5, 2, 3, 4.5, 9, 13.5});
	if (width == 10) return min > 27 || among({1.5, 2, 13.5});
	if (width == 5) return min > 13.5;
	if (width == 2) return min > 6.75;
	return false;
}

void set_legacy_rates(const std::string &k, const std::string &t)
{
	std::string min_key = key_of(k, "minrate");
	auto min = rate_of(min_key), max = rate_of(key_of(k, "maxrate"));
	int width = nvram_default_geti(key_of(k, "channelbw"), 20);
	// An unusable minimum is dropped for this run and also overwritten in the store, so later runs
	// start without one. With channelbw 40 and minrate 9, for example, no minrate command is sent
	// and the key becomes "0". The maximum is not affected.
	if (min && rate_unusable(width, nvram_matchi(key_of(k, "xr"), 1), min->second)) {
		min.reset();
		nvram_set(min_key, "0");
	}
	if (nvram_match(key_of(k, "net_mode"), "b-only"))
		tool("iwconfig", t, {"rate", "11M", "auto"});
	if (max && max->second > 0) tool("iwpriv", t, {"maxrate", max->first});
	if (min && min->second > 0) tool("iwpriv", t, {"minrate", min->first});
}

// Here t is both the key prefix and the interface. The threshold is sent only if the rts key is
// "1" and the value is in range; a refused value therefore ends in "rts off". An unknown protmode
// sends nothing.
void set_legacy_rts(const std::string &t)
{
	std::string protmode = nvram_default_get(key_of(t, "protmode"), "None");
	auto value = number(key_of(t, "rtsvalue"), "500", 0, 65535);
	if (nvram_default_get(key_of(t, "rts"), "0") == "1" && value)
		tool("iwconfig", t, {"rts", *value});
	else
		tool("iwconfig", t, {"rts", "off"});
	static constexpr std::pair<const char *, const char *> protection[] = {
	    {"None", "0"}, {"CTS", "1"}, {"RTS/CTS", "2"}};
	for (const auto &[name, value] : protection)
		if (protmode == name) tool("iwpriv", t, {"protmode", value});
}

// The channels the radio scans: channel numbers or frequencies.
void set_legacy_scanlist(const std::string &t)
{
	// The driver's list is emptied first, since the words below are only added to it. "36 x 44"
	// gives +36 and +44 and reports x. If no word is usable, +ALL is sent, so the radio is not
	// left with nothing to scan.
	tool("iwpriv", t, {"setscanlist", "-ALL"});
	std::string key = key_of(t, "scanlist");
	std::string list = nvram_default_get(key, "default");
	std::vector<std::string> channels;
	if (list != "default")
		for (const auto &word : words(list)) {
			if (parse_int(word, 1, 99999))
				channels.push_back(word);
			else
				refused(key.c_str(), "scan list");
		}
	if (channels.empty()) channels.push_back("ALL");
	for (const auto &word : channels) tool("iwpriv", t, {"setscanlist", "+" + word});
}

// "wlanconfig <name> create wlandev <parent> wlanmode <mode> [nosbeacon]".
void create(const std::string &name, const std::string &parent, const char *mode, bool nosbeacon)
{
	if (nosbeacon)
		tool("wlanconfig", name,
		     {"create", "wlandev", parent, "wlanmode", mode, "nosbeacon"});
	else
		tool("wlanconfig", name, {"create", "wlandev", parent, "wlanmode", mode});
}

// The interfaces of the radio; the first one made is the base the WDS peers are added to.
std::string create_interfaces(const std::string &dev, const std::string &parent,
                              const std::string &m, const std::vector<std::string> &vifs)
{
	// An access point's main interface is made before the virtual ones, any other main interface
	// after them. With a station wlan0 and one virtual interface, the virtual one is thus the
	// base; without virtual interfaces it is wlan0 itself.
	std::string base;
	if (ap_kind(m)) create(dev, parent, "ap", false), base = dev;
	for (const auto &v : vifs) {
		std::string vmode = nvram_default_get(key_of(v, "mode"), "ap");
		if (sta_kind(vmode))
			create(v, parent, "sta", true);
		else if (ap_kind(vmode))
			create(v, parent, "ap", false);
		else
			create(v, parent, "adhoc", true);
		if (base.empty()) base = v;
		// The address is read only after the create call, when the interface has one to read. An
		// empty result leaves the stored hwaddr as it was.
		std::string mac = read_radio_mac(v.c_str());
		if (!mac.empty()) nvram_set(key_of(v, "hwaddr"), mac);
	}
	if (!ap_kind(m)) {
		if (sta_kind(m))
			create(dev, parent, "sta", !vifs.empty());
		else
			create(dev, parent, "adhoc", true);
		if (base.empty()) base = dev;
	}
	return base;
}

// Values come from the radio's keys and go to the parent device's knobs. In polling mode the
// distance key is not consulted. Otherwise a distance below 1 writes 100000 with dynack_count 20,
// a positive one is written as it is with dynack_count 0, and a refused one leaves both knobs
// alone.
void tuning(int i, const std::string &dev, const std::string &parent)
{
	if (nvram_match(key_of(dev, "pollingmode"), "1")) {
		knob(parent, "distance", 100000);
	} else if (auto d = number(vx_snprintf("wlan%d_distance", i), "2000", INT_MIN, INT_MAX)) {
		long distance = std::stol(*d);
		if (distance < 1) {
			knob(parent, "distance", 100000);
			knob(parent, "dynack_count", 20);
		} else {
			knob(parent, "dynack_count", 0);
			knob(parent, "distance", distance);
		}
	}
	knob_key(parent, "csma", key_of(dev, "csma"), "1");
	knob_key(parent, "intmit", key_of(dev, "intmit"), "-1");
	// This does not use knob_key because a negative number, though it parses, is replaced by 4.
	if (auto n = number(key_of(dev, "noise_immunity"), "4", INT_MIN, INT_MAX))
		knob(parent, "noise_immunity", std::stol(*n) < 0 ? 4 : std::stol(*n));
	knob_key(parent, "ofdm_weak_det", key_of(dev, "ofdm_weak_det"), "1");
	if (isEMP(dev.c_str()) && nvram_match(key_of(dev, "cardtype"), "1"))
		knob(parent, "powerfix", 7);
	knob_key(parent, "diversity", key_of(dev, "diversity"), "0");
	knob_key(parent, "rxantenna", key_of(dev, "rxantenna"), "1");
	knob_key(parent, "txantenna", key_of(dev, "txantenna"), "1");
}

// The settings of one enabled virtual interface.
void configure_vif(int i, const std::string &dev, const std::string &v)
{
	// Channel, channel shift and scan list belong to the radio and are read from its keys; name,
	// limits, mode and isolation come from the virtual interface's own.
	std::string vmode = nvram_default_get(key_of(v, "mode"), "ap");
	iwpriv_key(v, "maxassoc", key_of(v, "maxassoc"), "256", 0, 65535);
	tool("iwpriv", v, {"channelshift", channelshift(dev)});
	set_legacy_scanlist(dev);
	set_legacy_rts(v);
	tool("iwpriv", v, {"bgscan", "0"});
	if (!sta_kind(vmode)) channel(v, i);
	essid(v, key_of(v, "ssid"), "vornix_vap");
	iwpriv_key(v, "hide_ssid", key_of(v, "closed"), "0", 0, 1);
	wmm(v, v);
	// The senses are opposite: isolating the clients means switching the driver's bridging between
	// them off. Without isolation nothing is sent.
	if (nvram_default_geti(key_of(v, "ap_isolate"), 0) == 1)
		tool("iwpriv", v, {"ap_bridge", "0"});
	if (wds_kind(vmode)) tool("iwpriv", v, {"wds", "1"});
	tool("iwpriv", v, {"addmtikie", "1"});
	tool("iwpriv", v, {"wdssep", wds_separated(vmode) ? "1" : "0"});
}

void inactivity(const std::string &t)
{
	iwpriv_key(t, "inact_tick", key_of(t, "inact_tick"), "15", 0, INT_MAX);
	iwpriv_key(t, "inact", key_of(t, "inact"), "300", 0, INT_MAX);
}

// An unset "bridged" counts as 1. All modes but "sta" and "wet", so "wdssta" and "infra" too, join
// the bridge or get an address. "wet" is brought up without joining a bridge here, and "sta" is
// touched only when it is not bridged.
void address_main(const std::string &dev, const std::string &m)
{
	bool bridged = nvram_default_geti(key_of(dev, "bridged"), 1) == 1;
	if (m != "sta" && m != "wet") {
		if (bridged) {
			bridge_port(dev);
			tool("ifconfig", dev, {"0.0.0.0", "up"});
		} else
			set_address(dev);
	} else if (m == "wet") {
		tool("ifconfig", dev, {"0.0.0.0", "up"});
		if (nvram_default_geti(key_of(dev, "bridged"), 1) == 0) set_address(dev);
	} else if (nvram_default_geti(key_of(dev, "bridged"), 1) == 0)
		set_address(dev);
}

void daemon_of(const std::string &t, const std::string &mode)
{
	// Every mode that is not a station's takes the second branch, ad hoc included.
	if (sta_kind(mode))
		setup_supplicant(t.c_str(), nullptr);
	else
		setup_legacy_ap(t);
}

// A WDS peer j of the radio, when it is configured whole; a bad name or address is refused.
bool wds_peer(const std::string &dev, int j, std::string &ifname, std::string &hwaddr)
{
	// Both strings are overwritten even when the answer is false, so a caller may use them only
	// after true. An incomplete or disabled peer is skipped silently; only one that is enabled and
	// filled in can be refused.
	ifname = nvram_nget("%s_wds%d_if", dev.c_str(), j);
	hwaddr = nvram_nget("%s_wds%d_hwaddr", dev.c_str(), j);
	if (ifname.empty() || hwaddr.empty() || nvram_ngeti("%s_wds%d_enable", dev.c_str(), j) == 0)
		return false;
	if (valid_ifname(ifname) && valid_mac(hwaddr)) return true;
	refused(vx_snprintf("%s_wds%d_if", dev.c_str(), j).c_str(), "WDS link");
	return false;
}

// The work is done in two passes: all peers are added to the base first, each followed by the
// radio's rates on it, and only then are the peers' own interfaces brought up, from slot 10 down
// to 1.
void wds_peers(const std::string &dev, const std::string &base)
{
	std::string ifname, hwaddr;
	for (int j = 1; j <= 10; j++)
		if (wds_peer(dev, j, ifname, hwaddr)) {
			tool("iwpriv", base, {"wds_add", hwaddr});
			set_legacy_rates(dev, base);
		}
	for (int j = 10; j >= 1; j--)
		if (wds_peer(dev, j, ifname, hwaddr)) tool("ifconfig", ifname, {"0.0.0.0", "up"});
}

// An access point whose security cannot be set up is kept down: up, it would be an open network.
void keep_down(const std::string &t)
{
	// The interface can already be up at this point, because address_main raises a bridged one
	// before the daemons are set up.
	vx_loginfo("wireless", "%s left down: a setting was refused", t.c_str());
	tool("ifconfig", t, {"down"});
}

void radius_authenticator(const std::string &t)
{
	static constexpr const char *options[] = {"-n1", "-n2", "-n3", nullptr};
	std::string type_key = key_of(t, "radmactype");
	std::string type = nvram_safe_get(type_key);
	// An unset type counts as 0 and gives "-n1". Type 3 selects the null entry, so the program
	// then gets no such option.
	auto index = type.empty() ? std::optional<long long>(0) : parse_int(type, 0, 3);
	std::string addr = nvram_safe_get(key_of(t, "radius_ipaddr"));
	std::string port = nvram_safe_get(key_of(t, "radius_port"));
	std::string secret = nvram_safe_get(key_of(t, "radius_key"));
	// The checks stop at the first failure, so one bad setting is reported at a time. The chain
	// relies on refused yielding false; only then is it certain below that index and port hold
	// values.
	bool ok = index || refused(type_key.c_str(), "MAC authentication type");
	ok = ok &&
	     (valid_ipv4(addr) || refused(key_of(t, "radius_ipaddr").c_str(), "RADIUS server"));
	ok = ok && (parse_port(port) || refused(key_of(t, "radius_port").c_str(), "RADIUS port"));
	ok = ok && (!secret.empty() || refused(key_of(t, "radius_key").c_str(), "RADIUS key"));
	if (!ok) return keep_down(t);
	std::vector<std::string> argv{"vnx-radauth"};
	if (options[*index]) argv.push_back(options[*index]);
	argv.insert(argv.end(), {t, addr, std::to_string(*parse_port(port))});
	// The shared secret never reaches the command log.
	std::vector<size_t> secret_at{argv.size()};
	// The secret must stay the first word added here, since secret_at holds the size argv had just
	// before: position 5 with a "-n" option, 4 without.
	argv.insert(argv.end(), {secret, "1", "1", "0"});
	pid_t pid;
	_log_evalpid(argv, nullptr, 0, &pid, nullptr, &secret_at);
}

} // namespace

void set_legacy_macfilter(const std::string &t)
{
	// This goes out before the mode is looked at, so an interface with neither "deny" nor "allow"
	// gets this command and no list.
	tool("iwpriv", t, {"maccmd", "3"});
	std::string mode = nvram_safe_get(key_of(t, "macmode"));
	if (mode != "deny" && mode != "allow") return;
	tool("iwpriv", t, {"maccmd", mode == "deny" ? "2" : "1"});
	// A bad address is reported and skipped, and the rest of the list still takes effect.
	for (const auto &mac : words(nvram_safe_get(key_of(t, "maclist")))) {
		if (valid_mac(mac))
			tool("iwpriv", t, {"addmac", mac});
		else
			refused(key_of(t, "maclist").c_str(), "MAC filter");
	}
}

// The akm words choose one of four ways: a WEP configuration, a WPA one, the RADIUS MAC
// authenticator, or no key at all. WEP wins if words of both kinds are present. The first two
// write a file and start hostapd on it; "8021X" returns before anything is done.
void setup_legacy_ap(const std::string &t)
{
	const char *bss = t.c_str();
	if (nvram_match(key_of(t, "akm"), "8021X")) return;
	load_crypto_modules(bss);
	std::string path = vx_snprintf("/tmp/%s_hostap.conf", bss);
	hostapd_section s;
	put(s, "interface=%s\n", bss);
	bool wep = nvhas(key_of(t, "akm"), "wep");
	bool wpa = false;
	for (const char *word : {"psk", "psk2", "psk2-sha256", "psk3", "wpa", "wpa2", "wpa2-sha256",
	                         "wpa2-sha384", "wpa3", "wpa3-192", "wpa3-128"})
		wpa |= nvhas(key_of(t, "akm"), word);
	if (wep) {
		security_led_on(bss);
		if (nvram_match(key_of(t, "bridged"), "1"))
			put(s, "bridge=%s\n", getBridge(bss).c_str());
		put(s, "driver=madwifi\nlogger_syslog=-1\nlogger_syslog_level=2\nlogger_stdout=-1\n"
		       "logger_stdout_level=2\ndebug=0\n");
		wep_key_lines(s, bss);
	} else if (wpa) {
		put(s, "driver=madwifi\n");
		s.ok = write_hostapd_security(s.text, bss, 1);
		put(s, "\n");
		// The owner's own lines: free text by design, as they are.
		std::string own = nvram_safe_get(key_of(t, "config"));
		if (!own.empty()) put(s, "%s\n", own.c_str());
	} else {
		// No hostapd runs in these cases, so a configuration left from an earlier run, with its
		// keys, is removed.
		unlink(path.c_str());
		if (nvhas(key_of(t, "akm"), "radius"))
			radius_authenticator(t);
		else
			tool("iwconfig", t, {"key", "off"});
		return;
	}
	// 0600: the file holds the access point's keys.
	if (!s.ok || write_file(path.c_str(), s.text, 0600) != 0) {
		// A failed write may leave part of a file and a refused setting an older one; neither may
		// remain for an interface that is kept down.
		unlink(path.c_str());
		return keep_down(t);
	}
	start_hostapd({path}, bss);
}

void configure_legacy(int i)
{
	// Radios must be configured in ascending order from 0, since only radio 0 starts the count
	// afresh. The reset stands before the check for a disabled radio, so it happens even if radio
	// 0 is off.
	if (i == 0) vap_count = 0;
	std::string dev = vx_snprintf("wlan%d", i);
	std::string parent = vx_snprintf("wifi%d", i);
	if (nvram_match(key_of(dev, "net_mode"), "disabled")) return;
	// Everything below works on this filtered list, so a refused name is never passed to a tool or
	// used to build a key.
	std::vector<std::string> vifs;
	for (const auto &v : words(nvram_safe_get(key_of(dev, "vifs")))) {
		if (valid_ifname(v))
			vifs.push_back(v);
		else
			refused(key_of(dev, "vifs").c_str(), "virtual interface");
	}
	std::string m = nvram_default_get(vx_snprintf("wlan%d_mode", i), "ap");

	knob_key(parent, "pollingmode", key_of(dev, "pollingmode"), "0");
	// One is added for the main interface. Two virtual interfaces on radio 0 give 3, raised to 4;
	// six on radio 1 give 7; a third radio with one keeps 7. The knob has to be written before the
	// interfaces are made.
	vap_count = std::max(vap_count, std::max(static_cast<int>(vifs.size()) + 1, 4));
	knob(parent, "maxvaps", vap_count);
	std::string base = create_interfaces(dev, parent, m, vifs);
	// The first virtual interface is given the radio's mode, from the keys of dev, and not one of
	// its own.
	auto modes = [&] {
		if (!vifs.empty()) set_legacy_mode(dev, vifs.front());
		set_legacy_mode(dev, dev);
	};
	modes();
	iwpriv_key(dev, "bintval", key_of(dev, "bcn"), "100", 1, 65535);
	iwpriv_key(dev, "dtim_period", key_of(dev, "dtim"), "2", 1, 255);
	wmm(dev, dev);
	iwpriv_key(dev, "doth", key_of(dev, "doth"), "0", 0, 1);
	set_legacy_scanlist(dev);
	modes();
	set_legacy_rts(dev);
	std::string mac = read_radio_mac(dev.c_str());
	if (!mac.empty()) nvram_set(vx_snprintf("wlan%d_hwaddr", i), mac);
	tuning(i, dev, parent);
	iwpriv_key(dev, "maxassoc", key_of(dev, "maxassoc"), "256", 0, 65535);
	tool("iwpriv", dev, {"channelshift", channelshift(dev)});
	if (wds_kind(m)) tool("iwpriv", dev, {"wds", "1"});
	tool("iwpriv", dev, {"wdssep", wds_separated(m) ? "1" : "0"});
	for (const auto &v : vifs)
		if (!nvram_match(key_of(v, "net_mode"), "disabled")) configure_vif(i, dev, v);
	tool("iwpriv", dev, {"addmtikie", "1"});
	if (nvram_default_geti(key_of(dev, "ap_isolate"), 0) == 1)
		tool("iwpriv", dev, {"ap_bridge", "0"});
	std::string cell_key = vx_snprintf("wlan%d_cellid", i);
	std::string cell = nvram_safe_get(cell_key);
	// "infra" is the mode made as an ad hoc interface, and a cell id fixes the address of its
	// cell. Other modes ignore the key.
	if (m == "infra" && !cell.empty()) {
		if (valid_mac(cell))
			tool("iwconfig", dev, {"ap", cell});
		else
			refused(cell_key.c_str(), "cell id");
	}
	essid(dev, vx_snprintf("wlan%d_ssid", i), "vornix");
	iwpriv_key(dev, "hide_ssid", vx_snprintf("wlan%d_closed", i), "0", 0, 1);
	tool("iwpriv", dev, {"bgscan", "0"});
	tool("iwpriv", dev,
	     {"shpreamble", nvram_default_geti(key_of(dev, "preamble"), 1) == 1 ? "1" : "0"});
	if (sta_kind(m) || m == "infra") essid(dev, vx_snprintf("wlan%d_ssid", i), "vornix");
	if (auto power = number(vx_snprintf("wlan%d_txpwrdbm", i), "16", -100, 100))
		tool("iwconfig", dev, {"txpower", *power + "dBm"});
	set_legacy_rates(dev, dev);
	set_legacy_mode(dev, dev);
	set_legacy_macfilter(dev);
	for (const auto &v : vifs) set_legacy_macfilter(v);
	if (!sta_kind(m)) channel(dev, i);
	inactivity(dev);
	address_main(dev, m);
	for (const auto &v : vifs) {
		inactivity(v);
		// Only plain "sta" is left out; a virtual interface in "wet" or a WDS station mode is
		// still bridged or given an address.
		if (nvram_default_get(key_of(v, "mode"), "ap") == "sta") continue;
		if (nvram_default_geti(key_of(v, "bridged"), 1) == 1)
			bridge_port(v);
		else
			set_address(v);
	}
	// Daemons come after the addresses for two reasons: a WEP configuration names the bridge of
	// its interface, and address_main, run later, would raise a bridged access point that
	// keep_down had just taken down.
	daemon_of(dev, m);
	for (const auto &v : vifs) daemon_of(v, nvram_default_get(key_of(v, "mode"), "ap"));
	wds_peers(dev, base);
	if (m == "infra") {
		tool("ifconfig", dev, {"0.0.0.0", "down"});
		sleep(1);
		tool("ifconfig", dev, {"0.0.0.0", "up"});
	}
}
