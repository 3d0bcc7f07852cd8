// LAN bring-up: which interfaces form br0 and which one is the WAN, the bridge itself, the LAN
// address and MAC, the default route the LAN side may carry, loopback and the hosts file.
#include "lan/lan.h"

#include "platform/addresses.h"
#include "platform/board.h"
#include "platform/net.h"
#include "platform/route.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"

#include <climits>
#include <sys/socket.h>

// The flags of a radio port: up, broadcast, running, all-multicast, multicast.
enum : int { IFUP_ALLMULTI = 4675 };

// Boards whose LAN and WAN share eth2; every other board has the switch VLANs.
static bool eth2_board(int brand) { return brand == 26907 || brand == 32784 || brand == 46362; }

// The WAN interface of the chosen layout ("" when there is none).
// A radio that works as a station or client bridge carries the WAN in place of a port.
static std::string choose_wan(const char *board_wan)
{
	// With "" no member equals the WAN in start_lan, so each port that exists goes to the LAN
	// side, vlan2 or eth2 included.
	if (!getSTA().empty() || !getWET().empty() || nvram_match("wan_proto", "disabled"))
		return "";
	std::string wan = nvram_safe_get("wan_ifname2");
	if (wan.empty()) return board_wan;
	if (valid_ifname(wan)) return wan;
	refused("wan_ifname2", "the WAN interface");
	return board_wan;
}

static void radio_port(const char *ifname)
{
	std::string mode = nvram_safe_get("wl0_mode");
	led_control(6, 1);
	if (mode == "wet" || mode == "apstawet") {
		ifconfig(ifname, IFUP_ALLMULTI, nullptr, nullptr);
		br_add_interface(getBridge(ifname).c_str(), ifname);
		led_control(6, 0);
	} else if (mode == "ap") {
		configure_lan_port(ifname);
	} else if (mode == "apsta" || mode == "sta") {
		ifconfig(ifname, IFUP_ALLMULTI, nullptr, nullptr);
	} else if (mode == "infra") {
		eval_va("wl", "-i", ifname, "infra", "0");
		ifconfig(ifname, IFUP_ALLMULTI, nullptr, nullptr);
		std::string ssid = nvram_safe_get("wl0_ssid");
		if (single_line(ssid) && ssid.size() <= 32)
			eval_va("wl", "-i", ifname, "ssid", ssid);
		else
			refused("wl0_ssid", "the radio's network name");
		configure_lan_port(ifname);
	}
}

// An address of the store for an interface, or nullptr (refused) when it is none.
static const char *checked(const std::string &value, const char *key, bool mask)
{
	// An unset key is normal and is not logged. The pointer returned points into value, so the
	// caller's string must outlive its use; configure_lan_port keeps both strings in locals for
	// that.
	if (value.empty()) return nullptr;
	if (mask ? valid_netmask(value) : valid_ipv4(value)) return value.c_str();
	refused(key, "an interface address");
	return nullptr;
}

void configure_lan_port(const char *ifname)
{
	// A bridged port is finished here: the MTU, queue length, MAC and address below are set only
	// for a port that stays out of the bridge.
	if (nvram_default_nmatchi(1, 1, "%s_bridged", ifname)) {
		br_add_interface(getBridge(ifname).c_str(), ifname);
		return;
	}
	if (std::string_view(ifname).starts_with("wl")) ifconfig(ifname, IFUP, "0.0.0.0", nullptr);
	std::string mtu = getMTU(ifname), txq = getTXQ(ifname);
	if (!mtu.empty()) eval_va("ifconfig", ifname, "mtu", mtu);
	if (!txq.empty()) eval_va("ifconfig", ifname, "txqueuelen", txq);
	std::string hwaddr = nvram_nget("%s_hwaddr", ifname);
	if (valid_mac(hwaddr))
		set_hwaddr(ifname, hwaddr.c_str());
	else if (!hwaddr.empty())
		refused(vx_snprintf("%s_hwaddr", ifname).c_str(), "a MAC address");
	std::string ipaddr_key = vx_snprintf("%s_ipaddr", ifname);
	std::string netmask_key = vx_snprintf("%s_netmask", ifname);
	std::string ipaddr = nvram_safe_get(ipaddr_key), netmask = nvram_safe_get(netmask_key);
	ifconfig(ifname, IFUP, checked(ipaddr, ipaddr_key.c_str(), false),
	         checked(netmask, netmask_key.c_str(), true));
	_log_evalpid({"gratarp", ifname}, nullptr, 0, nullptr);
}

