// The switch VLANs: the front-panel ports' VLAN membership and link settings programmed into
// switch0 with swconfig, the CPU-side VLAN interfaces; and the older driver's /proc/switch.
#include "lan/lan.h"

#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <algorithm>

// Option codes of port<N>vlans; numbers below the first are VLAN indexes.
enum : int {
	CODE_TAGGED = 16000,
	CODE_FIXED = 17000,
	CODE_SLOW = 18000,
	CODE_TEN = 19000,
	CODE_HALF = 20000,
	CODE_DISABLED = 21000,
	CODE_IGMP_SNOOPING = 22000,
	CODE_EEE = 23000,
	CODE_FLOW = 24000,
};

// The later flags count only after the earlier ones: without fixed the port just negotiates, and
// ten and flow matter only once slow is set. Fixed alone gives "duplex full speed 1000 autoneg
// on", because gigabit over copper needs negotiation; fixed, slow and half give "duplex half speed
// 100 autoneg off".
std::string switch_link_text(bool fixed, bool slow, bool ten, bool half, bool flow)
{
	if (!fixed) return "autoneg on";
	std::string text = half ? "duplex half" : "duplex full";
	if (!slow) return text + " speed 1000 autoneg on";
	text += ten ? " speed 10" : " speed 100";
	text += " autoneg off";
	if (flow) text += " rxflow txflow";
	return text;
}

template <typename... Args>
static void swconfig(const Args &...args)
{
	eval_va("swconfig", "dev", "switch0", args...);
}

struct switch_port {
	std::string number; // the switch's port number
	bool cpu = false, wan_cpu = false;
};

// The logical ports: the WAN port, the LAN ports, then the CPU port(s).
static std::vector<switch_port> logical_ports()
{
	// The count includes the WAN port, so 5 stands for the WAN and sw_lan1 to sw_lan4. The checks
	// go downwards and the lowest empty key wins: with sw_lan2 empty the count is 2, whatever the
	// higher keys hold.
	int count = nvram_exists("sw_lan6") ? 7 : 5;
	if (nvram_empty("sw_lan4")) count = 4;
	if (nvram_empty("sw_lan3")) count = 3;
	if (nvram_empty("sw_lan2")) count = 2;
	bool separate = !nvram_empty("sw_lancpuport") && !nvram_empty("sw_wancpuport");
	bool single = !separate && !nvram_empty("sw_cpuport");
	std::vector<switch_port> ports;
	ports.push_back({nvram_safe_get("sw_wan")});
	for (int p = 1; p < count; p++) ports.push_back({nvram_nget("sw_lan%d", p)});
	// A port's place in this vector is the number in its port<N>vlans key, so the order must hold.
	// With count 5 and separate CPU ports, the WAN CPU port is index 5 and the LAN CPU port index
	// 6.
	if (separate) {
		ports.push_back({nvram_safe_get("sw_wancpuport"), true, true});
		ports.push_back({nvram_safe_get("sw_lancpuport"), true, false});
	} else if (single) {
		ports.push_back({nvram_safe_get("sw_cpuport"), true, false});
	}
	return ports;
}

