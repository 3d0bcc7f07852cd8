// WAN completion: routes, resolver files, IPv6, the hooks and the restarts that follow a new
// WAN address; and the small routines that report WAN facts to scripts.
#include "wan/wan.h"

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
#include "services/openvpn.h"
#include "services/services.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

// Every default route of the interface, until none is left.
static void delete_default_routes(const std::string &ifname)
{
	if (!valid_ifname(ifname)) return; // no name would mean every interface's
	while (route_del(ifname.c_str(), 0, nullptr, nullptr, nullptr) == 0) {
	}
}

static void add_default_route(const char *ifname, const std::string &proto)
{
	std::string gateway =
	    proto == "pptp" ? nvram_safe_get("pptp_get_ip") : nvram_safe_get("wan_gateway");
	if (gateway == "0.0.0.0" || !valid_ifname(ifname)) return;
	// An on-demand PPP link may not take a route yet: it gets a few seconds.
	bool retry =
	    one_of(proto, {"pppoe", "pppoa", "pppoe_dual"}) && nvram_matchi("ppp_demand", 1);
	// Six tries with a second between them, so at most five seconds of sleep. Without retry the
	// first failure ends it. The gateway is read once, before the loop.
	for (int attempt = 1; attempt <= 6; attempt++) {
		if (valid_ipv4(gateway) &&
		    route_add(ifname, 0, "0.0.0.0", gateway.c_str(), "0.0.0.0") == 0)
			return;
		if (!retry) return;
		if (attempt < 6) sleep(1);
	}
}

static void tunnel_host_routes(const std::string &proto)
{
	// wan_done renews wan_iface only further down, so this is the value stored before the present
	// run.
	std::string iface = nvram_safe_get("wan_iface");
	const char *host = "255.255.255.255";
	if (proto == "pptp") {
		route_del(iface.c_str(), 0, nvram_safe_get("wan_gateway").c_str(), nullptr, host);
		route_del(iface.c_str(), 0, nvram_safe_get("pptp_server_ip").c_str(), nullptr,
		          host);
		// The host routes to the old gateway and the PPTP server leave the interface before the
		// one to the tunnel's own address goes in.
		route_add(iface.c_str(), 0, nvram_safe_get("pptp_get_ip").c_str(), nullptr, host);
	} else if (proto == "l2tp") {
		route_del(iface.c_str(), 0, nvram_safe_get("wan_gateway").c_str(), nullptr, host);
		route_add(iface.c_str(), 0, nvram_safe_get("l2tp_get_ip").c_str(), nullptr, host);
		// The server must stay reachable outside the tunnel it carries, so it gets a host route
		// over the physical interface and the gateway kept in wan_gateway_buf.
		if (nvram_matchi("l2tp_use_dhcp", 1))
			route_add(nvram_safe_get("wan_ifname").c_str(), 0,
			          nvram_safe_get("l2tp_server_ip").c_str(),
			          nvram_safe_get("wan_gateway_buf").c_str(), host);
	}
}

static void accept_ra(const std::string &ifname)
{
	// On Linux the value 2 accepts router advertisements even while forwarding is on; with 1 a
	// router would ignore them.
	if (valid_ifname(ifname))
		writeprocsysnet(vx_snprintf("ipv6/conf/%s/accept_ra", ifname.c_str()).c_str(), "2");
	else
		refused("wan_ifname", "the IPv6 settings of an interface");
}

static void ipv6_default_route(const std::string &target)
{
	// Linux gives routes learned from router advertisements a metric of 1024 by default. The
	// higher 2048 makes this one a fallback behind them.
	if (valid_ifname(target))
		eval_va("ip", "route", "add", "::/0", "dev", target, "metric", "2048");
}

