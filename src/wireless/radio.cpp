// Every radio from a clean state to running access points, and the vifs service.
#include "lan/lan.h"
#include "platform/board.h"
#include "platform/net.h"
#include "platform/route.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"

#include <csignal>
#include <unistd.h>

namespace
{

// Brings all radios down and up again in a fixed order, with the store as input and the kernel's
// interfaces as the state passed from step to step. configure_wifi collects the hostapd files of
// the radios, starts one hostapd for them, and only then lets finish_radio start supplicants, join
// bridges and create WDS interfaces. The br1 bridge and the addresses of the WDS links come after
// that, since they need those interfaces to exist. start_vifs and stop_vifs work on the virtual
// interfaces alone, and start_vifs shares attach with the full bring-up.
std::string key_of(const std::string &name, const char *suffix) { return name + "_" + suffix; }

} // namespace

// "ifconfig X A netmask N up" with X's own address; a bad address is refused.
void set_address(const std::string &ifname)
{
	std::string addr = nvram_safe_get(key_of(ifname, "ipaddr"));
	std::string mask = nvram_safe_get(key_of(ifname, "netmask"));
	// Both values are checked before the first ifconfig, so a refusal leaves the interface as it
	// was, neither addressed nor brought up.
	if (!valid_ipv4(addr)) {
		refused(key_of(ifname, "ipaddr").c_str(), "interface address");
		return;
	}
	if (!valid_netmask(mask)) {
		refused(key_of(ifname, "netmask").c_str(), "interface netmask");
		return;
	}
	eval_va("ifconfig", ifname, "mtu", getMTU(ifname.c_str()));
	eval_va("ifconfig", ifname, "txqueuelen", getTXQ(ifname.c_str()));
	eval_va("ifconfig", ifname, addr, "netmask", mask, "up");
}

// The port gives up its own IPv4 address, since the bridge is what carries one, and is brought up
// before it joins the bridge that getBridge names for it.
void bridge_port(const std::string &ifname)
{
	eval_va("ifconfig", ifname, "0.0.0.0", "up");
	br_add_interface(getBridge(ifname.c_str()).c_str(), ifname.c_str());
}

