// The DHCP client: its start with the options of the store, and its event scripts /tmp/dhcpc
// (main client) and /tmp/dhcpc_tv (IPTV client), links to this executable.
//
// Everything in the event environment comes from the DHCP server: each value is parsed for
// what it is (address, netmask, domain name, number) and a value that fails is dropped with a
// log line before it reaches the store, a file or a command.
// A lease without a usable address and mask is not applied; the classless static routes of
// a lease are installed here, with no outside script.
#include "wan/wan.h"

#include "core/core.h"
#include "firewall/firewall.h"
#include "lan/lan.h"
#include "platform/addresses.h"
#include "platform/dns.h"
#include "platform/net.h"
#include "platform/rc.h"
#include "platform/route.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "services/services.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/sysinfo.h>
#include <unistd.h>

static const char main_pidfile[] = "/var/run/udhcpc.pid";

// ---- the lease as the client hands it over -------------------------------------------------

// Each word an address; the words that are not are dropped one by one.
static std::string address_list(const char *variable, std::string_view text)
{
	std::string list;
	for (const auto &word : words(text, " \t")) {
		if (!valid_ipv4(word)) {
			vx_loginfo("dhcpc", "invalid address in %s from the DHCP server dropped",
			           variable);
			continue;
		}
		if ((" " + list + " ").find(" " + word + " ") == std::string::npos)
			list += (list.empty() ? "" : " ") + word;
	}
	return list;
}

// Checks a value for what its variable holds; lists keep their valid words only.
static bool lease_ok(std::string_view name, std::string &value)
{
	if (!single_line(value)) return false; // a line break inside is no value of any kind
	if (name == "dns") value = address_list("dns", value);
	if (name == "router") {
		value = address_list("router", value);
		value = value.substr(0, value.find(' ')); // the first gateway is the one
	}
	if (name == "dns" || name == "router") return !value.empty();
	if (name == "ip") return usable_host_address(value);
	if (name == "subnet") return valid_netmask(value) && value != "0.0.0.0";
	if (name == "domain") return valid_hostname(value);
	if (name == "lease") {
		// Stored as the number it is ("+00007" is 7), not as the server spelled it.
		auto seconds = parse_int(value, 0, 4294967295L);
		if (seconds) value = std::to_string(*seconds);
		return seconds.has_value();
	}
	if (name == "interface") return valid_ifname(value);
	return true;
}

// The variable as the client set it, without a trailing line end, or nullopt when it is unset
// or fails its check (logged).
static std::optional<std::string> lease_value(const char *variable)
{
	const char *raw = getenv(variable);
	if (!raw) return std::nullopt;
	std::string value = raw;
	while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
	if (lease_ok(variable, value)) return value;
	vx_loginfo("dhcpc", "invalid %s from the DHCP server dropped", variable);
	return std::nullopt;
}

static std::string lease_interface() { return lease_value("interface").value_or(""); }

// The classless static routes of the lease (option 121, else the older 249): pairs of
// "network/length gateway", each parsed before it reaches the routing table; a pair that is
// none is dropped (logged). A route to 0.0.0.0/0 is left to the router option, which the
// completion makes the default route; gateway 0.0.0.0 means on the link.
static void install_classless_routes(const std::string &ifname)
{
	const char *variable = getenv("staticroutes") ? "staticroutes" : "msstaticroutes";
	const char *raw = getenv(variable);
	if (!raw || !valid_ifname(ifname)) return;
	auto fields = words(raw, " \t\n");
	for (size_t i = 0; i < fields.size(); i += 2) {
		auto length = ipv4_prefix(fields[i]);
		std::string network = fields[i].substr(0, fields[i].find('/'));
		std::string gateway = i + 1 < fields.size() ? fields[i + 1] : "";
		if (!length || !valid_ipv4(gateway) ||
		    network_address(network.c_str(), prefix_netmask(*length).c_str()) != network) {
			vx_loginfo("dhcpc", "invalid route %zu in %s from the DHCP server dropped",
			           i / 2 + 1, variable);
			continue;
		}
		if (*length == 0) continue;
		std::vector<std::string> argv = {"ip", "route", "replace", fields[i]};
		if (gateway != "0.0.0.0") argv.insert(argv.end(), {"via", gateway});
		argv.insert(argv.end(), {"dev", ifname});
		_evalpid(argv, nullptr, 0, nullptr);
	}
}

