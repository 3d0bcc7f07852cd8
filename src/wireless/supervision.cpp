// The wireless daemons and the teardown of the radios.
#include "core/core.h"
#include "platform/board.h"
#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"
#include "wan/wan.h"
#include "wireless/wireless.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <unistd.h>

namespace
{

// The pid in a pid file, when that process is the daemon named: a stale file may name any process
// by now.
pid_t daemon_pid(const char *pidfile, std::string_view name)
{
	auto text = read_file(pidfile);
	if (!text) return 0;
	auto pid = parse_int(text->substr(0, text->find('\n')), 1, INT32_MAX);
	if (!pid) return 0;
	auto cmdline = read_file(vx_snprintf("/proc/%lld/cmdline", *pid).c_str());
	if (!cmdline) return 0;
	std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
	std::string base = argv0.substr(argv0.rfind('/') + 1);
	return base.starts_with(name) ? static_cast<pid_t>(*pid) : 0;
}

// Waits up to `tenths` tenths of a second for the process to end.
void wait_gone(pid_t pid, int tenths)
{
	for (int i = 0; i < tenths && (kill(pid, 0) == 0 || errno != ESRCH); i++) usleep(100000);
}

std::string key_of(const std::string &name, const char *suffix) { return name + "_" + suffix; }

// The interfaces of a legacy radio: wlan<i>, the nine virtual interfaces named by the radio and
// those of its list (which may be named otherwise), and the WDS links the driver made.
void deconfigure_legacy(int i, const std::string &dev)
{
	std::vector<std::string> names;
	for (int j = 1; j <= 9; j++) names.push_back(vx_snprintf("%s.%d", dev.c_str(), j));
	for (const auto &vif : words(nvram_safe_get(key_of(dev, "vifs"))))
		if (valid_ifname(vif) && vif != dev &&
		    std::find(names.begin(), names.end(), vif) == names.end())
			names.push_back(vif);
	auto take_out = [](const std::string &name) {
		br_del_interface("br0", name.c_str());
		ifconfig(name.c_str(), 0, nullptr, nullptr);
	};
	for (int j = 0; j <= 9; j++) {
		std::string wds = vx_snprintf("wlan%d.wds%d", i, j);
		if (ifexists(wds.c_str())) take_out(wds);
	}
	if (ifexists(dev.c_str())) take_out(dev);
	for (const auto &name : names)
		if (ifexists(name.c_str())) eval_va("ifconfig", name, "down");
	if (ifexists(dev.c_str())) eval_va("wlanconfig", dev, "destroy");
	for (const auto &name : names)
		if (ifexists(name.c_str())) eval_va("wlanconfig", name, "destroy");
}

} // namespace

void start_hostapd(const hostapd_files &files, const char *ifname)
{
	std::string pidfile = ifname ? vx_snprintf("/var/run/%s_hostapd.pid", ifname)
	                             : std::string("/var/run/global_hostapd.pid");
	if (pid_t old = daemon_pid(pidfile.c_str(), "hostapd")) {
		kill(old, SIGTERM);
		// The new instance must not meet the old one on the interfaces and control sockets.
		wait_gone(old, 50);
	}
	std::vector<std::string> argv{"hostapd", "-B", "-P", pidfile};
	int level = ifname ? nvram_ngeti("%s_wpa_debug", ifname) : nvram_geti("wpa_debug");
	if (level >= 1 && level <= 3) {
		static constexpr const char *verbosity[] = {"-d", "-dd", "-ddd"};
		argv.push_back(verbosity[level - 1]);
		std::string debug = hostapd_debug_file(ifname ? ifname : "global");
		if (!debug.empty()) {
			argv.push_back("-f");
			argv.push_back(debug);
		}
	}
	argv.insert(argv.end(), files.begin(), files.end());
	_log_evalpid(argv, nullptr, 0, nullptr);
}