// The LAN address: ipv6_addr as given (in its normal form), else prefix::1.
static std::string ipv6_lan_address()
{
	in6_addr addr;
	char text[INET6_ADDRSTRLEN];
	std::string given = nvram_safe_get("ipv6_addr");
	if (!given.empty()) {
		if (inet_pton(AF_INET6, given.c_str(), &addr) == 1 &&
		    inet_ntop(AF_INET6, &addr, text, sizeof(text)))
			return text;
		refused("ipv6_addr", "an IPv6 address");
		// A bad ipv6_addr does not fall back to the prefix: the empty result means that no LAN
		// address is set.
		return "";
	}
	std::string prefix = nvram_safe_get("ipv6_prefix");
	if (prefix.empty()) return "";
	if (inet_pton(AF_INET6, prefix.c_str(), &addr) != 1) {
		refused("ipv6_prefix", "an IPv6 prefix");
		return "";
	}
	// Only the last two bytes are replaced: 2001:db8:1:: becomes 2001:db8:1::1, and whatever the
	// prefix text holds in the bytes before them stays.
	addr.s6_addr[14] = 0;
	addr.s6_addr[15] = 1;
	return inet_ntop(AF_INET6, &addr, text, sizeof(text)) ? text : "";
}

static void ipv6_up(const char *ifname, const std::string &proto)
{
	// No interface is named, so the global IPv6 addresses go from all of them and none of an
	// earlier prefix remains. The LAN address is added again below for a native connection.
	eval_va("ip", "-6", "addr", "flush", "scope", "global");
	std::string type = nvram_safe_get("ipv6_typ");
	std::string lan = nvram_safe_get("lan_ifname");
	std::string target = proto == "disabled" ? lan : ifname;
	if (type == "ipv6native") {
		accept_ra(target);
		std::string addr = ipv6_lan_address();
		int length = nvram_geti("ipv6_pf_len");
		// A length outside 1 to 128, an unset 0 included, is read as 64.
		if (length <= 0 || length > 128) length = 64;
		if (!addr.empty() && valid_ifname(lan))
			eval_va("ip", "-6", "addr", "add",
			        vx_snprintf("%s/%d", addr.c_str(), length), "dev", lan);
		ipv6_default_route(target);
	} else if (type == "ipv6pd") {
		accept_ra(ifname);
		eval_va("stopservice", "dhcp6c", "-f");
		eval_va("startservice", "dhcp6c", "-f");
		ipv6_default_route(target);
	} else if (type == "ipv6in4") {
		ipv6in4_tunnel_setup(ifname); // which tears the old tunnels down first
	}
	// The server is restarted last, once the addresses and tunnels above are in place.
	eval_va("stopservice", "dhcp6s", "-f");
	eval_va("startservice", "dhcp6s", "-f");
}

static void run_pptp_customipup()
{
	std::string script = nvram_safe_get("pptp_customipup");
	if (script.empty()) return;
	if (make_private_dir("/tmp/ppp", 0700) < 0) return;
	const char path[] = "/tmp/ppp/sh_pptp_customipup";
	// The script runs only when it was written completely, so a failed write does not run an older
	// copy.
	if (write_file(path, script, 0744) == 0) eval_va(path);
}

// Text that is no IPv4 address gives 0, as addr starts zeroed. Host byte order is used for both
// sides of the comparisons.
static uint32_t address_bits(const std::string &text)
{
	in_addr addr{};
	inet_pton(AF_INET, text.c_str(), &addr);
	return ntohl(addr.s_addr);
}

// The WAN and LAN in one subnet, under either mask: the router cannot route between them.
static void subnet_conflict(const std::string &proto)
{
	std::string wan = get_wan_ipaddr();
	if (wan == "0.0.0.0" || proto == "disabled") return;
	uint32_t d = address_bits(get_lan_ipaddr()) ^ address_bits(wan);
	if ((d & address_bits(get_lan_netmask())) == 0 ||
	    (d & address_bits(nvram_safe_get("wan_netmask"))) == 0)
		eval_va("ledtool", "5");
}

static long uptime_seconds()
{
	struct sysinfo info {
	};
	sysinfo(&info);
	return info.uptime;
}

