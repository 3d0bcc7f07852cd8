// The PPP event scripts: pppd runs /tmp/ppp/ip-up when the link has its addresses and
// /tmp/ppp/ip-down when it ends, both links to this executable (ipup and ipdown).
//
// Everything pppd hands over comes from the peer or the access concentrator: addresses are
// parsed as addresses, the interface name is checked as one before it names a file or a
// command, names lose their control characters; a value that fails is dropped (logged).
#include "wan/wan.h"

#include "core/core.h"
#include "core/services.h"
#include "firewall/firewall.h"
#include "platform/board.h"
#include "platform/dns.h"
#include "platform/net.h"
#include "platform/rc.h"
#include "platform/route.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

static const char link_marker[] = "/tmp/ppp/link";

// An event variable without blanks, cut at 127 characters; nullopt when unset.
static std::optional<std::string> event_value(const char *name)
{
	const char *raw = getenv(name);
	if (!raw) return std::nullopt;
	std::string value;
	for (const char *c = raw; *c && value.size() < 127; c++)
		if (*c != ' ' && *c != '\t') value += *c;
	return value;
}

// A peer value of a kind; an unset one is nullopt, an invalid one too (logged).
static std::optional<std::string> peer_address(const char *name)
{
	auto value = event_value(name);
	if (!value || valid_ipv4(*value)) return value;
	vx_loginfo("ipup", "invalid %s from the peer dropped", name);
	return std::nullopt;
}

// A name the peer chose, for the store: printable characters only.
static std::optional<std::string> peer_name(const char *name)
{
	auto value = event_value(name);
	if (!value) return value;
	std::string clean;
	for (unsigned char c : *value)
		if (c >= 0x20 && c != 0x7f) clean += static_cast<char>(c);
	if (clean.size() != value->size())
		vx_loginfo("ipup", "control characters of %s dropped", name);
	return clean;
}

static std::string ppp_interface(int argc, char **argv)
{
	auto name = event_value("IFNAME");
	if (name && valid_ifname(*name)) return *name;
	if (name) vx_loginfo("ipup", "invalid IFNAME from pppd dropped");
	// pppd names the interface in its first argument as well.
	if (argc > 1 && valid_ifname(argv[1])) return argv[1];
	return "";
}

// The link marker gets the interface name appended, through the one writer (a link planted in
// /tmp/ppp is replaced, never followed).
int mark_ppp_link(const std::string &name)
{
	struct stat st {
	};
	bool own = lstat(link_marker, &st) == 0 && S_ISREG(st.st_mode);
	std::string text = (own ? read_file(link_marker, 4096).value_or("") : "") + name;
	if (write_file(link_marker, text, 0644) == 0) return 0;
	int error = errno ? errno : EIO;
	perror(link_marker);
	return error;
}

int ipup_main(int argc, char **argv)
{
	std::string ifname = ppp_interface(argc, argv);
	if (argc > 2 && strcmp(argv[1], "wwan0") == 0 && strcmp(argv[2], "fastpath") == 0) {
		wan_done("wwan0");
		return 0;
	}
	stop_process("listen", "activity listener");
	nvram_set("wan_iface", ifname);
	if (check_action()) return -1;
	if (int error = mark_ppp_link(argc > 1 && valid_ifname(argv[1]) ? argv[1] : ifname))
		return error;
	std::string proto = nvram_safe_get("wan_proto");
	nvram_set("pppd_pppifname", ifname);
	bool pppoe = one_of(proto, {"pppoe", "pppoe_dual"});
	if (pppoe) nvram_set("pppoe_ifname", ifname);

	if (auto local = peer_address("IPLOCAL")) {
		if (!ifname.empty())
			ifconfig(ifname.c_str(), 0x1043, local->c_str(), "255.255.255.255");
		if (pppoe || one_of(proto, {"pptp", "l2tp"}))
			nvram_set("wan_ipaddr_buf", nvram_safe_get("wan_ipaddr"));
		if (pppoe) {
			nvram_set("wan_ipaddr", *local);
			nvram_set("wan_netmask", "255.255.255.255");
		} else if (proto == "pptp") {
			nvram_set("pptp_get_ip", *local);
		} else if (proto == "l2tp") {
			nvram_set("l2tp_get_ip", *local);
		}
	}
	if (auto remote = peer_address("IPREMOTE")) {
		nvram_set("wan_gateway", *remote);
		if (proto == "pptp" && !ifname.empty()) {
			eval_quiet("route", "del", "default");
			route_add(ifname.c_str(), 0, "0.0.0.0", remote->c_str(), "0.0.0.0");
		}
	}
	std::string dns = peer_address("DNS1").value_or("");
	if (auto second = peer_address("DNS2")) dns += (dns.empty() ? "" : " ") + *second;
	nvram_set("wan_get_dns", dns.substr(0, 255));
	if (auto ac = peer_name("AC_NAME")) nvram_set("ppp_get_ac", *ac);
	if (auto service = peer_name("SRV_NAME")) nvram_set("ppp_get_srv", *service);
	if (auto mtu = event_value("MTU")) {
		if (auto value = parse_int(*mtu, 68, 65535))
			nvram_set("wan_run_mtu", std::to_string(*value));
		else
			vx_loginfo("ipup", "invalid MTU from pppd dropped");
	}
	if (ifname.empty()) {
		vx_loginfo("ipup", "no PPP interface named: the WAN is not completed");
		return 0;
	}
	wan_done(ifname.c_str());
	return 0;
}