void set_lan_hwaddr(const char *ifname)
{
	if (auto current = get_hwaddr(ifname)) {
		// A stored lan_hwaddr wins over the MAC the interface has now, which only fills an empty
		// key.
		if (nvram_empty("lan_hwaddr")) nvram_set("lan_hwaddr", *current);
		// This board once stored its base MAC without separators: take it from the radio.
		if (getRouterBrand() == 15895 && nvram_safe_get("et0macaddr").size() == 12) {
			std::string mac = nvram_safe_get("wl0_hwaddr");
			if (MAC_SUB(mac)) {
				nvram_set("et0macaddr", mac);
				// Both keys hold addresses from before the new base MAC. With lan_hwaddr gone, the
				// fallback further down fills it again from the et0macaddr just stored.
				nvram_unset("lan_hwaddr");
				nvram_unset("wan_hwaddr");
				nvram_commit();
				eval_va("event", "5", "1", "15");
			} else {
				refused("wl0_hwaddr", "the base MAC");
			}
		}
		if (nvram_empty("et0macaddr")) {
			// et0macaddr_safe comes first; lan_hwaddr is the substitute, and it was filled above
			// if it had been empty.
			std::string safe = nvram_safe_get("et0macaddr_safe");
			nvram_set("et0macaddr", safe.empty() ? nvram_safe_get("lan_hwaddr") : safe);
		}
	}
	// Still empty when the interface had no MAC to give, or when the branch above dropped the key.
	if (nvram_empty("lan_hwaddr")) nvram_set("lan_hwaddr", nvram_safe_get("et0macaddr"));
	std::string mac = nvram_safe_get("lan_hwaddr");
	if (valid_mac(mac))
		set_hwaddr(ifname, mac.c_str());
	else
		refused("lan_hwaddr", "the LAN MAC");
}

std::string get_sta_wan_hwaddr()
{
	std::string mac = getSystemMac();
	if (getRouterBrand() == 48409 || nvram_match("wan_proto", "disabled")) return mac;
	MAC_ADD(mac);
	// With port_swap and a valid et1macaddr, MAC_ADD is applied once to that address. Without a
	// valid one it is applied twice to the system MAC, once above and once here.
	if (nvram_matchi("port_swap", 1)) {
		std::string et1 = nvram_safe_get("et1macaddr");
		if (valid_mac(et1)) mac = et1;
		MAC_ADD(mac);
	}
	return mac;
}

std::string get_wan_hwaddr()
{
	std::string mac = getSystemMac();
	// Unlike station mode, the system MAC is used unchanged without port_swap, and a valid
	// et1macaddr is returned as it is, with no MAC_ADD.
	if (!nvram_matchi("port_swap", 1)) return mac;
	std::string et1 = nvram_safe_get("et1macaddr");
	if (valid_mac(et1)) return et1;
	MAC_ADD(mac);
	return mac;
}

static void kernel_settings()
{
	// With these three at 0, frames bridged between the ports of br0 do not pass through
	// arptables, ip6tables or iptables; routed traffic still does.
	writeprocsysnet("bridge/bridge-nf-call-arptables", "0");
	writeprocsysnet("bridge/bridge-nf-call-ip6tables", "0");
	writeprocsysnet("bridge/bridge-nf-call-iptables", "0");
	// Below this number of entries the kernel leaves the neighbour table alone, so 1 lets it clear
	// stale neighbours even from a very small table.
	writeprocsysnet("ipv4/neigh/default/gc_thresh1", "1");
	std::string interval = nvram_default_get("net.ipv4.neigh.default.gc_interval", "120");
	// A value outside 0 to INT_MAX is logged and the kernel keeps the interval it has.
	if (parse_int(interval, 0, INT_MAX))
		writeprocsysnet("ipv4/neigh/default/gc_interval", interval);
	else
		refused("net.ipv4.neigh.default.gc_interval", "a kernel setting");
}

static void build_bridge(const char *lan)
{
	// What does not exist cannot be taken down (the command would only complain).
	if (ifexists(lan)) eval_va("ifconfig", lan, "down");
	// Linux does not delete a bridge that is up, hence the "down" before. Deleting it also
	// releases its ports, so start_lan must add the members after this call.
	br_del_bridge(lan);
	br_add_bridge(lan);
	eval_va("ifconfig", lan, "promisc");
	br_set_stp_state(lan, getBridgeSTP(lan));
	br_set_bridge_max_age(lan, getBridgeMaxAge(lan));
	br_set_bridge_forward_delay(lan, getBridgeForwardDelay(lan));
}

static void lan_default_route(const char *lan)
{
	std::string lan_gateway = store_gateway("lan_gateway");
	std::string dhcp_gateway = store_gateway("lan_dhcpgw");
	if (!lan_gateway.empty())
		eval_va("ip", "route", "add", "default", "via", lan_gateway, "dev", lan);
	if (dhcp_gateway.empty()) return;
	if (!lan_gateway.empty())
		eval_va("ip", "route", "del", "default", "via", lan_gateway, "dev", lan);
	eval_va("ip", "route", "add", "default", "via", dhcp_gateway, "dev", lan);
}