// The CPU-side VLAN interface vlan<id> on the CPU device of that port.
static void cpu_vlan_interface(const switch_port &port, const std::string &id)
{
	// Makes vconfig name the interface vlan5 rather than vlan0005, which the name built from the
	// id below relies on.
	eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD");
	bool wancpu = nvram_exists("sw_wancpuport");
	// With a WAN CPU port the two sides use different devices: wan_default eth0 puts LAN VLANs on
	// eth1, and eth1 puts them on eth0. Without one both use eth0. A valid switchphy then replaces
	// the LAN side only.
	std::string lan_device = wancpu && nvram_match("wan_default", "eth0") ? "eth1" : "eth0";
	std::string phy = nvram_safe_get("switchphy");
	if (!phy.empty()) {
		if (valid_ifname(phy))
			lan_device = phy;
		else
			refused("switchphy", "the switch's CPU device");
	}
	std::string wan_device = wancpu && nvram_match("wan_default", "eth1") ? "eth1" : "eth0";
	eval_va("vconfig", "add", port.wan_cpu ? wan_device : lan_device, id);

	std::string name = "vlan" + id;
	// The WAN's own VLAN interface is only created here; its MAC, address and bridge are left
	// alone.
	if (nvram_match("wan_ifname", name)) return;
	std::string hwaddr = nvram_nget("%s_hwaddr", name.c_str());
	if (valid_mac(hwaddr))
		set_hwaddr(name.c_str(), hwaddr.c_str());
	else if (!hwaddr.empty())
		refused((name + "_hwaddr").c_str(), "a MAC address");
	// Only a stored "0" takes the interface out of the bridge; an unset key means bridged.
	if (!nvram_nmatch("0", "%s_bridged", name.c_str())) {
		eval_va("ifconfig", name, "0.0.0.0", "up");
		br_add_interface(getBridge(name.c_str()).c_str(), name.c_str());
		return;
	}
	std::string ipaddr = nvram_nget("%s_ipaddr", name.c_str());
	std::string netmask = nvram_nget("%s_netmask", name.c_str());
	// An interface without a usable address still comes up, just with none assigned.
	if (ipaddr.empty()) {
		eval_va("ifconfig", name, "0.0.0.0", "up");
	} else if (valid_ipv4(ipaddr) && valid_netmask(netmask)) {
		eval_va("ifconfig", name, ipaddr, "netmask", netmask, "up");
	} else {
		refused((name + "_ipaddr").c_str(), "a VLAN interface address");
		eval_va("ifconfig", name, "0.0.0.0", "up");
	}
}

void start_setup_vlans()
{
	if (nvram_match("dsa", "1") ||
	    (!nvram_exists("sw_cpuport") && !nvram_exists("sw_wancpuport")))
		return;
	// Sent before the vlans check, so the LED choice reaches the switch even when vlans is 0.
	swconfig("set", "leds", nvram_match("switch_leds", "0") ? "0" : "1");
	if (nvram_matchi("vlans", 0)) return;
	// The reset has to come first, as it would discard settings made before it.
	swconfig("set", "reset", "1");
	swconfig("set", "igmp_v3", "1");

	std::vector<switch_port> ports = logical_ports();
	int count = std::clamp(nvram_geti("portvlan_count"), 0, 4094);
	std::vector<std::string> listed = words(nvram_safe_get("portvlanlist"));
	// Maps a VLAN index to its id: with portvlanlist "1 2 10", index 2 gives 10, and index 3, past
	// the list, gives 3. A bad entry gives "", which callers must treat as a VLAN to skip.
	auto vlan_id = [&](int index) -> std::string {
		if (index >= static_cast<int>(listed.size())) return std::to_string(index);
		if (parse_int(listed[index], 0, 4094)) return listed[index];
		refused("portvlanlist", "a VLAN id");
		return "";
	};
	std::vector<std::string> members(count + 2);
	bool some_tagged = false;

	for (size_t p = 0; p < ports.size(); p++) {
		const switch_port &port = ports[p];
		if (!parse_int(port.number, 0, 63)) {
			refused("sw_<port>", "a switch port number");
			continue;
		}
		std::vector<int> numbers;
		for (const auto &word : words(nvram_nget("port%zuvlans", p)))
			if (auto n = parse_int(word, 0, 99999))
				numbers.push_back(static_cast<int>(*n));
		// Looked up before the loop because the code may stand anywhere in the list and applies to
		// every VLAN of the port: "1 2 16000" on port 5 adds "5t" to both.
		bool tagged = std::ranges::find(numbers, int{CODE_TAGGED}) != numbers.end();
		some_tagged |= tagged;
		bool fixed = false, slow = false, ten = false, half = false, flow = false;
		bool disabled = false;
		for (int n : numbers) {
			if (n < CODE_TAGGED) {
				// Keeps the index inside members: with count 3, indexes 0 to 4 pass and 5 is
				// dropped.
				if (n >= count + 2) continue;
				std::string &text = members[n];
				std::string add =
				    (text.empty() ? "" : " ") + port.number + (tagged ? "t" : "");
				// A port that would take the list past 30 characters is left out whole, so no port
				// number is ever cut in half.
				if (text.size() + add.size() <= 30) text += add;
				// Only tagged traffic needs a VLAN interface; untagged frames arrive on the CPU
				// device itself.
				if (tagged && port.cpu) {
					std::string id = vlan_id(n);
					if (!id.empty()) cpu_vlan_interface(port, id);
				}
				continue;
			}
			// Link flags are only collected here, since their text depends on the whole set;
			// snooping and EEE stand alone and are sent at once. Other numbers from 16000 up have
			// no effect at this point.
			switch (n) {
			case CODE_FIXED:
				fixed = true;
				break;
			case CODE_SLOW:
				slow = true;
				break;
			case CODE_TEN:
				ten = true;
				break;
			case CODE_HALF:
				half = true;
				break;
			case CODE_DISABLED:
				disabled = true;
				break;
			case CODE_FLOW:
				flow = true;
				break;
			case CODE_IGMP_SNOOPING:
				swconfig("port", port.number, "set", "igmp_snooping", "1");
				break;
			case CODE_EEE:
				if (!port.cpu)
					swconfig("port", port.number, "set", "enable_eee", "1");
				break;
			}
		}
		// The link to the CPU must stay up as it is, so link and disable codes on a CPU port are
		// ignored.
		if (port.cpu) continue;
		swconfig("port", port.number, "set", "link",
		         switch_link_text(fixed, slow, ten, half, flow));
		swconfig("port", port.number, "set", "disable", disabled ? "1" : "0");
	}

	for (int i = 0; i < count; i++) {
		std::string id = vlan_id(i);
		if (id.empty()) continue;
		const std::string &text = members[i];
		// A VLAN is port based only while none of its members is tagged: "0 1 5" gives 1, "0 1 5t"
		// gives 0.
		swconfig("vlan", id, "set", "port_based",
		         text.find('t') != std::string::npos ? "0" : "1");
		if (text.empty())
			swconfig("vlan", id, "set", "ports", "");
		else if (text[0] != 'W')
			swconfig("vlan", id, "set", "ports", text);
	}
	swconfig("set", "enable_vlan", some_tagged ? "1" : "0");
	// Must stay last: swconfig settings take effect in the switch with apply.
	swconfig("set", "apply");
}

