// PPTP: pppd with the pptp client as its pty, over a physical WAN with a static address or a
// DHCP lease; and what the tunnel methods share: the PPP links, the secrets files and the
// physical route to the tunnel server.
//
// pppd runs the pty line through a shell: the server enters it only as a host name or an IPv4
// address, the local address only as an IPv4 address, or nothing is started (logged by key).
#include "wan/wan.h"

#include "boot/boot.h"
#include "core/core.h"
#include "firewall/firewall.h"
#include "platform/addresses.h"
#include "platform/dns.h"
#include "platform/kernel.h"
#include "platform/net.h"
#include "platform/rc.h"
#include "platform/route.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <cstdio>
#include <unistd.h>

static const char options_path[] = "/tmp/ppp/options.pptp";

bool valid_tunnel_server(const std::string &server)
{
	return valid_ipv4(server) || valid_hostname(server);
}

// ---- what the tunnels share --------------------------------------------------------------------

int ppp_tunnel_links()
{
	if (make_private_dir("/tmp/ppp", 0700) < 0) return -1;
	rc_link("/tmp/ppp/ip-up");
	rc_link("/tmp/ppp/ip-down");
	safe_symlink("/dev/null", "/tmp/ppp/connect-errors");
	return 0;
}

// A word of a secrets file: pppd reads a double-quoted word up to the next unescaped quote.
static std::string secrets_word(const std::string &value)
{
	std::string out = "\"";
	for (char c : value) {
		if (c == '\\' || c == '"') out += '\\';
		out += c;
	}
	return out + "\"";
}

std::optional<std::string> ppp_secrets_line(const std::string &user, const std::string &password)
{
	if (!single_line(user) || !single_line(password)) return std::nullopt;
	return secrets_word(user) + " * " + secrets_word(password) + " *\n";
}

bool write_ppp_secrets(const std::string &user, const std::string &password)
{
	auto line = ppp_secrets_line(user, password);
	if (!line) return refused("ppp_username", "the PPP secrets (a line break)");
	for (const char *path : {"/tmp/ppp/pap-secrets", "/tmp/ppp/chap-secrets"}) {
		if (write_file(path, *line, 0600) == 0) continue;
		perror(path);
		return false;
	}
	if (writeprocsysnet("ipv4/ip_forward", "1") < 0) perror("/proc/sys/net/ipv4/ip_forward");
	return true;
}

// Host routes to the DNS servers over the physical gateway, added or deleted.
static void dns_routes(const std::string &physical, const std::string &gateway, bool add)
{
	for (const auto &server : get_dns_list(DNS_IPV4)) {
		if (add)
			route_add(physical.c_str(), 0, server.c_str(), gateway.c_str(),
			          "255.255.255.255");
		else
			route_del(physical.c_str(), 0, server.c_str(), gateway.c_str(),
			          "255.255.255.255");
	}
}

void tunnel_server_route(const std::string &physical, const char *gateway_key, const char *name_key,
                         const char *ip_key)
{
	std::string gateway = nvram_safe_get(gateway_key);
	if (!valid_ipv4(gateway)) {
		refused(gateway_key, "the gateway to the tunnel server");
		nvram_set(ip_key, getIPFromName(nvram_safe_get(name_key)));
		return;
	}
	// The name is asked over the physical WAN: the resolvers and a default route lead there
	// while it is asked.
	dns_routes(physical, gateway, true);
	route_add(physical.c_str(), 0, "0.0.0.0", gateway.c_str(), "0.0.0.0");
	std::string server = getIPFromName(nvram_safe_get(name_key));
	route_del(physical.c_str(), 0, "0.0.0.0", gateway.c_str(), "0.0.0.0");
	dns_routes(physical, gateway, false);
	nvram_set(ip_key, server);
	if (gateway != "0.0.0.0")
		route_add(physical.c_str(), 0, server.c_str(), gateway.c_str(), "255.255.255.255");
}

// The physical interface with the static address of the store (checked).
void static_physical_address(const std::string &physical)
{
	std::string addr = nvram_safe_get("wan_ipaddr"), mask = nvram_safe_get("wan_netmask");
	if (valid_ifname(physical) && valid_ipv4(addr) && valid_netmask(mask))
		ifconfig(physical.c_str(), 0x1043, addr.c_str(), mask.c_str());
	else
		refused("wan_ipaddr", "the physical WAN address and netmask");
	dns_to_resolv();
}

// The demand link's activity listener on the LAN, in the background.
void start_activity_listener()
{
	std::string lan = nvram_safe_get("lan_ifname");
	pid_t pid;
	if (valid_ifname(lan))
		_evalpid({"listen", lan}, nullptr, 0, &pid);
	else
		refused("lan_ifname", "the activity listener");
}

// Demand: the activity listener, or the forced dial the web interface asked for.
void demand_listener(std::initializer_list<std::string_view> actions)
{
	if (one_of(nvram_safe_get("action_service"), actions)) {
		start_force_to_dial();
		nvram_unset("action_service");
		return;
	}
	start_activity_listener();
}

// ---- the options file ------------------------------------------------------------------------