static long long uptime_seconds()
{
	struct sysinfo info {
	};
	sysinfo(&info);
	return info.uptime;
}

void write_lease_expiry(long long seconds)
{
	std::string text = std::to_string(seconds + uptime_seconds());
	if (write_file("/tmp/udhcpc.expires", text, 0644) < 0) perror("/tmp/udhcpc.expires");
}

static void forget_lease_time()
{
	unlink("/tmp/get_lease_time");
	unlink("/tmp/lease_time");
}

// ---- start and stop ------------------------------------------------------------------------

// What the client and its event script get of our environment: the search path and the
// program's own settings, nothing that could pass for a lease value.
static const char *const kept_variables[] = {"PATH", "NVRAM_DIR", "NVRAM_IMAGE", "ROUTER_BRAND",
                                             "WIFI_RADIOS_FILE"};

static std::vector<std::string> client_environment()
{
	std::vector<std::string> env;
	for (const char *name : kept_variables)
		if (const char *value = getenv(name))
			env.push_back(std::string(name) + "=" + value);
	if (!getenv("PATH")) env.push_back("PATH=/sbin:/usr/sbin:/bin:/usr/bin");
	return env;
}

static std::string user_class_hex(const std::string &text)
{
	std::string hex = "0x4d:";
	for (unsigned char c : text) hex += vx_snprintf("%02X", c);
	return hex;
}

// A free-text option of the store for one argument: it must stay one line.
static bool option_ok(const std::string &value, const char *key)
{
	return !value.empty() && (single_line(value) || refused(key, "a DHCP client option"));
}

// Each rule deleted first, so that a restart does not add it twice.
static void mangle_rule(const char *program, std::vector<std::string> rule)
{
	std::vector<std::string> argv = {program, "-t", "mangle", "-D"};
	argv.insert(argv.end(), rule.begin(), rule.end());
	_evalpid(argv, nullptr, 0, nullptr);
	argv[3] = "-A";
	_evalpid(argv, nullptr, 0, nullptr);
}

void vlan_priority(const std::string &ifname)
{
	eval_va("vconfig", "set_egress_map", ifname, "0", "6");
	eval_va("vconfig", "set_egress_map", ifname, "1", "0");
	insmod("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter "
	       "ip6table_mangle xt_DSCP xt_CLASSIFY");
	std::vector<const char *> programs = {"iptables"};
	if (nvram_match("ipv6_enable", "1")) programs.push_back("ip6tables");
	for (const char *program : programs) {
		mangle_rule(program,
		            {"PREROUTING", "-i", ifname, "-j", "MARK", "--set-mark", "0x100000"});
		mangle_rule(program,
		            {"POSTROUTING", "-o", ifname, "-j", "MARK", "--set-mark", "0x100000"});
		mangle_rule(program, {"POSTROUTING", "-m", "mark", "--mark", "0x100000", "-j",
		                      "CLASSIFY", "--set-class", "0:1"});
	}
	if (nvram_match("ipv6_enable", "1"))
		mangle_rule("ip6tables", {"POSTROUTING", "-o", ifname, "-p", "udp", "--dport",
		                          "547", "-j", "CLASSIFY", "--set-class", "0:0"});
}

