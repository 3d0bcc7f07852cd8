// IPv6: the kernel switch, the DHCPv6 client with prefix delegation and its event script, the
// router advertisements, the DHCPv6 server and the 6in4 tunnel to a tunnel broker.
//
// What the DHCPv6 server hands the client's event script is outside input: domains are parsed
// as domain names, servers one by one as IPv6 addresses, before they reach the store or a file.
// Interface names are checked before they enter a /proc path, a command or a configuration
// block.
//
// The client's configuration is written to /tmp/dhcp6c.conf, the file the client is started
// on (one description of the router names /etc/dhcp6c.conf for it).
#include "wan/wan.h"

#include "build_settings.h"
#include "core/core.h"
#include "core/dispatcher.h"
#include "lan/lan.h"
#include "platform/addresses.h"
#include "platform/dns.h"
#include "platform/net.h"
#include "platform/route.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Where the installed daemons keep their identities, and what the client's command line may
// hold (build setting DHCP6_DAEMONS).
static const bool stock_daemons = DHCP6_STOCK_DAEMONS != 0;
static const char *const duid_directory = stock_daemons ? "/var/lib/dhcpv6" : "/var";
static const char dhcp6c_conf_path[] = "/tmp/dhcp6c.conf";
static const char dhcp6s_conf_path[] = "/tmp/dhcp6s.conf";
static const char radvd_conf_path[] = "/tmp/radvd.conf";
// The client's event script. The stock client runs only a regular file its own user owns
// (no link): it gets a root-owned wrapper that hands over to the installed link.
static const char installed_script[] = "/sbin/dhcp6c-state";
static const char *const client_script = stock_daemons ? "/tmp/dhcp6c-state" : installed_script;

// ---- pure parts ------------------------------------------------------------------------------

int ipv6_prefix_length()
{
	auto length = parse_int(nvram_safe_get("ipv6_pf_len"), 0, 128);
	return length && *length != 0 ? static_cast<int>(*length) : 64;
}

std::string ipv6_prefix_of(std::string_view address, int length)
{
	in6_addr addr;
	if (!valid_ipv6(address) || inet_pton(AF_INET6, std::string(address).c_str(), &addr) != 1)
		return "";
	if (length < 0) length = 0;
	if (length > 128) length = 128;
	int cleared = 128 - length;
	for (int byte = 15; cleared >= 8; byte--, cleared -= 8) addr.s6_addr[byte] = 0;
	if (cleared > 0)
		addr.s6_addr[15 - (128 - length) / 8] &= static_cast<uint8_t>(0xff << cleared);
	char text[INET6_ADDRSTRLEN];
	return inet_ntop(AF_INET6, &addr, text, sizeof(text)) ? text : "";
}

std::string dhcp6_duid(std::string_view mac)
{
	unsigned char bytes[6];
	if (!valid_mac(mac) || !ether_atoe(mac, bytes)) return "";
	uint16_t length = 10;
	std::string duid(reinterpret_cast<const char *>(&length), sizeof(length));
	duid += std::string("\x00\x03\x00\x01", 4);
	duid.append(reinterpret_cast<const char *>(bytes), sizeof(bytes));
	return duid;
}

