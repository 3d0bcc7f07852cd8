// WAN bring-up and tear-down: the link interface's MAC and MTU, then the connection method.
#include "wan/wan.h"

#include "boot/boot.h"
#include "core/core.h"
#include "core/services.h"
#include "firewall/firewall.h"
#include "lan/lan.h"
#include "platform/addresses.h"
#include "platform/board.h"
#include "platform/dns.h"
#include "platform/net.h"
#include "platform/route.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"
#include "services/openvpn.h"
#include "services/services.h"

#include <cstdio>
#include <unistd.h>

// The platform helpers open their own sockets for interface requests: start_wan keeps none.

void set_host_domain_name()
{
	// The host name goes first. A stored wan_domain then ends the routine; only without one is the
	// name the DHCP server gave used, and only when it passes valid_hostname, because it came from
	// the network.
	start_hostname();
	std::string domain = nvram_safe_get("wan_domain");
	if (!domain.empty()) return;
	domain = nvram_safe_get("wan_get_domain");
	if (valid_hostname(domain)) setdomainname(domain.c_str(), domain.size());
}

static int clamp(int value, int low, int high)
{
	return value < low ? low : value > high ? high : value;
}

// wan_mtu by the method's rule, written back; the MTU the link interface gets.
static void set_wan_mtu(const std::string &proto, const char *link)
{
	int mtu = nvram_geti("wan_mtu");
	// PPPoE takes 8 bytes of each 1500-byte Ethernet frame, hence the ceiling of 1492. Automatic
	// mode is turned into a manual 1492 by setting mtu_enable to 1. A manual 1500 becomes 1492 and
	// a manual 400 becomes 576.
	if (one_of(proto, {"pppoe", "pppoe_dual"})) {
		if (nvram_matchi("mtu_enable", 0)) {
			nvram_seti("mtu_enable", 1);
			mtu = 1492;
		} else {
			mtu = clamp(mtu, 576, 1492);
		}
	} else if (one_of(proto, {"pptp", "l2tp"})) {
		// The tunnel methods ignore mtu_enable: 1400 stays, 1500 becomes 1460 and 1000 becomes
		// 1200.
		mtu = clamp(mtu, 1200, 1460);
	} else if (nvram_matchi("mtu_enable", 0)) {
		mtu = 1500;
	} else if (mtu < 576) {
		// Only the lower end is bounded here, so a manual value above 1500 is kept as it is.
		mtu = 576;
	}
	nvram_seti("wan_mtu", mtu);
	std::string standard = getMTU(link);
	// With a PPP method wan_mtu belongs to the PPP link, so the interface beneath keeps its own
	// MTU from getMTU. When that text is no number from 68 to 65535, the interface's MTU is left
	// alone.
	if (ppp_method(proto) || mtu == 1500) {
		if (auto value = parse_int(standard, 68, 65535))
			set_mtu(link, static_cast<int>(*value));
		return;
	}
	set_mtu(link, mtu);
}

// Works on its own copy, so the caller's text is unchanged; n of 0 or less returns it as given.
static std::string mac_plus(std::string mac, int n)
{
	while (n-- > 0) MAC_ADD(mac);
	return mac;
}

// The WAN MAC; `client` is the wireless client interface ("" when none).
static std::string wan_mac_text(const std::string &proto, const std::string &client,
                                const char *link)
{
	std::string clone = nvram_safe_get("def_hwaddr");
	// A clone address wins over every other source, but only when cloning is on and the address is
	// neither empty nor all zeros.
	if (nvram_matchi("mac_clone_enable", 1) && clone != "00:00:00:00:00:00" && !clone.empty())
		return clone;
	// The board-specific addresses below are for a wireless client that carries the WAN: it is the
	// link itself, or the method is a PPP one. Otherwise get_sta_wan_hwaddr decides.
	if (client.empty() || (client != link && !ppp_method(proto))) return get_sta_wan_hwaddr();
	if (nvram_matchi("port_swap", 1)) {
		std::string et1 = nvram_safe_get("et1macaddr");
		return et1.empty() ? mac_plus(nvram_safe_get("et0macaddr"), 3) : mac_plus(et1, 2);
	}
	if (getRouterBrand() == 48409) return nvram_safe_get("pci/1/1/macaddr");
	return mac_plus(getSystemMac(), 2);
}