void start_dhcpc(const char *ifname, const char *pidfile, const char *script)
{
	std::string hostname = nvram_safe_get("wan_hostname");
	std::string vendorclass = nvram_safe_get("dhcpc_vendorclass");
	std::string userclass = nvram_safe_get("dhcp_userclass");
	std::string authentication = nvram_safe_get("dhcp_authentication");
	std::string clientid = nvram_safe_get("dhcp_clientid");
	std::string requestip = nvram_safe_get("dhcpc_requestip");
	rc_link("/tmp/dhcpc");
	bool main_client = pidfile == nullptr;
	if (main_client) pidfile = main_pidfile;
	for (const char *key :
	     {"wan_get_dns", "wan_gateway", "wan_ipaddr", "wan_netmask", "wan_get_domain"})
		nvram_set(key, "");
	stop_process("udhcpc", "DHCP client");
	if (!ifname || !valid_ifname(ifname)) {
		vx_loginfo("udhcpc", "no valid interface for the DHCP client");
		return;
	}

	std::vector<std::string> argv = {
	    "udhcpc", "-i", ifname, "-p", pidfile, "-s", script ? script : "/tmp/dhcpc"};
	if (nvram_match("lan_ifname", ifname)) argv.push_back("-B");
	argv.insert(argv.end(), {"-O", "routes"});
	if (nvram_default_matchi("dhcpc_121", 1, 1))
		argv.insert(argv.end(), {"-O", "msstaticroutes", "-O", "staticroutes"});
	bool auth = nvram_match("wan_proto", "dhcp_auth");
	std::vector<size_t> secret; // the authentication value never reaches the command log
	if (auth) {
		if (option_ok(authentication, "dhcp_authentication")) {
			argv.insert(argv.end(), {"-x", "0x5a:" + authentication});
			secret.push_back(argv.size() - 1);
		}
		if (option_ok(clientid, "dhcp_clientid"))
			argv.insert(argv.end(), {"-x", "0x3d:" + clientid});
		if (option_ok(vendorclass, "dhcpc_vendorclass"))
			argv.insert(argv.end(), {"-V", vendorclass});
		if (!userclass.empty()) argv.insert(argv.end(), {"-x", user_class_hex(userclass)});
	} else if (main_client && option_ok(vendorclass, "dhcpc_vendorclass")) {
		argv.insert(argv.end(), {"-V", vendorclass});
	}
	if (main_client && !requestip.empty()) {
		if (valid_ipv4(requestip))
			argv.insert(argv.end(), {"-r", requestip});
		else
			refused("dhcpc_requestip", "the address to request");
	}
	if (main_client && !hostname.empty()) {
		if (valid_hostname(hostname))
			argv.insert(argv.end(), {"-x", "hostname:" + hostname});
		else
			refused("wan_hostname", "the host name sent to the DHCP server");
	}
	if (nvram_match("wan_priority", "1") && isvlan(ifname)) vlan_priority(ifname);

	std::vector<std::string> env = client_environment();
	pid_t pid;
	_log_evalpid(argv, nullptr, 0, &pid, &env, &secret);
}

// Only the main client's pid, and only when it is a running udhcpc: a stale pid file must
// not make us signal whatever process has that number now.
void stop_dhcpc()
{
	auto text = read_file(main_pidfile);
	if (!text) return;
	std::string pid_text = *text;
	while (!pid_text.empty() && (pid_text.back() == '\n' || pid_text.back() == ' '))
		pid_text.pop_back();
	auto pid = parse_int(pid_text, 2, 4194304);
	if (!pid) return;
	bool running = false;
	for (pid_t client : pidsof("udhcpc")) running |= client == *pid;
	if (!running) return;
	vx_loginfo("udhcpc", "udhcp client process successfully stopped");
	kill(static_cast<pid_t>(*pid), SIGTERM);
}

// ---- event script ----------------------------------------------------------------------------

static void restart_wland() { start_wland(); }