// Runs when a method has its address. Routes and resolver files come first because the services
// restarted afterwards rely on them, and wanup is set last. In test mode nothing is touched and
// wanup stays as it was.
void wan_done(const char *ifname)
{
	if (nvram_matchi("wan_testmode", 1)) {
		fputs("[WAN IF] testmode: skipping wan_done\n", stderr);
		return;
	}
	std::string proto = nvram_safe_get("wan_proto");
	if (proto == "l2tp") delete_default_routes(nvram_safe_get("wan_ifname"));
	// The old default routes go before the new one is added, so that no stale gateway competes
	// with it.
	delete_default_routes(ifname);
	if (one_of(proto, {"pppoe", "pppoe_dual"}) && check_wan_link(1))
		delete_default_routes(nvram_safe_get("wan_ifname_1"));
	if (proto != "disabled") add_default_route(ifname, proto);
	tunnel_host_routes(proto);
	dns_to_resolv();
	// IPv6 follows the IPv4 routes and resolver files, since a 6in4 tunnel runs over the IPv4
	// link.
	if (nvram_invmatchi("ipv6_enable", 0)) ipv6_up(ifname, proto);
	start_set_routes();
	stop_upnpd();
	stop_zebra();
	start_zebra();
	start_upnpd();
	start_wland(); // the wireless monitor follows the new address
	if (proto == "pptp") run_pptp_customipup();
	std::string lan = nvram_safe_get("lan_ifname");
	br_set_stp_state(lan.c_str(), getBridgeSTP(lan.c_str()));
	subnet_conflict(proto);
	run_custom_scripts(".ipup");
	// stop_wan sets the same value 1, so this is the WAN-down state; a method other than disabled
	// then switches it to 0.
	led_control(4, 1);
	if (proto != "disabled") {
		led_control(4, 0);
		vx_loginfo("wan", "WAN is up. IP: %s", get_wan_ipaddr().c_str());
		if (proto == "3g") {
			stop_redial();
			run_service_handler("redial", "start");
		}
	}
	write_file("/tmp/.wanuptime",
	           vx_snprintf("%lu", static_cast<unsigned long>(uptime_seconds())));
	// Stored only now: tunnel_host_routes above still had to work with the earlier interface.
	nvram_set("wan_iface", nvram_safe_get("wan_ifname"));
	restart_dnsmasq();
	stop_openvpn_wandone();
	start_openvpn();
	stop_openvpnserverwan();
	start_openvpnserverwan();
	stop_dhcpfwd();
	start_dhcpfwd();
	stop_radvd();
	start_radvd();
	if ((nvram_invmatchi("dtag_vlan8", 1) && nvram_invmatchi("dtag_bng", 1)) ||
	    nvram_matchi("wan_vdsl", 0))
		stop_igmprt();
	start_igmprt();
	start_duallink();
	start_firewall();
	if (nvram_matchi("ipv6_enable", 1) && nvram_match("ipv6_typ", "ipv6in4")) {
		ipv6_tunnel_broker_update();
		if (nvram_matchi("wshaper_enable", 1)) ipv6in4_tunnel_setup(ifname);
	}
	start_wan_service();
	// Set after everything above has run, so a reader that sees 1 finds routes and services
	// already handled.
	nvram_seti("wanup", 1);
}

int checkwanip_main(int, char **)
{
	if (!check_wan_link(0)) return -1;
	std::string proto = nvram_safe_get("wan_proto");
	if (proto == "disabled") return -1;
	// The tunnel methods keep the address they were given in keys of their own.
	const char *key = proto == "pptp"   ? "pptp_get_ip"
	                  : proto == "l2tp" ? "l2tp_get_ip"
	                                    : "wan_ipaddr";
	std::string value = nvram_safe_get(key);
	const char *provider = getenv("INADYN_PROVIDER");
	// A provider name containing ipv6 asks for the IPv6 address. For 6in4 the tunnel interface is
	// tried before the WAN face; when no address is found, the IPv4 value is what gets printed.
	if (provider && strstr(provider, "ipv6")) {
		std::string type = nvram_safe_get("ipv6_typ");
		std::string face = safe_get_wan_face();
		std::optional<std::string> candidate;
		if (type == "ipv6native" || type == "ipv6pd")
			candidate = getifaddr_any(face.c_str(), AF_INET6);
		if (type == "ipv6in4") candidate = getifaddr_any("ip6tun", AF_INET6);
		if (one_of(type, {"ipv6native", "ipv6in4", "ipv6pd"})) {
			if (!candidate) candidate = getifaddr_any(face.c_str(), AF_INET6);
			if (candidate) value = *candidate;
		}
	}
	if (value == "0.0.0.0") return -1;
	printf("%s\n", value.c_str());
	return 0;
}

int get_wanface_main(int, char **)
{
	// Printed without a line break, unlike the output of checkwanip_main.
	fputs(safe_get_wan_face().c_str(), stdout);
	return 0;
}

int get_wanip_main(int, char **)
{
	fputs(get_wan_ipaddr().c_str(), stdout);
	return 0;
}