// Flags of 0 take the link down first. The MAC comes next and the MTU last, and start_wan brings
// the link up again afterwards with IFUP.
static void prepare_link(const std::string &proto, const std::string &face, const char *link)
{
	ifconfig(link, 0, nullptr, nullptr);
	std::string client = getSTA();
	if (client.empty()) client = getWET();
	std::string text = wan_mac_text(proto, client, link);
	unsigned char mac[6] = {};
	if (proto != "disabled") {
		bool parsed = ether_atoe(text, mac);
		// Text that parses to six zero bytes is treated like text that does not parse: neither is
		// written to the interface.
		bool zero = true;
		for (unsigned char byte : mac) zero &= byte == 0;
		if (!parsed || zero) {
			perror("Write WAN mac fail : \n");
		} else if (client.empty() && face != "br0" && face != "wwan0") {
			// The address is changed with the interface down, as many drivers refuse it on a
			// running one. A wireless client, the bridge br0 and wwan0 keep the address they have.
			eval_va("ifconfig", link, "down");
			set_hwaddr(link, ether_etoa(mac).c_str());
		}
	}
	set_wan_mtu(proto, link);
}

static void store_wan_hwaddr(const std::string &ifname)
{
	// When no address can be read, wan_hwaddr keeps its earlier value.
	if (auto mac = get_hwaddr(ifname.c_str())) nvram_set("wan_hwaddr", *mac);
}

static void start_static(const std::string &face)
{
	std::string addr = nvram_safe_get("wan_ipaddr"), mask = nvram_safe_get("wan_netmask");
	// The second check is joined with &= and not &&, so a bad address and a bad netmask are both
	// reported in one run.
	bool usable = usable_host_address(addr) || refused("wan_ipaddr", "the WAN address");
	usable &=
	    (valid_netmask(mask) && mask != "0.0.0.0") || refused("wan_netmask", "the WAN netmask");
	if (!usable) {
		// No address of an earlier setting stays behind, and the WAN is not up.
		ifconfig(face.c_str(), IFUP, "0.0.0.0", nullptr);
		nvram_seti("wanup", 0);
		vx_loginfo("wan", "no usable static WAN address: the WAN is not up");
		return;
	}
	ifconfig(face.c_str(), IFUP, addr.c_str(), mask.c_str());
	// The address has to be on the interface before wan_done, which adds the default route through
	// the gateway.
	wan_done(face.c_str());
	log_eval_va("gratarp", face);
}

// IPTV: the source interface recorded when asked for.
static void iptv_rule()
{
	// wan_done later overwrites wan_iface with wan_ifname, so the methods call this before they
	// connect.
	if (nvram_matchi("pptp_iptv", 1))
		nvram_set("tvnicfrom", nvram_safe_get("wan_iface"));
	else
		nvram_unset("tvnicfrom");
}