// The default route by the gateway, after every route of the interface is gone.
static void delete_routes(const std::string &ifname)
{
	// Successful deletions do not count; the loop ends at the eleventh failure.
	for (int failures = 0; failures <= 10;)
		if (route_del(ifname.c_str(), 0, nullptr, nullptr, nullptr) != 0) failures++;
}

static void dns_host_routes(const std::string &ifname, const std::string &gateway)
{
	for (const auto &server : get_dns_list(DNS_IPV4))
		route_add(ifname.c_str(), 0, server.c_str(), gateway.c_str(), "255.255.255.255");
}

// The network of an address under a mask: a route's destination has no host bits.
static std::string network_of(const std::string &addr, const std::string &mask)
{
	in_addr a, m;
	if (inet_pton(AF_INET, addr.c_str(), &a) != 1 || inet_pton(AF_INET, mask.c_str(), &m) != 1)
		return addr;
	a.s_addr &= m.s_addr;
	char text[INET_ADDRSTRLEN];
	return inet_ntop(AF_INET, &a, text, sizeof(text)) ? text : addr;
}

static void keep_gateway_buf()
{
	if (nvram_exists("wan_gateway"))
		nvram_set("wan_gateway_buf", nvram_safe_get("wan_gateway"));
	else
		nvram_unset("wan_gateway_buf");
}

static void pptp_lease(const std::string &ifname)
{
	std::string gateway = nvram_safe_get("wan_gateway");
	dns_to_resolv();
	dns_host_routes(ifname, gateway);
	route_add(ifname.c_str(), 0, "0.0.0.0", gateway.c_str(), "0.0.0.0");
	keep_gateway_buf();
	std::string server = getIPFromName(nvram_safe_get("pptp_server_name"));
	if (server != "0.0.0.0") nvram_set("pptp_server_ip", server);
	server = nvram_safe_get("pptp_server_ip");
	std::string mask = nvram_safe_get("wan_netmask");
	if (gateway == "0.0.0.0" || mask == "0.0.0.0" || !valid_netmask(mask))
		route_add(ifname.c_str(), 0, server.c_str(),
		          nvram_safe_get("wan_gateway_buf").c_str(), "255.255.255.255");
	else
		route_add(ifname.c_str(), 0, network_of(server, mask).c_str(), gateway.c_str(),
		          mask.c_str());
}

static void l2tp_lease(const std::string &ifname)
{
	std::string gateway = nvram_safe_get("wan_gateway");
	dns_to_resolv();
	dns_host_routes(ifname, gateway);
	keep_gateway_buf();
	std::string server = getIPFromName(nvram_safe_get("l2tp_server_name"));
	if (server != "0.0.0.0") nvram_set("l2tp_server_ip", server);
	route_del(ifname.c_str(), 0, gateway.c_str(), nullptr, "255.255.255.255");
	route_add(ifname.c_str(), 0, nvram_safe_get("l2tp_server_ip").c_str(),
	          nvram_safe_get("wan_gateway_buf").c_str(), "255.255.255.255");
	start_firewall();
	start_l2tp_boot();
}

static void heartbeat_lease(const std::string &ifname)
{
	delete_routes(ifname);
	route_add(ifname.c_str(), 0, "0.0.0.0", nvram_safe_get("wan_gateway").c_str(), "0.0.0.0");
	dns_to_resolv();
	start_firewall();
	restart_wland();
	start_heartbeat_boot();
}

static int lan_lease(const std::string &ifname)
{
	if (auto domain = lease_value("domain")) nvram_set("wan_get_domain", *domain);
	if (auto dns = lease_value("dns")) nvram_set("lan_dhcpdns", *dns);
	if (auto router = lease_value("router")) nvram_set("lan_dhcpgw", *router);
	auto ip = lease_value("ip"), subnet = lease_value("subnet");
	if (!ip || !subnet) return 0;
	nvram_set("lan_dhcpaddr", *ip);
	nvram_set("lan_dhcpmask", *subnet);
	eval_va("ifconfig", ifname, *ip, "netmask", *subnet, "up");
	write_hosts();
	start_set_routes();
	dns_to_resolv();
	restart_dnsmasq();
	start_wan_service();
	nvram_seti("dhcpc_done", 1);
	return 0;
}