static bool is_hex_digit(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string raw_option_bytes(std::string_view hex)
{
	if (hex.empty() || hex.size() % 2) return "";
	std::string pairs;
	for (size_t i = 0; i < hex.size(); i += 2) {
		if (!is_hex_digit(hex[i]) || !is_hex_digit(hex[i + 1])) return "";
		if (i) pairs += ':';
		pairs.append(hex.substr(i, 2));
	}
	return pairs;
}

// A length-prefixed option of the store's text, its bytes in hexadecimal.
static std::string counted_bytes(const char *head, const std::string &text)
{
	std::string line = vx_snprintf("%s%02zX:%02zX", head, text.size() >> 8, text.size() & 0xff);
	for (unsigned char c : text) line += vx_snprintf(":%02X", c);
	return line + ";\n";
}

static std::string raw_options()
{
	std::string lines = "send raw-option 6 00:0b:00:11:00:17:00:18;\n";
	struct {
		const char *key, *code;
	} const hex_options[] = {{"dhcp6c_authentication", "11"}, {"dhcp6c_clientid", "1"}};
	for (const auto &option : hex_options) {
		std::string value = nvram_safe_get(option.key);
		if (value.empty()) continue;
		std::string pairs = raw_option_bytes(value);
		if (pairs.empty())
			refused(option.key, "a DHCPv6 raw option (even-length hexadecimal)");
		else
			lines +=
			    vx_snprintf("send raw-option %s %s;\n", option.code, pairs.c_str());
	}
	std::string vendorclass = nvram_safe_get("dhcp6c_vendorclass");
	if (!vendorclass.empty())
		lines += counted_bytes("send raw-option 16 00:00:04:0e:", vendorclass);
	std::string userclass = nvram_safe_get("dhcp6c_userclass");
	if (!userclass.empty()) lines += counted_bytes("send raw-option 15 ", userclass);
	return lines;
}

std::string dhcp6c_conf(const std::string &face, bool raw_options_taken)
{
	int length = ipv6_prefix_length();
	std::string conf = vx_snprintf("interface %s {\n send ia-pd 0;\n send rapid-commit;\n"
	                               " request domain-name-servers;\n"
	                               " script \"%s\";\n",
	                               face.c_str(), client_script);
	if (nvram_match("wan_proto", "dhcp_auth")) {
		if (raw_options_taken)
			conf += raw_options();
		else
			vx_loginfo("dhcp6c", "the installed client takes no raw options: left out");
	}
	conf += vx_snprintf("};\nid-assoc pd 0 {\nprefix ::/%d infinity;\n", length);
	std::string list = nvram_matchi("dhcp6c_custom", 0)
	                       ? "br0"
	                       : nvram_safe_get("dnsipv6_interfaces").substr(0, 127);
	int sla_id = 0;
	for (const auto &ifname : words(list, " ")) {
		if (!valid_ifname(ifname)) {
			refused("dnsipv6_interfaces", "a DHCPv6 prefix interface");
			continue;
		}
		conf += vx_snprintf(" prefix-interface %s {\n  sla-id %d;\n  sla-len %d;\n };\n",
		                    ifname.c_str(), sla_id++, length > 64 ? 0 : 64 - length);
	}
	return conf + "};\nid-assoc na 0 { };\n";
}

static std::string lan_ifname_checked()
{
	std::string lan = nvram_safe_get("lan_ifname");
	return valid_ifname(lan) ? lan : "";
}

// A whole number of the store, or nullopt when the key is empty or holds no such number
// (logged).
static std::optional<long long> stored_number(const char *key, long long min, long long max)
{
	std::string text = nvram_safe_get(key);
	if (text.empty()) return std::nullopt;
	auto value = parse_int(text, min, max);
	if (!value) refused(key, "a number");
	return value;
}

// wan_mtu, 1500 when empty.
static long long wan_mtu() { return stored_number("wan_mtu", 0, 65535).value_or(1500); }

// The advertised link MTU, or 0 for none: radvd refuses anything below 1280 and then
// advertises nothing at all, and a value above the LAN link's own is no use to a host.
static long long advertised_mtu(const std::string &type, const std::string &lan)
{
	long long mtu;
	if (!nvram_empty("ipv6_mtu"))
		mtu = stored_number("ipv6_mtu", 0, 65535).value_or(0);
	else
		mtu = type == "ipv6native" ? wan_mtu() : wan_mtu() - 20;
	long long link = parse_int(getMTU(lan.c_str()), 1280, 65535).value_or(65535);
	if (mtu >= 1280 && mtu <= link) return mtu;
	vx_loginfo("radvd", "link MTU %lld outside 1280..%lld: none advertised", mtu, link);
	return 0;
}

static bool managed_addresses()
{
	return nvram_matchi("dhcp6s_enable", 1) &&
	       (nvram_matchi("dhcp6s_seq_ips", 1) || !nvram_empty("dhcp6s_hosts"));
}

std::string radvd_conf()
{
	std::string lan = lan_ifname_checked();
	if (lan.empty()) {
		refused("lan_ifname", "the router advertisements");
		return "";
	}
	std::string type = nvram_safe_get("ipv6_typ");
	bool managed = managed_addresses();
	long long mtu = advertised_mtu(type, lan);
	std::string prefix = "0:0:0:1::";
	if (type != "ipv6to4") {
		prefix = nvram_safe_get("ipv6_prefix");
		if (!prefix.empty() && !valid_ipv6(prefix)) {
			refused("ipv6_prefix", "the advertised prefix");
			prefix = "";
		}
		if (prefix.empty()) prefix = "::";
	}
	std::string base6to4;
	if (type == "ipv6to4") base6to4 = "  Base6to4Interface " + safe_get_wan_face() + ";\n";
	std::string conf = vx_snprintf(
	    "interface %s\n{\n IgnoreIfMissing on;\n AdvSendAdvert on;\n MinRtrAdvInterval 3;\n"
	    " MaxRtrAdvInterval 10;\n AdvHomeAgentFlag off;\n AdvManagedFlag %s;\n"
	    " AdvOtherConfigFlag on;\n",
	    lan.c_str(), managed ? "on" : "off");
	if (mtu) conf += vx_snprintf(" AdvLinkMTU %lld;\n", mtu);
	conf += vx_snprintf(" prefix %s/64 \n {\n  AdvOnLink on;\n  AdvAutonomous %s;\n"
	                    "  AdvValidLifetime 30;\n  AdvPreferredLifetime 20;\n%s };\n",
	                    prefix.c_str(), managed ? "off" : "on", base6to4.c_str());
	std::vector<std::string> servers = get_dns_list(DNS_IPV6);
	if (!servers.empty()) {
		conf += " RDNSS";
		for (const auto &server : servers) conf += " " + server;
		conf += "{};\n";
	}
	return conf + "};\n";
}

// The first domain of a blank-separated list of domains, which the store keeps checked.
static std::string first_word(const std::string &list)
{
	auto all = words(list, " ");
	return all.empty() ? "" : all.front();
}

std::string dhcp6s_conf()
{
	std::string lan = lan_ifname_checked();
	if (lan.empty()) {
		refused("lan_ifname", "the DHCPv6 server");
		return "";
	}
	std::string conf = "option refreshtime 900;\n";
	std::vector<std::string> servers;
	if (nvram_matchi("dnsmasq_enable", 1)) {
		if (auto own = getifaddr_any(lan.c_str(), AF_INET6)) servers.push_back(*own);
	} else {
		servers = get_dns_list(DNS_IPV6); // an IPv4 server makes the file unreadable
	}
	if (!servers.empty()) {
		conf += "option domain-name-servers";
		for (const auto &server : servers) conf += " " + server;
		conf += ";\n";
	}
	std::string domain = first_word(nvram_safe_get("ipv6_get_domain"));
	if (valid_hostname(domain)) conf += "option domain-name \"" + domain + "\";\n";
	conf += "\ninterface " + lan + " {\n\tallow rapid-commit;\n";
	std::string prefix = nvram_safe_get("ipv6_prefix");
	bool pool = nvram_matchi("dhcp6s_seq_ips", 1);
	if (pool && !valid_ipv6(prefix + "1000")) {
		refused("ipv6_prefix", "the DHCPv6 address pool");
		pool = false;
	}
	if (pool)
		conf += "\taddress-pool pool1 30 86400;\n};\npool pool1 {\n \t range " + prefix +
		        "1000 to " + prefix + "ffff;\n};\n";
	else
		conf += "};\n";
	std::string hosts = nvram_safe_get("dhcp6s_hosts");
	if (!hosts.empty()) conf += "\n" + hosts + "\n"; // the owner's own host lines
	return conf;
}

// ---- the kernel switch -----------------------------------------------------------------------

// The interface whose router advertisements the router takes.
static std::string ra_target()
{
	return nvram_match("wan_proto", "disabled") ? lan_ifname_checked() : safe_get_wan_face();
}

static void set_accept_ra(const std::string &ifname, const char *value)
{
	if (valid_ifname(ifname))
		writeprocsysnet(vx_snprintf("ipv6/conf/%s/accept_ra", ifname.c_str()).c_str(),
		                value);
}

void start_ipv6()
{
	if (nvram_matchi("ipv6_enable", 0)) {
		writeprocsysnet("ipv6/conf/all/disable_ipv6", "1");
		return;
	}
	insmod("ipv6 tunnel4 ip_tunnel sit xfrm_algo esp6 ah6 mip6 tunnel6 ip6_tunnel "
	       "xfrm6_mode_beet xfrm6_mode_ro xfrm6_mode_transport xfrm6_mode_tunnel xfrm6_tunnel "
	       "xfrm_ipcomp ipcomp6");
	set_accept_ra(ra_target(), "2");
	writeprocsysnet("ipv6/conf/all/disable_ipv6", "0");
	vx_loginfo("ipv6", "successfully started");
}

void stop_ipv6()
{
	rmmod("ipcomp6 xfrm6_tunnel xfrm6_mode_tunnel xfrm6_mode_transport xfrm6_mode "
	      "xfrm6_mode_beet ip6_tunnel tunnel6 mip6 ah6 esp6 ipv6");
	set_accept_ra(ra_target(), "1");
	writeprocsysnet("ipv6/conf/all/disable_ipv6", "1");
	vx_loginfo("ipv6", "successfully stopped");
}

// ---- DHCPv6 client -----------------------------------------------------------------------------

// The DUID file of a daemon ("dhcp6c" or "dhcp6s"), replaced only when the MAC parses.
static void write_duid(const char *daemon, const std::string &mac)
{
	std::string duid = dhcp6_duid(mac);
	if (duid.empty()) {
		vx_loginfo(daemon, "no valid MAC for the DUID: the DUID file is kept");
		return;
	}
	if (stock_daemons) mkdir("/var/lib", 0755); // a fresh /var has no such directory
	mkdir(duid_directory, 0755);
	std::string path = vx_snprintf("%s/%s_duid", duid_directory, daemon);
	unlink(path.c_str());
	write_file(path.c_str(), duid, 0644);
}

// The client forks into the background; one that is gone at once did not start (a stock
// client handed options it lacks prints its usage and exits 0).
static void check_started(const char *name)
{
	for (int tick = 0; tick < 50; tick++) {
		if (!pidsof(name).empty()) return;
		usleep(20 * 1000);
	}
	vx_loginfo(name, "exited at once: the start failed");
	service_failed();
}

void start_dhcp6c()
{
	if (!nvram_matchi("ipv6_enable", 1) || !nvram_match("ipv6_typ", "ipv6pd")) return;
	for (const char *key : {"ipv6_prefix", "ipv6_rtr_addr", "ipv6_get_dns"}) nvram_unset(key);
	std::string mac = get_wan_hwaddr();
	if (mac.empty()) mac = nvram_safe_get("et0macaddr_safe");
	write_duid("dhcp6c", mac);
	std::string face = safe_get_wan_face();
	if (!valid_ifname(face)) {
		vx_loginfo("dhcp6c", "no valid WAN interface for the DHCPv6 client");
		return;
	}
	if (stock_daemons)
		write_file(client_script,
		           vx_snprintf("#!/bin/sh\nexec %s \"$@\"\n", installed_script), 0755);
	if (!nvram_matchi("dhcp6c_custom", 1))
		write_file(dhcp6c_conf_path, dhcp6c_conf(face, !stock_daemons));
	else if (nvram_exists("dhcp6c_conf"))
		write_file(dhcp6c_conf_path, nvram_safe_get("dhcp6c_conf"));
	if (nvram_match("wan_priority", "1") && isvlan(face.c_str())) vlan_priority(face);

	std::vector<std::string> argv = {"dhcp6c"};
	if (!stock_daemons && nvram_match("dhcp6c_norelease", "1")) argv.push_back("-n");
	argv.insert(argv.end(), {"-c", dhcp6c_conf_path});
	if (!stock_daemons) argv.insert(argv.end(), {"-T", "LL"});
	argv.push_back(face);
	if (_log_evalpid(argv, nullptr, 0, nullptr) == 0)
		check_started("dhcp6c");
	else
		service_failed();
}

// ---- the client's event script ----------------------------------------------------------------

// The event variable as the client set it, or nullopt when unset or not one line.
static std::optional<std::string> event_value(const char *variable)
{
	const char *raw = getenv(variable);
	if (!raw) return std::nullopt;
	if (!single_line(raw)) {
		vx_loginfo("dhcp6c", "invalid %s from the DHCPv6 server dropped", variable);
		return std::nullopt;
	}
	return std::string(raw);
}

// A blank-separated list in which each word passes check, the others dropped (logged);
// nullopt when nothing is left.
static std::optional<std::string> checked_list(const char *variable, bool domains)
{
	auto raw = event_value(variable);
	if (!raw) return std::nullopt;
	std::string list;
	for (std::string word : words(*raw, " \t")) {
		if (domains && word.size() > 1 && word.back() == '.') word.pop_back();
		if (domains ? !valid_hostname(word) : !valid_ipv6(word)) {
			vx_loginfo("dhcp6c", "invalid entry in %s from the DHCPv6 server dropped",
			           variable);
			continue;
		}
		list += (list.empty() ? "" : " ") + word;
	}
	if (list.empty()) return std::nullopt;
	return list;
}

static std::optional<std::string_view> as_view(const std::optional<std::string> &value)
{
	if (!value) return std::nullopt;
	return std::string_view(*value);
}

int dhcp6c_state_main(int, char **)
{
	// The client hands its script only its own variables.
	if (!getenv("PATH")) setenv("PATH", "/sbin:/usr/sbin:/bin:/usr/bin", 1);
	int changed = 0;
	std::string lan = lan_ifname_checked();
	std::optional<std::string> router_address;
	if (!lan.empty()) router_address = getifaddr(lan.c_str(), AF_INET6, 0);
	changed += set_key_if_changed("ipv6_rtr_addr", as_view(router_address));
	if (router_address) {
		std::string prefix = ipv6_prefix_of(*router_address, ipv6_prefix_length());
		if (!prefix.empty()) changed += set_key_if_changed("ipv6_prefix", prefix);
	}
	struct {
		const char *key, *variable;
		bool domains;
	} const values[] = {
	    {"ipv6_get_dns", "new_domain_name_servers", false},
	    {"ipv6_get_domain", "new_domain_name", true},
	    {"ipv6_get_sip_name", "new_sip_name", true},
	    {"ipv6_get_sip_servers", "new_sip_servers", false},
	};
	for (const auto &v : values)
		changed += set_key_if_changed(v.key, as_view(checked_list(v.variable, v.domains)));
	if (!changed) return 0;
	dns_to_resolv();
	stop_radvd();
	start_radvd();
	stop_dhcp6s();
	start_dhcp6s();
	return 0;
}

// ---- router advertisements and the DHCPv6 server
// -------------------------------------------------

void start_radvd()
{
	if (!nvram_matchi("ipv6_enable", 1) || !nvram_matchi("radvd_enable", 1)) {
		stop_radvd();
		return;
	}
	writeprocsysnet("ipv6/conf/all/forwarding", "1");
	std::string conf =
	    nvram_matchi("radvd_custom", 1) ? nvram_safe_get("radvd_conf") : radvd_conf();
	if (conf.empty() || write_file(radvd_conf_path, conf) < 0) return;
	if (reload_process("radvd") == 0) return;
	log_eval_va("radvd", "-C", radvd_conf_path);
}

void restart_radvd() { start_radvd(); }

void start_dhcp6s()
{
	if (!nvram_matchi("ipv6_enable", 1) || !nvram_matchi("dhcp6s_enable", 1)) return;
	write_duid("dhcp6s", nvram_safe_get("lan_hwaddr"));
	std::string lan = lan_ifname_checked();
	if (lan.empty()) return;
	std::string conf;
	if (!nvram_matchi("dhcp6s_custom", 1))
		conf = dhcp6s_conf();
	else if (nvram_exists("dhcp6s_conf"))
		conf = nvram_safe_get("dhcp6s_conf");
	if (!conf.empty() && write_file(dhcp6s_conf_path, conf) < 0) return;
	if (log_eval_va("dhcp6s", "-c", dhcp6s_conf_path, lan) == 0)
		check_started("dhcp6s");
	else
		service_failed();
}

// ---- tunnels -----------------------------------------------------------------------------------

void ipv6_tunnel_teardown(const char *ifname)
{
	std::string type = nvram_safe_get("ipv6_typ");
	bool rd_or_6to4 = type == "ipv6rd" || type == "ipv6to4";
	if (rd_or_6to4 && ifname && valid_ifname(ifname)) eval_quiet("ip", "tunnel", "del", ifname);
	if (type == "ipv6in4") eval_quiet("ip", "tunnel", "del", "ip6tun");
	std::string lan = lan_ifname_checked();
	if (rd_or_6to4 && !lan.empty())
		eval_va("ip", "-6", "addr", "flush", "dev", lan, "scope", "global");
}

// "address/length" of an IPv6 address key and a prefix-length key, or "" (logged).
static std::string address_with_length(const char *address_key, const std::string &length)
{
	std::string address = nvram_safe_get(address_key);
	if (!valid_ipv6(address) || !parse_int(length, 0, 128)) {
		refused(address_key, "an IPv6 address with its prefix length");
		return "";
	}
	return address + "/" + length;
}

void ipv6in4_tunnel_setup(const char *ifname)
{
	long long mtu = nvram_empty("ipv6_mtu")
	                    ? wan_mtu() - 20
	                    : stored_number("ipv6_mtu", 1280, 65535).value_or(1480);
	ipv6_tunnel_teardown(ifname);
	std::string local = get_wan_ipaddr();
	std::string remote = nvram_safe_get("ipv6_tun_end_ipv4");
	if (!valid_ipv4(remote)) {
		refused("ipv6_tun_end_ipv4", "the tunnel's remote end");
		return;
	}
	eval_va("ip", "tunnel", "add", "ip6tun", "mode", "sit", "ttl", "64", "local", local,
	        "remote", remote);
	eval_va("ip", "link", "set", "ip6tun", "mtu", std::to_string(mtu));
	eval_va("ip", "link", "set", "ip6tun", "up");
	std::string client = address_with_length("ipv6_tun_client_addr",
	                                         nvram_safe_get("ipv6_tun_client_addr_pref"));
	if (!client.empty()) eval_va("ip", "-6", "addr", "add", client, "dev", "ip6tun");
	std::string lan = lan_ifname_checked();
	std::string prefix =
	    address_with_length("ipv6_prefix", std::to_string(ipv6_prefix_length()));
	if (!prefix.empty() && !lan.empty()) eval_va("ip", "-6", "addr", "add", prefix, "dev", lan);
	eval_va("ip", "-6", "route", "add", "2000::/3", "dev", "ip6tun");
}

void ipv6_tunnel_broker_update()
{
	std::string url = nvram_safe_get("ipv6_tun_upd_url");
	if (url.empty()) return;
	if (!single_line(url)) {
		refused("ipv6_tun_upd_url", "the tunnel broker update");
		return;
	}
	// wget reads the URL from a file of mode 0600: the credentials it may hold stay out of
	// the process list and the command log.
	const char url_file[] = "/tmp/.tunnel_broker_url";
	if (write_file(url_file, url + "\n", 0600) < 0) return;
	// The runner writes the answer: wget would follow a link planted in /tmp.
	_evalpid({"wget", "-i", url_file, "-O", "-"}, "/tmp/tunnelstat", 0, nullptr);
	unlink(url_file);
}