namespace
{

// An unset "bridged" key counts as 1. With any other value the interface needs a valid address and
// netmask of its own, or set_address leaves it alone.
void attach(const std::string &ifname)
{
	if (nvram_default_geti(key_of(ifname, "bridged"), 1) == 1)
		bridge_port(ifname);
	else
		set_address(ifname);
}

// Asks for PA first and for the wanted country two seconds later. configure_wifi calls this twice
// when a mac80211 radio is present, which adds about four seconds to the bring-up.
void regulatory(const std::string &country)
{
	eval_va("iw", "reg", "set", "PA");
	sleep(2);
	eval_va("iw", "reg", "set", country);
}

// iw takes a fixed power in mBm, hundredths of a dBm: a stored 20 gives "2000", and an unset key
// gives "1600".
std::string mbm(const std::string &key)
{
	return std::to_string(nvram_default_geti(key, 16) * 100);
}

// Deleting br1 drops the ports it had, so this must run before wds_links adds the links to it.
void second_bridge(int i)
{
	ifconfig("br1", 0, nullptr, nullptr);
	br_del_bridge("br1");
	br_add_bridge("br1");
	br_set_stp_state("br1", getBridgeSTP("br1"));
	br_set_bridge_max_age("br1", getBridgeMaxAge("br1"));
	br_set_bridge_forward_delay("br1", getBridgeForwardDelay("br1"));
	std::string addr = nvram_nget("wlan%d_br1_ipaddr", i);
	std::string mask = nvram_nget("wlan%d_br1_netmask", i);
	// The default address that configure_wifi stores. The bridge then exists without an address,
	// and this function does not bring it up.
	if (addr == "0.0.0.0") return;
	if (!valid_ipv4(addr) || !valid_netmask(mask)) {
		refused(vx_snprintf("wlan%d_br1_ipaddr", i).c_str(), "bridge address");
		return;
	}
	ifconfig("br1", IFUP, addr.c_str(), mask.c_str());
	br_set_stp_state("br1", getBridgeSTP("br1"));
}

// A station with an access point on the same radio attaches to that access point's control socket
// in the global hostapd, which runs by now.
void repeater_station(const std::string &dev, const std::string &mode)
{
	// Mesh points and ad-hoc members started with the radio; a TDMA member has no supplicant.
	if (!one_of(mode, {"sta", "wdssta", "wdssta_mtik", "wet"})) return;
	// Zero means that the radio has no access point to follow, and no supplicant is started here.
	// Otherwise the position names the socket: wlan0 with position 2 gives
	// /var/run/hostapd/wlan0.2.
	int p = repeater_position(dev.c_str());
	if (!p) return;
	supplicant_start how;
	how.control = vx_snprintf("/var/run/hostapd/%s.%d", dev.c_str(), p);
	// A plain "sta" is left out: an ordinary station link cannot carry the frames of other hosts
	// behind a bridge.
	if (one_of(mode, {"wdssta", "wdssta_mtik", "wet"}) &&
	    nvram_default_geti(key_of(dev, "bridged"), 1) == 1)
		how.bridge = getBridge(dev.c_str());
	start_supplicant(dev.c_str(), how);
}

void finish_radio(int i)
{
	std::string dev = vx_snprintf("wlan%d", i);
	// The phy number is looked up because it need not be the same as the number in the wlan name.
	std::string phy = vx_snprintf("phy%d", mac80211_get_phy_idx(i));
	if (nvram_default_geti(key_of(dev, "off"), 0) != 0 ||
	    nvram_match(key_of(dev, "net_mode"), "disabled"))
		return;
	std::string mode = nvram_safe_get(key_of(dev, "mode"));
	repeater_station(dev, mode);
	// A radio in "sta" mode is neither bridged nor addressed here; its vifs below still are.
	if (mode != "sta" && nvram_default_geti(key_of(dev, "bridged"), 1) == 1) {
		bridge_port(dev);
		eval_va("ifconfig", dev, "0.0.0.0", "up");
	} else if (mode != "sta")
		set_address(dev);
	for (const auto &vif : words(nvram_safe_get(key_of(dev, "vifs")))) {
		if (!valid_ifname(vif)) continue;
		std::string vmode = nvram_safe_get(key_of(vif, "mode"));
		// These vifs are clients with a supplicant of their own. It is told the bridge before
		// attach makes the interface a port of it.
		if (vmode == "mesh" || vmode == "infra") {
			// A pid file, as every client interface has, for the supervision.
			supplicant_start how;
			if (nvram_default_geti(key_of(vif, "bridged"), 1) == 1)
				how.bridge = getBridge(vif.c_str());
			start_supplicant(vif.c_str(), how);
		}
		if (vmode == "wdsap_mtik") eval_va("iw", "dev", vif, "set", "mtikwds", "on");
		if (vmode != "sta" && vmode != "disabled") attach(vif);
	}
	// An unset mode counts as an access point, so its WDS links are created too.
	if (one_of(mode, {"ap", "wdsap", "wdsap_mtik", "apup", ""}))
		for (int j = 1; j <= 10; j++) {
			std::string wds = nvram_nget("%s_wds%d_if", dev.c_str(), j);
			std::string peer = nvram_nget("%s_wds%d_hwaddr", dev.c_str(), j);
			// Unnamed, disabled or peerless entries are normal and are skipped without a message;
			// only a malformed name or peer is reported.
			if (wds.empty() || nvram_ngeti("%s_wds%d_enable", dev.c_str(), j) == 0 ||
			    peer.empty())
				continue;
			if (!valid_ifname(wds) || !valid_mac(peer)) {
				refused(vx_snprintf("%s_wds%d_if", dev.c_str(), j).c_str(),
				        "WDS link");
				continue;
			}
			// The peer is set while the new interface is still down, and the last call brings it
			// up. wds_links later finds the interface under this name.
			eval_va("iw", phy, "interface", "add", wds, "type", "wds");
			eval_va("iw", "dev", wds, "set", "peer", peer);
			eval_va("ifconfig", wds, "0.0.0.0", "up");
		}
	eval_va("iw", "dev", dev, "set", "txpower", "fixed", mbm(key_of(dev, "txpwrdbm")));
	std::string debug = "/sys/kernel/debug/ieee80211/" + phy;
	if (is_ath9k(dev.c_str()))
		writeint((debug + "/ath9k/ani").c_str(),
		         nvram_default_geti(key_of(dev, "intmit"), 1) ? 1 : 0);
	// Only a value of exactly 1 turns this on, unlike the setting above: an "atf" of 2 writes 0,
	// while an "intmit" of 2 writes 1.
	if (has_airtime_fairness(dev.c_str()))
		writeint((debug + "/airtime_flags").c_str(),
		         nvram_default_geti(key_of(dev, "atf"), 1) == 1 ? 3 : 0);
}

// The enable key picks where a link goes: 1 gives it an address of its own, 2 makes it a port of
// br1, and 3 a port of the bridge getBridge names.
void wds_links(int i)
{
	for (int j = 1; j <= 10; j++) {
		std::string prefix = vx_snprintf("wlan%d_wds%d", i, j);
		if (!nvram_exists(prefix + "_enable")) nvram_set(prefix + "_enable", "0");
		std::string wds = nvram_safe_get(prefix + "_if");
		if (wds.empty()) continue;
		if (!valid_ifname(wds)) {
			refused((prefix + "_if").c_str(), "WDS link");
			continue;
		}
		// Every named link goes down first, so a disabled or refused one stays down.
		ifconfig(wds.c_str(), 0, nullptr, nullptr);
		int enable = nvram_geti(prefix + "_enable");
		if (enable == 1) {
			std::string addr = nvram_safe_get(prefix + "_ipaddr");
			std::string mask = nvram_safe_get(prefix + "_netmask");
			if (!valid_ipv4(addr) || !valid_netmask(mask)) {
				refused((prefix + "_ipaddr").c_str(), "WDS link address");
				continue;
			}
			eval_va("ifconfig", wds, addr, "broadcast",
			        get_broadcast(addr.c_str(), mask.c_str()), "netmask", mask, "up");
		} else if (enable == 2 && nvram_ngeti("wlan%d_br1_enable", i) == 1) {
			// br1 is built only for an enabled br1 key, which is why that key is tested along with
			// the mode.
			eval_va("ifconfig", wds, "up");
			br_add_interface("br1", wds.c_str());
		} else if (enable == 3) {
			ifconfig(wds.c_str(), IFUP, nullptr, nullptr);
			br_add_interface(getBridge(wds.c_str()).c_str(), wds.c_str());
		}
	}
}

} // namespace

