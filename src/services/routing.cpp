// The routing and multicast daemons: the IGMP proxy, the DHCP forwarder, the UPnP daemon, the
// mesh routing daemon (olsrd) and the routing daemon (bird) for RIP, OSPF and BGP.
#include "services/services.h"

#include "core/core.h"
#include "firewall/firewall.h"
#include "platform/addresses.h"
#include "platform/dns.h"
#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"
#include "wan/wan.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

namespace
{

const char igmpproxy_conf[] = "/tmp/igmpproxy.conf";
const char dhcpfwd_conf[] = "/tmp/dhcp-fwd/dhcp-fwd.conf";
const char olsrd_conf[] = "/tmp/olsrd.conf";
const char bird_conf[] = "/tmp/bird/bird.conf";
// The router's routing daemon keeps its control socket in the directory made for it here.
const char bird_socket[] = "/tmp/bird/run/bird.ctl";

// The value of key when it is an interface name; "" (logged when set) otherwise.
std::string ifname_of(const char *key)
{
	std::string name = nvram_safe_get(key);
	if (name.empty() || valid_ifname(name)) return name;
	refused(key, "an interface name");
	return "";
}

// The daemons cannot run without their files: one that cannot be written is not started.
bool written(const char *path, const std::string &text, mode_t mode, const char *tag)
{
	if (write_file(path, text, mode) == 0) return true;
	vx_logerror(tag, "cannot write %s: not started", path);
	return false;
}

// ---- IGMP proxy --------------------------------------------------------------------------

// The interface that carries the IPTV service beside the WAN, or "".
std::string iptv_interface(const std::string &proto)
{
	bool dtag = nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1);
	bool tunnel =
	    one_of(proto, {"pptp", "l2tp", "pppoe_dual", "dhcp_auth"}) && nvram_exists("tvnicfrom");
	if (!dtag && !tunnel) return "";
	return ifname_of("tvnicfrom");
}

std::string downstream(const std::string &ifname)
{
	return "phyint " + ifname + " downstream  ratelimit 0  threshold 1\n";
}

std::string disabled(const std::string &ifname) { return "phyint " + ifname + " disabled\n"; }

} // namespace

std::string igmpproxy_config(const std::string &wan, int *downstreams)
{
	std::string proto = nvram_safe_get("wan_proto");
	std::string tv = iptv_interface(proto);
	std::string lan = ifname_of("lan_ifname");
	std::string text = "quickleave\n";
	*downstreams = 0;
	bool bng = nvram_matchi("dtag_bng", 1) && nvram_matchi("wan_vdsl", 1) && proto == "pppoe";
	if (!tv.empty() && !bng)
		text += "phyint " + tv + " upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0\n" +
		        disabled(wan);
	else
		text += "phyint " + wan + " upstream  ratelimit 0  threshold 1\n";
	if (!lan.empty() && nvram_matchi("block_multicast", 0)) {
		text += downstream(lan);
		++*downstreams;
	} else if (!lan.empty()) {
		text += disabled(lan) + disabled(lan + ":0");
	}
	for (const std::string &ifname : words(getIfLists())) {
		if (ifname == wan || ifname == lan || ifname == tv || !valid_ifname(ifname))
			continue;
		if (routed_interface(ifname) && nvram_nmatch("1", "%s_multicast", ifname.c_str())) {
			text += downstream(ifname);
			++*downstreams;
		} else {
			text += disabled(ifname);
		}
	}
	return text + disabled("lo");
}

void start_igmprt()
{
	std::string wan = safe_get_wan_face();
	if (nvram_match("wan_proto", "disabled") || wan.empty()) return;
	int downstreams = 0;
	if (!written(igmpproxy_conf, igmpproxy_config(wan, &downstreams), 0644, "igmprt")) return;
	if (downstreams > 0 && pidof("igmprt") < 0) log_eval_va("igmprt", igmpproxy_conf);
}

// ---- DHCP forwarder ----------------------------------------------------------------------