// PPPoE dual access on a static physical WAN: its address, host routes to the DNS servers over
// the physical gateway, then the PPPoE connect.
static void dual_static_setup(int redial)
{
	std::string ifname = getSTA();
	// The wireless client comes first, then wan_iface; wan_ifname is taken only when the result is
	// no valid interface name.
	if (ifname.empty()) ifname = nvram_safe_get("wan_iface");
	std::string addr = nvram_safe_get("wan_ipaddr_static");
	std::string mask = nvram_safe_get("wan_netmask_static");
	std::string gateway = nvram_safe_get("pptp_wan_gateway_static");
	if (!valid_ifname(ifname)) ifname = nvram_safe_get("wan_ifname");
	if (valid_ifname(ifname) && valid_ipv4(addr) && valid_netmask(mask))
		ifconfig(ifname.c_str(), 0x1043, addr.c_str(), mask.c_str());
	else
		refused("wan_ipaddr_static", "the dual-access address and netmask");
	dns_to_resolv();
	if (valid_ipv4(gateway)) {
		// The order matters: each DNS server gets its own host route through the physical gateway
		// before the default route over that gateway is removed. The servers stay reachable while
		// the default route is left to the PPPoE link.
		for (const auto &server : get_dns_list(DNS_IPV4))
			route_add(ifname.c_str(), 0, server.c_str(), gateway.c_str(),
			          "255.255.255.255");
		route_del(ifname.c_str(), 0, "0.0.0.0", gateway.c_str(), "0.0.0.0");
	}
	start_firewall();
	start_pppoe_dual(redial);
}

// Picks the interface, prepares it, then hands over to one connection method. face is what the WAN
// is addressed by and link is the interface prepared below it; they differ for the PPP methods,
// where link is the physical port or wireless client.
void start_wan(int redial)
{
	std::string face = safe_get_wan_face();
	std::string proto = nvram_safe_get("wan_proto");
	std::string lan = nvram_safe_get("lan_ifname");
	std::string wan_ifname = nvram_safe_get("wan_ifname");
	if (face.empty()) {
		vx_loginfo("wan", "no WAN interface configured");
		return;
	}
	// A station's interface appears once its radio is configured.
	std::string sta = getSTA();
	// Waits at most ten seconds, then goes on even when the interface has not appeared.
	for (int i = 0; i < 10 && !sta.empty() && !ifexists(sta.c_str()); i++) sleep(1);
	rmmod("n_hdlc");
	if (face != lan && face != "wwan0") {
		if (valid_ifname(wan_ifname))
			eval_va("ifconfig", wan_ifname, "allmulti", "promisc");
		else
			refused("wan_ifname", "an interface name");
	}
	start_firewall();
	if (nvram_matchi("wan_testmode", 1)) {
		fputs("[SERVICE WAN] testmode\n", stderr);
		redial = 0;
	}
	if ((nvram_invmatchi("dtag_vlan8", 1) && nvram_matchi("dtag_bng", 1)) ||
	    nvram_matchi("wan_vdsl", 0))
		stop_igmprt();
	std::string physical = !sta.empty() ? sta : valid_ifname(wan_ifname) ? wan_ifname : "";
	std::string link = ppp_method(proto) ? physical : face;

	// A WAN face that is the LAN interface is not prepared, since that would take the LAN down and
	// could change its MTU.
	if (!link.empty() && face != lan) prepare_link(proto, face, link.c_str());
	std::string txq = getTXQ(face.c_str());
	if (!txq.empty()) eval_va("ifconfig", face, "txqueuelen", txq);

	if (proto == "disabled" || face == lan || nvram_match("lan_dhcp", "1")) {
		// Without a connection method the LAN interface may itself be a DHCP client. That path
		// returns here, without the wan_done call below.
		if ((face == lan && lan == nvram_safe_get("wan_ifname2")) ||
		    nvram_match("lan_dhcp", "1")) {
			start_dhcpc(lan.c_str(), nullptr, nullptr);
			return;
		}
		store_wan_hwaddr(link);
		wan_done(face.c_str());
		return;
	}
	// prepare_link left the interface down, and the methods below need it up.
	ifconfig(link.c_str(), IFUP, nullptr, nullptr);
	if (nvram_match("wl0_mode", "infra")) {
		eval_va("wl", "infra", "0");
		std::string ssid = nvram_safe_get("wl0_ssid");
		if (single_line(ssid))
			eval_va("wl", "ssid", ssid);
		else
			refused("wl0_ssid", "the wl command");
	}
	set_host_domain_name();
	nvram_set("pppd_pppifname", "");

	if (proto == "pppoe") {
		start_pppoe(physical.c_str(), redial);
	} else if (proto == "pppoe_dual") {
		iptv_rule();
		if (nvram_matchi("pptp_use_dhcp", 1)) {
			// The DNS servers of an earlier lease are dropped before the client asks for new ones.
			// With DHCP this routine starts only the client, while the static branch goes straight
			// on to the PPPoE connect.
			nvram_set("wan_get_dns", "");
			start_dhcpc(physical.c_str(), nullptr, nullptr);
		} else {
			dual_static_setup(redial);
		}
	} else if (proto == "pptp") {
		iptv_rule();
		start_pptp(redial);
	} else if (proto == "l2tp") {
		iptv_rule();
		if (nvram_matchi("l2tp_use_dhcp", 1)) {
			nvram_set("wan_get_dns", "");
			start_dhcpc(physical.c_str(), nullptr, nullptr);
		} else {
			start_l2tp(redial);
		}
	} else if (one_of(proto, {"dhcp", "dhcp_auth", "heartbeat"})) {
		start_dhcpc(face.c_str(), nullptr, nullptr);
	} else {
		// Any wan_proto value not named above ends here, not just a static one.
		start_static(face);
	}
	// A PPP interface has no Ethernet address, so the physical interface's is stored for it.
	store_wan_hwaddr(face.rfind("ppp", 0) == 0 ? physical : face);
	// L2TP: the default routes of the WAN face go; the tunnel's own comes with ip-up.
	for (int removed = 0; proto == "l2tp" && removed < 64; removed++) {
		// The face is read anew on each pass. The loop ends at the first failed removal, and the
		// bound of 64 keeps it from running on for ever.
		std::string current = safe_get_wan_face();
		if (route_del(current.c_str(), 0, nullptr, nullptr, nullptr) != 0) break;
	}
	br_set_stp_state("br0", getBridgeSTP("br0"));
}