void configure_wifi()
{
	invalidate_channelcache();
	deconfigure_wifi();
	int n = getdevicecount();
	mac80211autochannel_cleanup();
	bool mac80211 = false;
	// One mac80211 radio is enough to run the regulatory steps, so the search stops at the first.
	for (int i = 0; i < n && !mac80211; i++)
		mac80211 = is_mac80211(vx_snprintf("wlan%d", i).c_str());
	// The country of wlan0 serves for all radios, and a name without an ISO code falls back to DE.
	std::string country =
	    getIsoName(nvram_default_get("wlan0_regdomain", "UNITED_STATES")).value_or("DE");
	if (mac80211) regulatory(country);
	for (int i = 0; i < n; i++) adjust_regulatory(i);
	hostapd_files files;
	// Radios are configured from the highest number down, so their files are collected in that
	// order.
	for (int i = n - 1; i >= 0; i--) {
		unlink(vx_snprintf("/tmp/wlan%d_configured", i).c_str());
		configure_single(i, files);
	}
	// One hostapd serves all the files, so it can start only when the loop has gone through every
	// radio. With no file collected it is not started.
	if (!files.empty()) start_hostapd(files, nullptr);
	if (mac80211) regulatory(country);
	for (int i = 0; i < n; i++) adjust_regulatory(i);
	for (int i = 0; i < n; i++)
		eval_va("iw", "phy", vx_snprintf("phy%d", i), "set", "txpower", "fixed",
		        mbm(vx_snprintf("wlan%d_txpwrdbm", i)));
	// A legacy radio's interfaces were addressed by its own bring-up (which keeps down an
	// access point whose security was refused); iw does not drive them.
	for (int i = 0; i < n; i++)
		if (is_mac80211(vx_snprintf("wlan%d", i).c_str())) finish_radio(i);
	invalidate_channelcache();
	killall("roaming_daemon", SIGKILL);
	// Counted again here; the loops below use the new number.
	n = getdevicecount();
	for (int i = 0; i < n; i++) {
		// Missing keys get their defaults before the enable key is read and before second_bridge
		// reads the address. Existing keys are kept.
		static constexpr std::pair<const char *, const char *> br1_keys[] = {
		    {"enable", "0"}, {"ipaddr", "0.0.0.0"}, {"netmask", "255.255.255.0"}};
		for (const auto &[suffix, def] : br1_keys) {
			std::string key = vx_snprintf("wlan%d_br1_%s", i, suffix);
			if (!nvram_exists(key)) nvram_set(key, def);
		}
		if (nvram_ngeti("wlan%d_br1_enable", i) == 1) second_bridge(i);
	}
	// A loop of its own, so that all br1 work is over before the first link joins.
	for (int i = 0; i < n; i++) wds_links(i);
	std::string lan = nvram_safe_get("lan_ifname");
	if (valid_ifname(lan))
		set_lan_hwaddr(lan.c_str());
	else if (!lan.empty())
		refused("lan_ifname", "interface name");
	eval_va("startservice", "resetleds", "-f");
	sync_multicast_to_unicast();
}

void start_configurewifi() { configure_wifi(); }

void start_vifs()
{
	for (int i = 0; i < getdevicecount(); i++) {
		// The MAC filter of a mac80211 access point is in its hostapd file.
		bool legacy = !is_mac80211(vx_snprintf("wlan%d", i).c_str());
		for (const auto &vif : words(nvram_nget("wlan%d_vifs", i))) {
			if (!valid_ifname(vif)) continue;
			// Comes before the mode test, so the filter of a legacy radio is set for "sta" vifs as
			// well.
			if (legacy) set_legacy_macfilter(vif);
			if (nvram_default_get(key_of(vif, "mode"), "ap") == "sta") continue;
			attach(vif);
		}
	}
}

// Only takes the interfaces down. Bridge membership is left as it is, and start_vifs brings the
// non-station vifs up again.
void stop_vifs()
{
	for (int i = 0; i < getdevicecount(); i++)
		for (const auto &vif : words(nvram_nget("wlan%d_vifs", i)))
			if (valid_ifname(vif)) eval_va("ifconfig", vif, "down");
}