// The port list of the older driver: port numbers, each optionally marked t, u or *.
static bool valid_port_list(std::string_view list)
{
	for (const auto &word : words(list)) {
		// Accepts digits with at most one mark after them, four characters in all: "5", "1t" and
		// "8*" pass, while "t1" (no digit first) and "5tu" (two marks) fail.
		size_t digits = word.find_first_not_of("0123456789");
		if (digits == 0 || word.size() > 4 ||
		    (digits != std::string::npos &&
		     (digits + 1 != word.size() ||
		      std::string_view("tu*").find(word[digits]) == std::string_view::npos)))
			return false;
	}
	return single_line(list);
}

void start_config_vlan()
{
	// Stays eth0 when none of the candidates has an enable file.
	const char *device = "eth0";
	for (const char *candidate : {"eth0", "eth1", "eth2"}) {
		if (f_exists(vx_snprintf("/proc/switch/%s/enable", candidate).c_str())) {
			device = candidate;
			break;
		}
	}
	writestr(vx_snprintf("/proc/switch/%s/reset", device).c_str(), "1");
	writestr(vx_snprintf("/proc/switch/%s/enable_vlan", device).c_str(), "1");
	for (int i = 0; i < 16; i++) {
		std::string key = vx_snprintf("vlan%dports", i), ports = nvram_safe_get(key);
		if (ports.empty()) continue;
		if (valid_port_list(ports))
			writestr(vx_snprintf("/proc/switch/%s/vlan/%d/ports", device, i).c_str(),
			         ports);
		else
			refused(key.c_str(), "the switch's port list");
	}
	eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD");
	// The port lists are already written by now; only the VLAN interfaces depend on this check.
	if (!raw_socket_allowed()) return;
	for (int i = 0; i < 16; i++) {
		// Follows the store from name to device: vlan1hwname "et0" leads to et0macaddr, and the
		// interface with that MAC becomes the parent of VLAN 1. A gap anywhere in the chain skips
		// that VLAN.
		std::string hwname = nvram_nget("vlan%dhwname", i);
		if (hwname.empty() || !valid_ifname(hwname)) continue;
		std::string mac = nvram_nget("%smacaddr", hwname.c_str());
		if (mac.empty()) continue;
		std::string ifname = ether_with_mac(mac);
		if (ifname.empty()) continue;
		// A VLAN interface cannot come up while its parent is down.
		if (!ifisup(ifname.c_str())) ifconfig(ifname.c_str(), IFUP, "0.0.0.0", nullptr);
		eval_va("vconfig", "add", ifname, std::to_string(i));
	}
}