// Stores the value under key; true when that changed the stored value.
static bool store_changed(const char *key, const std::string &value)
{
	bool changed = nvram_safe_get(key) != value;
	nvram_set(key, value);
	return changed;
}

static int dhcpc_bound()
{
	nvram_unset("dhcpc_done");
	std::string ifname = lease_interface();
	nvram_unset("lan_dhcpaddr");
	nvram_unset("lan_dhcpmask");
	if (!ifname.empty() && nvram_match("lan_ifname", ifname)) return lan_lease(ifname);

	std::string proto = nvram_safe_get("wan_proto");
	if (proto == "iphone") stop_process("ipheth-loop", "IPhone Pairing Daemon");
	bool tunnel = (proto == "pptp" && nvram_matchi("pptp_use_dhcp", 1)) ||
	              (proto == "l2tp" && nvram_matchi("l2tp_use_dhcp", 1)) ||
	              (proto == "pppoe_dual" && nvram_matchi("pptp_use_dhcp", 1));
	// Without an address and a mask there is nothing to configure: the lease is not applied
	// and the WAN is not reported up.
	auto ip = lease_value("ip"), subnet = lease_value("subnet");
	if (ifname.empty() || !ip || !subnet) {
		vx_loginfo("dhcpc", "a lease without a usable interface, address and netmask is "
		                    "not applied");
		return 0;
	}
	bool changed = false;
	// The tunnel's own copies: whole addresses, up to 15 characters.
	std::string tunnel_ip, tunnel_mask;
	if (tunnel)
		tunnel_ip = *ip;
	else
		changed |= nvram_safe_get("wan_ipaddr") != *ip;
	nvram_set("wan_ipaddr", *ip);
	if (tunnel)
		tunnel_mask = *subnet;
	else
		changed |= store_changed("wan_netmask", *subnet);
	if (auto router = lease_value("router")) changed |= store_changed("wan_gateway", *router);
	bool new_servers = false;
	if (auto dns = lease_value("dns")) new_servers = store_changed("wan_get_dns", *dns);
	if (auto domain = lease_value("domain"))
		changed |= store_changed("wan_get_domain", *domain);
	if (auto lease = lease_value("lease")) {
		nvram_set("wan_lease", *lease);
		write_lease_expiry(leading_int(*lease, 0, 4294967295LL));
	}
	if (!changed) {
		// New servers alone do not complete the WAN again, but the resolver files follow.
		if (new_servers) dns_to_resolv();
		install_classless_routes(ifname);
		return 0;
	}

	stop_firewall();
	std::string addr = tunnel ? tunnel_ip : nvram_safe_get("wan_ipaddr");
	std::string mask = tunnel ? tunnel_mask : nvram_safe_get("wan_netmask");
	eval_va("ifconfig", ifname, addr, "netmask", mask, "up");
	if (proto == "heartbeat") {
		heartbeat_lease(ifname);
	} else if (tunnel && proto == "pptp") {
		pptp_lease(ifname);
	} else if (tunnel && proto == "l2tp") {
		l2tp_lease(ifname);
	} else if (tunnel) {
		dns_to_resolv();
		start_firewall();
		start_pppoe_dual(0);
	} else {
		wan_done(ifname.c_str());
	}
	install_classless_routes(ifname);
	nvram_seti("dhcpc_done", 1);
	return 0;
}