// A byte count: the stored total or pppd's count of the link, unsigned 64-bit (0 when unset or
// no number).
static uint64_t byte_count(const std::string &text)
{
	return static_cast<uint64_t>(parse_int(text, 0, INT64_MAX).value_or(0));
}

static std::string added(const char *key, const char *variable)
{
	uint64_t total =
	    byte_count(nvram_safe_get(key)) + byte_count(event_value(variable).value_or(""));
	if (total > INT64_MAX) total = INT64_MAX; // the store keeps them as signed ("%lld")
	return vx_snprintf("%lld", static_cast<long long>(total));
}

static void keep_traffic_counters()
{
	nvram_set("ppp_byte_in", added("ppp_byte_in", "BYTES_RCVD"));
	nvram_set("ppp_byte_out", added("ppp_byte_out", "BYTES_SENT"));
	time_t now = time(nullptr);
	nvram_set("ppp_byte_stamp", now > 1087818159 ? std::to_string(now) : "0");
	nvram_async_commit();
}

static void restore_l2tp_route()
{
	std::string physical = nvram_safe_get("wan_ifname");
	nvram_set("wan_get_dns", "");
	dns_to_resolv();
	std::string buf = nvram_safe_get("wan_gateway_buf");
	route_del(physical.c_str(), 0, nvram_safe_get("l2tp_server_ip").c_str(), buf.c_str(),
	          "255.255.255.255");
	nvram_set("wan_gateway", buf);
	route_add(physical.c_str(), 0, "0.0.0.0", buf.c_str(), "0.0.0.0");
}

static void restore_pptp_route()
{
	eval_quiet("route", "del", "default");
	std::string gateway = nvram_safe_get("wan_gateway_buf");
	nvram_set("wan_gateway", gateway);
	if (valid_ipv4(gateway))
		eval_va("route", "add", "default", "gw", gateway);
	else
		refused("wan_gateway_buf", "the default gateway");
	std::string tunnel = nvram_safe_get("pptp_ifname");
	if (valid_ifname(tunnel)) {
		lock_firewall();
		eval_va("iptables", "-t", "nat", "-A", "POSTROUTING", "-o", tunnel, "-j",
		        "MASQUERADE");
		unlock_firewall();
	} else
		refused("pptp_ifname", "the masquerade rule");
}

int ipdown_main(int, char **)
{
	if (check_action()) return -1;
	run_custom_scripts(".ipdown");
	led_control(4, 1);
	run_service_handler("ddns", "stop");
	stop_ntpc();
	unlink(link_marker);
	std::string proto = nvram_safe_get("wan_proto");
	if (proto == "l2tp") restore_l2tp_route();
	if (proto == "pptp") restore_pptp_route();
	nvram_set("pppoe_ifname", "");
	nvram_set("pppd_pppifname", "");
	if (nvram_matchi("ppp_traffic", 1)) keep_traffic_counters();
	if (nvram_matchi("ppp_demand", 1) &&
	    one_of(proto, {"pptp", "l2tp", "pppoe_dual", "pppoe"})) {
		stop_process("listen", "activity listener");
		start_activity_listener();
	}
	return 1;
}