void start_lan()
{
	kernel_settings();
	// The kernel settings above apply even when this returns early; the bridge, the addresses and
	// the stored names are then left as they were.
	if (!raw_socket_allowed()) return;

	const char *lan = "br0";
	bool eth2 = eth2_board(getRouterBrand());
	const char *members = eth2 ? "eth2 ra0 ba0" : "vlan1 vlan2 ra0 ba0";
	// On a switch board with the default WAN, vlan2 is left out and vlan1, ra0 and ba0 are the LAN
	// ports; on an eth2 board ra0 and ba0 remain.
	std::string wan = choose_wan(eth2 ? "eth2" : "vlan2");
	nvram_set("wan_ifnames", wan);
	if (nvram_empty("et0macaddr"))
		if (auto mac = get_hwaddr("eth2")) nvram_set("et0macaddr", *mac);
	// The store is committed only when one of these three names changed, so a start with the same
	// layout causes no commit here.
	if (!nvram_match("lan_ifname", lan) || !nvram_match("wan_ifname", wan) ||
	    !nvram_match("lan_ifnames", members)) {
		nvram_set("lan_ifname", lan);
		nvram_set("wan_ifname", wan);
		nvram_set("lan_ifnames", members);
		nvram_async_commit();
	}

	std::string sta = getSTA();
	if (!sta.empty() && ifexists(sta.c_str())) ifconfig(sta.c_str(), IFUP, "0.0.0.0", nullptr);
	// The radios' daemons stop before their ports leave the bridge; the radio device is taken
	// down while a station's WAN MAC is chosen.
	std::string wdev = get_wdev().substr(0, 8);
	start_deconfigurewifi();
	bool radio_device = ifexists(wdev.c_str());
	if (radio_device) ifconfig(wdev.c_str(), 0, nullptr, nullptr);
	// Only station mode rewrites wan_hwaddr; otherwise the stored value is kept.
	if (!sta.empty()) nvram_set("wan_hwaddr", get_sta_wan_hwaddr());
	if (radio_device) ifconfig(wdev.c_str(), IFUP, nullptr, nullptr);
	build_bridge(lan);
	for (const auto &member : words(members)) {
		// The list names every port a board may have, so absent ones are passed over. The WAN must
		// stay out, or it would be bridged with the LAN.
		if (!ifexists(member.c_str()) || member == wan) continue;
		if (member == "wl0")
			radio_port(member.c_str());
		else
			configure_lan_port(member.c_str());
	}
	ifconfig(lan, IFUP, nullptr, nullptr);
	eval_va("ifconfig", lan, "promisc");
	// An alias is an address labelled with its name.
	if (getifaddr_any("eth0:0", AF_INET)) eval_va("ifconfig", "eth0:0", "down");

	std::string clone = nvram_safe_get("def_whwaddr");
	// An address of all zeros counts as no clone address and is skipped without a log line.
	if (nvram_matchi("mac_clone_enable", 1) && !clone.empty() && clone != "00:00:00:00:00:00") {
		eval_va("ifconfig", "wifi0", "down");
		if (valid_mac(clone))
			set_hwaddr("wifi0", clone.c_str());
		else
			refused("def_whwaddr", "a MAC address");
	}

	std::string addr = get_lan_ipaddr(), mask = get_lan_netmask();
	ifconfig(lan, IFUP, addr.c_str(), mask.c_str());
	configure_wifi();
	// Asked again instead of using sta, which was read before configure_wifi ran.
	nvram_set("sta_ifname", getSTA());
	// A Linux bridge takes its MAC from its ports until one is set, so this comes after the
	// members have joined.
	set_lan_hwaddr(lan);
	// Given a second time, so that br0 has its address and is up whatever the radio setup and the
	// MAC change did to it.
	ifconfig(lan, IFUP, addr.c_str(), mask.c_str());
	note_lan_address(addr, mask);
	_log_evalpid({"gratarp", lan}, nullptr, 0, nullptr);
	// Needs the address set above: the kernel refuses a gateway that it cannot reach directly.
	lan_default_route(lan);

	ifconfig("lo", IFUP, "127.0.0.1", "255.0.0.0");
	route_add("lo", 0, "127.0.0.0", "0.0.0.0", "255.0.0.0");
	// This replaces the default route once for each gateway set, in the order lan_gateway,
	// lan_dhcpgw, WAN gateway, so the last one set decides, before any static route.
	start_set_routes();
	br_set_stp_state(lan, getBridgeSTP(lan));
	write_hosts();
}

void stop_lan()
{
	// Works from the names start_lan stored, so it takes apart the layout that was recorded, not
	// one chosen anew from the settings.
	std::string lan = nvram_safe_get("lan_ifname");
	if (!valid_ifname(lan)) {
		if (!lan.empty()) refused("lan_ifname", "the LAN interface");
		return;
	}
	ifconfig(lan.c_str(), 0, nullptr, nullptr);
	// A LAN interface that is no bridge has no members to release; taking it down was all.
	if (!lan.starts_with("br")) return;
	std::string wan = nvram_safe_get("wan_ifname");
	for (const auto &member : words(nvram_safe_get("lan_ifnames"))) {
		// The WAN was never a member and stays up. With "vlan1 vlan2 ra0 ba0" and vlan2 as the
		// WAN, only vlan1, ra0 and ba0 are taken down and removed.
		if (member == wan || !valid_ifname(member) || !ifexists(member.c_str())) continue;
		ifconfig(member.c_str(), 0, nullptr, nullptr);
		br_del_interface(lan.c_str(), member.c_str());
	}
	br_del_bridge(lan.c_str());
}