namespace
{

// The interfaces of the extra pools the forwarder serves (state "fwd"); any says whether
// there was such a pool at all, a valid interface or not.
std::vector<std::string> forwarded_pools(bool *any)
{
	std::vector<std::string> names;
	*any = false;
	int count = std::clamp(nvram_geti("mdhcpd_count"), 0, 255);
	for (int i = 0; i < count; i++) {
		if (getmdhcp(POOL_STATE, i) != "fwd") continue;
		*any = true;
		std::string name = getmdhcp(POOL_INTERFACE, i);
		if (valid_ifname(name))
			names.push_back(name);
		else
			refused("mdhcpd", "an interface name");
	}
	return names;
}

// The interface the outside DHCP server is reached on.
std::string dhcpfwd_server_interface()
{
	std::string name = ifname_of("dhcpfwd_ifname");
	if (!name.empty()) return name;
	std::string proto = nvram_safe_get("wan_proto");
	if (one_of(proto, {"pppoe", "pptp", "pppoe_dual", "l2tp", "heartbeat"})) return "ppp0";
	std::string sta = getSTA();
	return sta.empty() ? ifname_of("wan_ifname") : sta;
}

const char dhcpfwd_head[] = "user\t\troot\ngroup\t\troot\nchroot\t\t/var/run/dhcp-fwd\n"
                            "logfile\t\t/tmp/dhcp-fwd.log\nloglevel\t1\n"
                            "pidfile\t\t/var/run/dhcp-fwd.pid\nulimit core\t0\n"
                            "ulimit stack\t64K\nulimit data\t32K\nulimit rss\t200K\n"
                            "ulimit nproc\t0\nulimit nofile\t0\nulimit as\t0\n";

} // namespace

std::string dhcpfwd_config(const std::vector<std::string> &pools)
{
	std::vector<std::string> clients;
	std::string lan = ifname_of("lan_ifname");
	if (nvram_matchi("dhcpfwd_enable", 1) && !lan.empty()) clients.push_back(lan);
	clients.insert(clients.end(), pools.begin(), pools.end());
	std::string text = dhcpfwd_head;
	for (const std::string &name : clients) text += "if\t" + name + "\ttrue\tfalse\ttrue\n";
	std::string server = dhcpfwd_server_interface();
	if (!server.empty()) text += "if\t" + server + "\tfalse\ttrue\ttrue\n";
	for (const std::string &name : clients) text += "name\t" + name + "\tws-c\n";
	std::string ip = nvram_safe_get("dhcpfwd_ip");
	if (valid_ipv4(ip))
		text += "server\tip\t" + ip + "\n";
	else
		refused("dhcpfwd_ip", "an address");
	return text;
}

void start_dhcpfwd()
{
	if (!getWET().empty()) {
		nvram_set("lan_proto", "static");
		return;
	}
	bool any = false;
	std::vector<std::string> pools = forwarded_pools(&any);
	if (!any && nvram_invmatchi("dhcpfwd_enable", 1)) return;
	nvram_set("lan_proto", "static"); // the router's own DHCP server is off while forwarding
	make_private_dir("/tmp/dhcp-fwd", 0700);
	make_private_dir("/var/run/dhcp-fwd", 0700);
	if (!written(dhcpfwd_conf, dhcpfwd_config(pools), 0644, "dhcpfwd")) return;
	log_eval_va("dhcpfwd", "-c", dhcpfwd_conf);
}

// ---- UPnP --------------------------------------------------------------------------------

void start_upnpd()
{
	if (nvram_match("wan_proto", "disabled")) return;
	if (nvram_matchi("upnp_enable", 0)) {
		stop_upnpd();
		return;
	}
	if (killall("upnpd", SIGUSR1) == 0) return; // a running daemon reloads
	std::string wan = safe_get_wan_face();
	if (!wan.empty()) log_eval_va("upnpd", "-D", "-W", wan);
}

// ---- mesh routing (olsrd) ----------------------------------------------------------------