void deconfigure_single(int radio)
{
	std::string dev = vx_snprintf("wlan%d", radio);
	if (radio == 0) led_control(30, 1), led_control(11, 1);
	if (radio == 1) led_control(31, 1), led_control(12, 1);
	if (is_mac80211(dev.c_str())) {
		vx_debug(DEBUG_STEPS, "mac80211: start %s", "deconfigure_single_ath9k");
		int phy = mac80211_get_phy_idx(radio);
		fprintf(stderr, "ath9k deconfigure_single: phy%d wlan%d\n", phy, radio);
		// The files are named by the radio, not by its phy.
		unlink(vx_snprintf("/tmp/wlan%d_hostap.conf", radio).c_str());
		unlink(vx_snprintf("/tmp/wlan%d_wpa_supplicant.conf", radio).c_str());
		vx_debug(DEBUG_STEPS, "mac80211: start %s", "delete_ath9k_devices");
		std::string dir = vx_snprintf("/sys/class/ieee80211/phy%d/device/net", phy);
		if (DIR *d = opendir(dir.c_str())) {
			while (const dirent *entry = readdir(d)) {
				std::string name = entry->d_name;
				if (name[0] == '.' || !valid_ifname(name)) continue;
				br_del_interface(getBridge(name.c_str()).c_str(), name.c_str());
				eval_va("ifconfig", name, "down");
				eval_va("iw", name, "del");
			}
			closedir(d);
		}
		vx_debug(DEBUG_STEPS, "mac80211: leave %s", "delete_ath9k_devices");
		vx_debug(DEBUG_STEPS, "mac80211: leave %s", "deconfigure_single_ath9k");
	} else
		deconfigure_legacy(radio, dev);
	unlink(vx_snprintf("/tmp/wlan%d_configured", radio).c_str());
}

void deconfigure_wifi()
{
	stop_process("vnx-radauth", "Radius daemon");
	stop_process("hostapd", "hostapd daemon");
	stop_process("wpa_supplicant", "wpa_supplicant daemon");
	for (const auto &name : dir_names("/var/run", "ath")) unlink(("/var/run/" + name).c_str());
	for (int i = 0; i < getdevicecount(); i++) deconfigure_single(i);
	invalidate_channelcache();
}

void start_deconfigurewifi() { deconfigure_wifi(); }

void check_wireless_daemon(const std::string &x, int mode)
{
	// "wet" runs a wpa_supplicant too: its hostapd pid file would never exist.
	bool client = one_of(nvram_safe_get(key_of(x, "mode")),
	                     {"mesh", "sta", "wdssta", "wdssta_mtik", "infra", "wet"});
	const char *daemon = client ? "wpa_supplicant" : "hostapd";
	// A daemon without its file was never started: restarting it would only fail.
	std::string file =
	    vx_snprintf(client ? "/tmp/%s_wpa_supplicant.conf" : "/tmp/%s_hostap.conf", x.c_str());
	if (!f_exists(file.c_str())) return;
	std::string pidfile = vx_snprintf("/var/run/%s_%s.pid", x.c_str(), daemon);
	auto text = read_file(pidfile.c_str());
	if (!text && mode == 0) return;
	long long pid = 0;
	if (text) pid = parse_int(text->substr(0, text->find('\n')), 0, INT32_MAX).value_or(0);
	// Only our daemon is signalled: a stale pid may name any process by now.
	bool alive = daemon_pid(pidfile.c_str(), daemon) > 0;
	bool forced = !text || mode == 1;
	if (!forced && (pid <= 0 || alive)) return;
	if (forced && alive) {
		kill(static_cast<pid_t>(pid), SIGKILL);
		wait_gone(static_cast<pid_t>(pid), 50);
	}
	vx_loginfo(daemon,
	           forced ? "daemon on %s with pid %lld is forced to be restarted...."
	                  : "daemon on %s with pid %lld died, restarting....",
	           x.c_str(), pid);
	if (client) {
		// A station's daemon cannot be revived alone: the radios and the WAN are rebuilt.
		deconfigure_wifi();
		configure_wifi();
		start_wan_boot();
		return;
	}
	start_hostapd({file}, x.c_str());
	if (nvram_match(key_of(x, "mode"), "sta")) return;
	if (nvram_default_geti(key_of(x, "bridged"), 1) == 0) set_address(x);
	for (const auto &v : words(nvram_safe_get(key_of(x, "vifs"))))
		if (valid_ifname(v) && nvram_default_geti(key_of(v, "bridged"), 1) == 0)
			set_address(v);
}

int check_all_wireless_daemons(int mode)
{
	int n = getdevicecount();
	for (int i = 0; i < n; i++) {
		std::string dev = vx_snprintf("wlan%d", i);
		if (nvram_match(key_of(dev, "net_mode"), "disabled") || is_mac80211(dev.c_str()))
			continue;
		check_wireless_daemon(dev, mode);
		for (const auto &vif : words(nvram_safe_get(key_of(dev, "vifs"))))
			if (valid_ifname(vif)) check_wireless_daemon(vif, mode);
	}
	return n;
}

void start_checkhostapd() { check_all_wireless_daemons(0); }
void start_restarthostapd() { check_all_wireless_daemons(1); }
void start_restarthostapd_ifneeded() { check_all_wireless_daemons(2); }