static void dhcpc_deconfig()
{
	airbag_setpostinfo("dhcpc deconfig");
	std::string ifname = lease_interface();
	for (const char *key : {"lan_dhcpaddr", "lan_dhcpmask", "lan_dhcpgw", "lan_dhcpdns"})
		nvram_unset(key);
	if (!ifname.empty() && nvram_match("lan_ifname", ifname)) {
		write_lease_expiry(0);
		forget_lease_time();
		nvram_seti("wan_lease", 0);
		return;
	}
	if (!ifname.empty()) eval_va("ifconfig", ifname, "0.0.0.0", "up");
	drop_wan_lease();
}

void drop_wan_lease()
{
	write_lease_expiry(0);
	for (const char *key : {"wan_ipaddr", "wan_netmask", "wan_gateway"})
		nvram_set(key, "0.0.0.0");
	nvram_set("wan_get_dns", "");
	nvram_seti("wan_lease", 0);
	forget_lease_time();
	// Without its address the WAN is not up, and the resolvers are no longer reachable.
	nvram_seti("wanup", 0);
	dns_to_resolv();
}

static void dhcpc_update()
{
	airbag_setpostinfo("dhcpc update");
	std::string ifname = lease_interface();
	if (!ifname.empty() && nvram_match("lan_ifname", ifname)) return;
	const struct {
		const char *variable, *key;
	} pairs[] = {{"ip", "wan_ipaddr"},         {"subnet", "wan_netmask"},
	             {"router", "wan_gateway"},    {"dns", "wan_get_dns"},
	             {"domain", "wan_get_domain"}, {"lease", "wan_lease"}};
	int changes = 0;
	bool new_servers = false;
	for (const auto &p : pairs) {
		auto value = lease_value(p.variable);
		if (value && nvram_safe_get(p.key) != *value) {
			nvram_set(p.key, *value);
			changes++;
			new_servers |= p.key == std::string_view("wan_get_dns");
		}
	}
	if (auto lease = lease_value("lease"))
		write_lease_expiry(leading_int(*lease, 0, 4294967295LL));
	if (changes) set_host_domain_name();
	if (new_servers) dns_to_resolv();
}

// udhcpc names the event in its first argument; a name is matched as a substring.
static bool event_is(const char *event, const char *name) { return strstr(event, name) != nullptr; }

int dhcpc_main(int argc, char **argv)
{
	if (check_action()) return -1;
	if (argc < 2 || !argv[1]) return 22;
	const char *event = argv[1];
	if (event_is(event, "deconfig")) {
		dhcpc_deconfig();
		return 0;
	}
	if (event_is(event, "bound")) {
		airbag_setpostinfo("dhcpc bound");
		return dhcpc_bound();
	}
	if (event_is(event, "renew")) {
		airbag_setpostinfo("dhcpc renew");
		dhcpc_bound();
		return 0;
	}
	if (event_is(event, "update")) {
		dhcpc_update();
		return 0;
	}
	if (event_is(event, "mbim")) {
		airbag_setpostinfo("dhcpc renew");
		stop_firewall();
		wan_done(nvram_safe_get("wan_ifname").c_str());
		nvram_seti("dhcpc_done", 1);
		return 0;
	}
	return 22;
}

// ---- IPTV client -----------------------------------------------------------------------------

static int dhcpc_tv_bound()
{
	std::string ifname = lease_interface();
	auto ip = lease_value("ip"), subnet = lease_value("subnet");
	if (ifname.empty() || !ip || !subnet) return 0;
	nvram_set("tvnicaddr", *ip);
	eval_va("ifconfig", ifname, *ip, "netmask", *subnet, "broadcast",
	        get_broadcast(ip->c_str(), subnet->c_str()), "multicast");
	install_classless_routes(ifname);
	return 0;
}

int dhcpc_tv_main(int argc, char **argv)
{
	if (check_action()) return -1;
	if (argc < 2 || !argv[1]) return 22;
	const char *event = argv[1];
	if (event_is(event, "deconfig")) return 0;
	if (event_is(event, "bound") || event_is(event, "renew") || event_is(event, "update"))
		return dhcpc_tv_bound();
	return 22;
}