namespace
{

// "Name\tvalue\n" for a number of the store; nothing (logged) for a value that is none.
std::string number_line(const char *name, const char *key)
{
	std::string value = nvram_safe_get(key);
	if (!parse_decimal(value, 1e9).has_value()) {
		refused(key, "a number");
		return "";
	}
	return std::string(name) + "\t" + value + "\n";
}

const char smart_gateway[] = "RtTable auto\nRtTableDefault auto\nRtTableTunnel auto\n"
                             "RtTablePriority auto\nRtTableDefaultOlsrPriority auto\n"
                             "RtTableTunnelPriority auto\nRtTableDefaultPriority auto\n"
                             "SmartGateway yes\nSmartGatewayAllowNAT yes\n"
                             "SmartGatewayUplink \"both\"\nSmartGatewayUplinkNAT yes\n"
                             "SmartGatewaySpeed 128 1024\n";

const char *const interface_settings[] = {
    "HelloInterval",  "HelloValidityTime", "TcInterval",
    "TcValidityTime", "MidInterval",       "MidValidityTime",
    "HnaInterval",    "HnaValidityTime",   "LinkQualityMult\tdefault"};

// The block of one olsrd_interfaces entry, or "" (logged) when a field is not what it must be.
std::string olsrd_interface(const std::string &entry)
{
	std::string name = getentrybyidx(entry, 0).value_or("");
	std::string text = "Interface \"" + name + "\"\n{\n";
	bool ok = valid_ifname(name);
	for (int i = 0; i < 9 && ok; i++) {
		std::string value = getentrybyidx(entry, i + 1).value_or("");
		ok = parse_decimal(value, 1e9).has_value();
		text += std::string("\t") + interface_settings[i] + "\t" + value + "\n";
	}
	if (!ok) {
		refused("olsrd_interfaces", "an interface and its numbers");
		return "";
	}
	return text + "}\n";
}

// The LAN's /24, which the status plug-in and the control connection accept.
std::string lan_network()
{
	std::string lan = get_lan_ipaddr();
	return lan.substr(0, lan.rfind('.')) + ".0";
}

} // namespace

std::string olsrd_config()
{
	std::string own = nvram_safe_get("olsrd_conf");
	if (!own.empty()) return own; // the owner's whole file
	std::string net = lan_network();
	std::string text = "DebugLevel\t0\nIpVersion\t4\nAllowNoInt\tyes\n";
	text += number_line("Pollrate", "olsrd_pollsize");
	text += number_line("TcRedundancy", "olsrd_redundancy");
	text += number_line("MprCoverage", "olsrd_coverage");
	text += "MainIp " + get_lan_ipaddr() + "\n";
	if (nvram_matchi("olsrd_smartgw", 1)) {
		nvram_seti("ipv6_enable", 1);
		start_ipv6();
		text += smart_gateway;
	} else {
		text += "SmartGateway no\n";
	}
	text += number_line("LinkQualityFishEye", "olsrd_lqfisheye");
	text += number_line("LinkQualityAging", "olsrd_lqaging");
	text += "LinkQualityAlgorithm    \"etx_ff\"\n";
	bool hysteresis = nvram_matchi("olsrd_hysteresis", 1);
	text += std::string("UseHysteresis\t") + (hysteresis ? "yes" : "no") + "\n";
	text +=
	    hysteresis ? "LinkQualityLevel\t0\n" : number_line("LinkQualityLevel", "olsrd_lqlevel");
	// One directive a line: the ping targets each on their own.
	text += "LoadPlugin \"olsrd_dyn_gw.so\"\n{\n\tPlParam \"ping\"\t\"8.8.8.8\"\n"
	        "\tPlParam \"ping\"\t\"8.8.4.4\"\n\tPlParam \"ping\"\t\"141.1.1.1\"\n}\n";
	text += "LoadPlugin \"olsrd_httpinfo.so\"\n{\n\tPlParam \"port\"\t\"8080\"\n"
	        "\tPlParam \"Host\"\t\"127.0.0.1\"\n\tPlParam \"Net\"\t\"" +
	        net + " 255.255.255.0\"\n}\n";
	text += "IpcConnect\n{\n\tMaxConnections\t1\n\tHost\t127.0.0.1\n\tNet\t" + net +
	        " 255.255.255.0\n}\n";
	for (const std::string &entry : words(nvram_safe_get("olsrd_interfaces")))
		text += olsrd_interface(entry);
	std::string hna = nvram_safe_get("olsrd_hna");
	if (!hna.empty()) text += "Hna4{\n" + hna + "\n}\n"; // the owner's block
	return text;
}

void start_olsrd()
{
	if (nvram_invmatch("wk_mode", "olsr")) return;
	stop_olsrd();
	insmod("ipip");
	if (!written(olsrd_conf, olsrd_config(), 0644, "olsrd")) return;
	log_eval_va("olsrd");
}

// ---- routing daemon (bird) ---------------------------------------------------------------