std::optional<std::string> pptp_options(const std::string &server, const std::string &user)
{
	std::string local = nvram_safe_get("wan_ipaddr");
	bool ok = valid_tunnel_server(server) || refused("pptp_server_name", "the PPTP pty line");
	ok &= valid_ipv4(local) || refused("wan_ipaddr", "the PPTP pty line");
	auto quoted_user = ppp_quoted(user);
	ok &= quoted_user || refused("ppp_username", "the PPP options (it holds a line break)");
	if (!ok) return std::nullopt;
	std::string text = "defaultroute\nusepeerdns\n";
	text += "pty 'pptp " + server + " --localbind " + local + " --nolaunchpppd";
	if (nvram_matchi("pptp_reorder", 0)) text += " --nobuffer";
	text += nvram_matchi("pptp_synchronous", 1) ? " --sync'\nsync\n" : "'\n";
	text += "user " + *quoted_user + "\n";
	if (nvram_matchi("mtu_enable", 1)) {
		if (auto mtu = parse_int(nvram_safe_get("wan_mtu"), 1, 65535))
			text += vx_snprintf("mtu %lld\n", *mtu);
		else
			refused("wan_mtu", "the PPTP MTU");
	}
	if (nvram_matchi("ppp_demand", 1))
		text += vx_snprintf("idle %lld\ndemand\npersist\n%s:%s\nipcp-accept-remote\n"
		                    "ipcp-accept-local\nconnect true\nnoipdefault\nktune\n",
		                    ppp_idle_seconds(), "10.64.64.64", "10.112.112.112");
	text += nvram_matchi("pptp_encrypt", 0) ? "nomppe\nnoccp\n" : "mppe required,stateless\n";
	text += "default-asyncmap\nnopcomp\nnoaccomp\nnovj\nnobsdcomp\nnodeflate\n"
	        "lcp-echo-failure 20\nlcp-echo-interval 3\nlcp-echo-adaptive\nnoipdefault\nlock\n"
	        "noauth\n";
	std::string extra = nvram_safe_get("pptp_extraoptions");
	if (single_line(extra)) {
		if (!extra.empty()) text += extra + "\n";
	} else {
		refused("pptp_extraoptions", "the PPTP options (one line)");
	}
	return text;
}

bool write_pptp_options(const std::string &server, const std::string &user)
{
	if (ppp_tunnel_links() < 0) return false;
	auto text = pptp_options(server, user);
	if (!text) return false;
	if (write_file(options_path, *text, 0600) < 0) {
		perror(options_path);
		return false;
	}
	if (nvram_invmatchi("ppp_demand", 1)) start_redial();
	return true;
}

// ---- the set-up --------------------------------------------------------------------------------

// The lease handler sets dhcpc_done once the physical WAN has its lease and the routes.
static void wait_for_lease(const std::string &physical)
{
	nvram_set("wan_get_dns", "");
	nvram_unset("dhcpc_done");
	start_dhcpc(physical.c_str(), nullptr, nullptr);
	for (int check = 0; check < 61; check++) {
		if (nvram_matchi("dhcpc_done", 1)) break;
		if (check < 60) sleep(1);
	}
	stop_dhcpc();
}

void start_pptp(int redial)
{
	std::string server = nvram_safe_get("pptp_server_name");
	if (!valid_tunnel_server(server)) {
		refused("pptp_server_name", "the PPTP server (a host name or an IPv4 address)");
		vx_loginfo("pptp", "PPTP not started");
		return;
	}
	stop_dhcpc();
	stop_pppoe();
	stop_vpn_modules();
	auto user = ppp_credential("ppp_username"), password = ppp_credential("ppp_passwd");
	if (!user || !password) return;
	bool dhcp = nvram_matchi("pptp_use_dhcp", 1);
	bool options = redial && f_exists(options_path);
	if (!redial) {
		start_pppmodules();
		insmod("gre");
		insmod("pptp");
		// Over DHCP the file is written once the lease gave the local and server addresses.
		options = !dhcp && write_pptp_options(server, *user);
		if (ppp_tunnel_links() < 0 || !write_ppp_secrets(*user, *password)) return;
	}
	std::string physical = ppp_physical();
	nvram_set("pptp_ifname", physical);
	if (dhcp) {
		wait_for_lease(physical);
		options = write_pptp_options(nvram_safe_get("pptp_server_ip"), *user);
	} else {
		static_physical_address(physical);
		tunnel_server_route(physical, "pptp_wan_gateway", "pptp_server_name",
		                    "pptp_server_ip");
	}
	if (!options) {
		vx_loginfo("pptp", "PPTP not started: no usable options file");
		return;
	}
	pid_t pid;
	_log_evalpid({"pppd", "file", options_path}, nullptr, 0, &pid);
	if (nvram_matchi("ppp_demand", 1)) demand_listener({"start_pptp", "start_l2tp"});
	stop_wland();
	start_wland();
	stop_firewall();
	start_firewall();
}

void stop_pptp()
{
	std::string server = nvram_safe_get("pptp_server_ip"),
	            physical = nvram_safe_get("wan_ifname");
	if (valid_ipv4(server) && valid_ifname(physical))
		route_del(physical.c_str(), 0, server.c_str(), nullptr, "255.255.255.255");
	unlink("/tmp/ppp/link");
	stop_process("pppd", "daemon");
	stop_process("pptp", "daemon");
	stop_process("listen", "activity daemon");
}