void start_wan_boot() { start_wan(0); }
void start_wan_redial() { start_wan(1); }

void stop_wan()
{
	// The face is read before the daemons stop and pppd_pppifname is cleared, because the last
	// steps still need its name.
	std::string face = safe_get_wan_face();
	nvram_seti("wanup", 0);
	led_control(4, 1);
	// wan_done writes this file, so it exists only from a completed bring-up until the next stop.
	unlink("/tmp/.wanuptime");
	stop_openvpnserverwan();
	stop_openvpn_wandone();
	stop_dhcpfwd();
	stop_firewall();
	stop_pppoe();
	stop_pppoe_dual();
	stop_l2tp();
	ipv6_tunnel_teardown(face.c_str());
	stop_dhcpc();
	stop_heartbeat();
	stop_pptp();
	stop_ntpc();
	stop_redial();
	nvram_set("pppd_pppifname", "");
	// A lease ends with the WAN; either way the resolver files lose the WAN's servers.
	if (one_of(nvram_safe_get("wan_proto"), {"dhcp", "dhcp_auth", "heartbeat"})) {
		drop_wan_lease();
	} else {
		nvram_set("wan_get_dns", "");
		dns_to_resolv();
	}
	// The WAN port keeps no address of the stopped WAN (unless the WAN face is the LAN's).
	bool own_port = face != nvram_safe_get("lan_ifname");
	ifconfig(face.c_str(), 0, own_port ? "0.0.0.0" : nullptr, nullptr);
	// A PPP face is gone with its daemon.
	if (valid_ifname(face) && ifexists(face.c_str())) eval_va("ifconfig", face, "down");
}

// Restarts what follows a WAN change.
void start_wan_service()
{
	// Both are stopped before either is started again, so neither keeps running with the old WAN
	// address.
	stop_process_monitor();
	stop_ddns();
	start_process_monitor();
	start_ddns();
}