namespace
{

bool on(const char *key) { return nvram_match(key, "on"); }

// The switches the routing pages read, from the mode and the side routes are exchanged on.
void derive_routing_switches()
{
	std::string mode = nvram_safe_get("wk_mode");
	nvram_set("routing_ospf", mode == "ospf" ? "on" : "off");
	nvram_set("routing_rip2", mode == "router" ? "on" : "off");
	nvram_set("routing_bgp", mode == "bgp" ? "on" : "off");
	static const char *const sides[][2] = {
	    {"off", "off"}, {"on", "off"}, {"off", "on"}, {"on", "on"}};
	std::string setting = nvram_safe_get("dr_setting");
	if (auto side = parse_int(setting, 0, 3)) {
		nvram_set("routing_wan", sides[*side][0]);
		nvram_set("routing_lan", sides[*side][1]);
	}
}

// `interface "NAME" ...` of a bird block, or "" (logged) for a name that is none.
std::string bird_interface(const char *indent, const std::string &name, const char *key,
                           const std::string &body)
{
	if (!valid_ifname(name)) {
		refused(key, "an interface name");
		return "";
	}
	return indent + ("interface \"" + name + "\" ") + body;
}

std::string rip_block()
{
	std::string text = "protocol rip Norlo_rip {\n";
	if (on("routing_lan"))
		text += bird_interface("\t", nvram_safe_get("lan_ifname"), "lan_ifname", "{ };\n");
	if (on("routing_wan")) {
		std::string sta = getSTA();
		text += bird_interface("\t", sta.empty() ? nvram_safe_get("wan_ifname") : sta,
		                       "wan_ifname", "{ };\n");
	}
	return text + "\thonor always;\n"
	              "\timport filter { print \"importing\"; accept; };\n"
	              "\texport filter { print \"exporting\"; accept; };\n}\n";
}

// bird's strings know no escapes: a password with a quote or a line break would end the
// string and add directives, so the whole OSPF block is left out (an OSPF without the
// owner's authentication would be worse).
std::string ospf_block()
{
	std::string password = nvram_safe_get(ospf_password_key);
	if (!single_line(password) || password.find('"') != std::string::npos) {
		refused(ospf_password_key, "the routing daemon's quoted string");
		return "";
	}
	std::string body = "{ cost 1; authentication simple; password \"" + password + "\"; };\n";
	std::string text = "protocol ospf Norlo_ospf {\narea 0 {\n";
	if (on("routing_wan"))
		text += bird_interface("", nvram_safe_get("wan_ifname"), "wan_ifname", body);
	if (on("routing_lan"))
		text += bird_interface("", nvram_safe_get("lan_ifname"), "lan_ifname", body);
	return text + "};\n}\n";
}

std::optional<long long> as_number(const char *key)
{
	auto as = parse_int(nvram_safe_get(key), 1, 4294967295LL);
	if (!as) refused(key, "an AS number");
	return as;
}

std::string bgp_block()
{
	auto local = as_number("routing_bgp_as");
	auto remote = as_number("routing_bgp_neighbor_as");
	std::string neighbor = nvram_safe_get("routing_bgp_neighbor_ip");
	bool address = valid_ipv4(neighbor) && usable_host_address(neighbor);
	if (!address) refused("routing_bgp_neighbor_ip", "an IPv4 neighbour address");
	if (!local || !remote || !address) return "";
	return "protocol bgp {\nlocal as " + std::to_string(*local) + ";\nneighbor " + neighbor +
	       " as " + std::to_string(*remote) + ";\nexport all;\nimport all;\n}\n";
}

} // namespace

std::string bird_config()
{
	std::string text = "router id " + get_lan_ipaddr() + ";\n";
	text += "protocol kernel { learn; persist; scan time 10; import all; export all; }\n"
	        "protocol device { scan time 10; } \n"
	        "protocol direct { interface \"*\";}\n";
	if (on("routing_rip2")) text += rip_block();
	if (on("routing_ospf")) text += ospf_block();
	if (on("routing_bgp")) text += bgp_block();
	return text;
}

void start_zebra()
{
	if (has_gateway()) return;
	derive_routing_switches();
	if (!on("routing_rip2") && !on("routing_ospf") && !on("routing_bgp")) return;
	make_private_dir("/tmp/bird", 0744);
	make_private_dir("/tmp/bird/run", 0744);
	// The file holds the OSPF password.
	if (write_file(bird_conf, bird_config(), 0600) != 0) {
		perror(bird_conf);
		return;
	}
	log_eval_va("bird", "-c", bird_conf, "-s", bird_socket);
}
