// Default routes the configuration names, the owner's static routes and policy rules, routing
// table 10 of the VPN client, the two-uplink split (duallink) and the client-bridge relay.
//
// Steps that land with their subsystems (wired by the issues that build them):
//   wireless:  start_stabridge's client-bridge interface (getWET); without it no radio is a
//              client bridge and relayd is not started
#include "lan/lan.h"

#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "wan/wan.h"

#include <unistd.h>

static const char route_separators[] = "><:,";

// A field of a static_route or pbr_rule entry when present and not empty.
static std::optional<std::string> route_field(std::string_view entry, int idx)
{
	auto value = getentrybyidx_d(entry, idx, route_separators);
	if (value && value->empty()) return std::nullopt;
	return value;
}

// Hexadecimal option bits; nullopt when the text is not hexadecimal.
static std::optional<unsigned long> hex_bits(const std::string &text)
{
	if (text.empty() || text.size() > 8 ||
	    text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
		return std::nullopt;
	return std::stoul(text, nullptr, 16);
}

// A number as ip takes it: decimal, or hexadecimal with 0x.
static bool ip_number(std::string_view text, unsigned long max)
{
	if (text.starts_with("0x") || text.starts_with("0X")) {
		auto bits = hex_bits(std::string(text.substr(2)));
		return bits && *bits <= max;
	}
	// Decimal, compared in 64 bits: long has 32 on the router, too few for 0xffffffff.
	return !text.empty() && text.size() <= 10 &&
	       text.find_first_not_of("0123456789") == std::string_view::npos &&
	       std::stoull(std::string(text)) <= max;
}

// A routing table, realm or protocol: a number or a name of letters, digits, "-" and "_".
static bool ip_name_or_number(std::string_view text)
{
	if (ip_number(text, 0xffffffffUL)) return true;
	return !text.empty() && text.size() <= 31 && !text.starts_with("-") &&
	       text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
	                              "0123456789-_") == std::string_view::npos;
}

static bool ip_prefix(std::string_view text)
{
	return text == "all" || valid_ipv4(text) || ipv4_prefix(text).has_value();
}

static bool ip_fwmark(std::string_view text)
{
	size_t slash = text.find('/');
	if (slash == std::string_view::npos) return ip_number(text, 0xffffffffUL);
	return ip_number(text.substr(0, slash), 0xffffffffUL) &&
	       ip_number(text.substr(slash + 1), 0xffffffffUL);
}

static bool ip_realms(std::string_view text)
{
	size_t slash = text.find('/');
	if (slash == std::string_view::npos) return ip_name_or_number(text);
	return ip_name_or_number(text.substr(0, slash)) &&
	       ip_name_or_number(text.substr(slash + 1));
}

static bool ip_port_range(std::string_view text)
{
	return text.find(':') == std::string_view::npos && parse_port_range(text).has_value();
}

static bool ip_rule_type(std::string_view text)
{
	return one_of(text, {"unicast", "blackhole", "unreachable", "prohibit", "nat"});
}

static bool suppress_length(std::string_view text) { return parse_int(text, -1, 128).has_value(); }
static bool ip_tos(std::string_view text) { return ip_number(text, 255); }
static bool ip_priority(std::string_view text) { return ip_number(text, 0xffffffffUL); }
static bool ip_ifname(std::string_view text) { return valid_ifname(text); }
static bool ip_address(std::string_view text) { return valid_ipv4(text); }

// The selectors of a policy rule in the order ip takes them: bit, word, field, check.
struct selector {
	unsigned long bit;
	const char *word;
	int field; // 0: the selector has no value
	bool (*valid)(std::string_view);
};
static const selector selectors[] = {
    {0x1, "not", 0, nullptr},
    {0x2, "from", 1, ip_prefix},
    {0x4, "to", 2, ip_prefix},
    {0x8, "priority", 3, ip_priority},
    {0x10, "tos", 4, ip_tos},
    {0x20, "fwmark", 5, ip_fwmark},
    {0x40, "realms", 6, ip_realms},
    {0x80, "table", 7, ip_name_or_number},
    {0x100, "suppress_prefixlength", 8, suppress_length},
    {0x200, "iif", 9, ip_ifname},
    {0x8000, "oif", 15, ip_ifname},
    {0x400, "nat", 10, ip_address},
    {0x800, "type", 11, ip_rule_type},
    {0x1000, "ipproto", 12, ip_name_or_number},
    {0x2000, "sport", 13, ip_port_range},
    {0x4000, "dport", 14, ip_port_range},
};

std::optional<std::vector<std::string>> pbr_selectors(std::string_view entry)
{
	auto text = getentrybyidx(entry, 0);
	auto bits = text ? hex_bits(*text) : std::nullopt;
	if (!bits) return std::nullopt;
	std::vector<std::string> words;
	for (const auto &s : selectors) {
		if (!(*bits & s.bit)) continue;
		if (!s.field) {
			words.push_back(s.word);
			continue;
		}
		auto value = route_field(entry, s.field);
		if (!value) continue;
		if (!s.valid(*value)) return std::nullopt;
		words.push_back(s.word);
		words.push_back(*value);
	}
	return words;
}

static void run_logged(const std::vector<std::string> &argv)
{
	std::string line;
	for (const auto &word : argv) line += (line.empty() ? "" : " ") + word;
	vx_debug(0, "%s\n", line.c_str());
	_evalpid(argv, nullptr, 0, nullptr);
}

// Policy rules of a list: add (each deleted first, so that nothing doubles) or del.
static void apply_rules(std::string_view list, bool add, const char *key)
{
	for (const auto &entry : words(list, " \t\r\n")) {
		auto selected = pbr_selectors(entry);
		if (!selected) {
			refused(key, "a policy rule");
			continue;
		}
		if (selected->empty()) continue;
		std::vector<std::string> argv = {"ip", "rule", "del"};
		argv.insert(argv.end(), selected->begin(), selected->end());
		run_logged(argv);
		if (!add) continue;
		argv[2] = "add";
		run_logged(argv);
	}
}

// The static route options after the interface: bit, word, field, check.
static bool route_scope(std::string_view text)
{
	return one_of(text, {"host", "link", "global", "nowhere", "site"}) ||
	       parse_int(text, 0, 255).has_value();
}
static bool route_mtu(std::string_view text) { return parse_int(text, 68, 65535).has_value(); }
static bool route_mss(std::string_view text) { return parse_int(text, 1, 65535).has_value(); }
static const selector route_options[] = {
    {0x1, "src", 7, ip_address},          {0x2, "scope", 8, route_scope},
    {0x4, "table", 9, ip_name_or_number}, {0x8, "mtu", 10, route_mtu},
    {0x10, "advmss", 11, route_mss},
};
enum : unsigned long { ROUTE_TABLE = 0x4 };

static_route parse_static_route(std::string_view entry)
{
	static_route route;
	std::optional<std::string> fields[5];
	for (int i = 0; i < 5; i++)
		if (!(fields[i] = route_field(entry, i))) return route;
	const auto &[destination, netmask, gateway, metric, ifname] = fields;
	auto bits_text = route_field(entry, 6);
	auto bits = bits_text ? hex_bits(*bits_text) : std::optional<unsigned long>(0);
	if (!valid_ipv4(*destination) || !valid_netmask(*netmask) || !valid_ipv4(*gateway) ||
	    !parse_int(*metric, 0, 0x7fffffff) || (*ifname != "any" && !valid_ifname(*ifname)) ||
	    !bits) {
		route.refused = true;
		return route;
	}
	if (*destination == "0.0.0.0") {
		if (*gateway == "0.0.0.0") return route;
		route.replace_default = !(*bits & ROUTE_TABLE);
		route.gateway = *gateway;
	}
	std::vector<std::string> args = {"to", *destination + "/" +
	                                           std::to_string(getmask(netmask->c_str()))};
	if (*gateway != "0.0.0.0") args.insert(args.end(), {"via", *gateway});
	if (*ifname != "any") args.insert(args.end(), {"dev", *ifname});
	if (*metric != "0") args.insert(args.end(), {"metric", *metric});
	for (const auto &option : route_options) {
		if (!(*bits & option.bit)) continue;
		auto value = route_field(entry, option.field);
		if (!value) continue;
		if (!option.valid(*value)) {
			route.refused = true;
			route.replace_default = false;
			return route;
		}
		args.insert(args.end(), {option.word, *value});
	}
	route.args = args;
	return route;
}

static void replace_default_route(const std::string &gateway)
{
	eval_va("route", "del", "default");
	eval_va("route", "add", "default", "gw", gateway);
}

std::string store_gateway(const char *key)
{
	std::string value = nvram_safe_get(key);
	if (value.empty() || value == "0.0.0.0") return "";
	if (valid_ipv4(value)) return value;
	refused(key, "a gateway");
	return "";
}

void start_set_routes()
{
	for (const char *key : {"lan_gateway", "lan_dhcpgw"}) {
		std::string gateway = store_gateway(key);
		if (!gateway.empty()) replace_default_route(gateway);
	}
	std::string proto = nvram_safe_get("wan_proto");
	const char *wan_key = proto == "pptp"   ? "pptp_get_ip"
	                      : proto == "l2tp" ? "l2tp_get_ip"
	                                        : "wan_gateway";
	std::string wan_gateway = store_gateway(wan_key);
	if (!wan_gateway.empty() && proto != "disabled") replace_default_route(wan_gateway);

	for (const auto &entry : words(nvram_safe_get("static_route"))) {
		if (entry.size() >= 512) {
			refused("static_route", "a static route");
			continue;
		}
		static_route route = parse_static_route(entry);
		if (route.refused) refused("static_route", "a static route");
		if (route.replace_default) replace_default_route(route.gateway);
		if (route.args.empty()) continue;
		std::vector<std::string> argv = {"ip", "route", "add"};
		argv.insert(argv.end(), route.args.begin(), route.args.end());
		run_logged(argv);
	}

	// The rules to take back, left by the web interface: only root's file (a planted one
	// would delete rules, a FIFO would block here for good).
	if (trusted_root_file("/tmp/pbr_old", "routes")) {
		std::string old = read_file("/tmp/pbr_old").value_or("");
		if (!old.empty()) apply_rules(old, false, "/tmp/pbr_old");
	}
	unlink("/tmp/pbr_old");
	apply_rules(nvram_safe_get("pbr_rule"), true, "pbr_rule");

	// Scripts the DHCP clients leave in /tmp: run only when root's and no one else may change
	// them (every process can write /tmp).
	for (const char *script : {"/tmp/tvrouting", "/tmp/udhcpstaticroutes"})
		if (trusted_root_file(script, "routes")) eval_va("sh", script);
}

void clear_table10()
{
	eval_va("ip", "route", "flush", "table", "10");
	for (int i = 0; i < 1000; i++)
		if (eval_va("ip", "rule", "delete", "from", "0/0", "to", "0/0", "table", "10") != 0)
			break;
}

// The route to a wireless uplink's own subnet and the default route through its parent, in
// table. The subnet is the network of the interface's address (a route to an address with
// host bits set is refused by the kernel).
static void uplink_table(const char *ifname, const char *table)
{
	std::string ipaddr = nvram_prefix_get("ipaddr", ifname);
	std::string netmask = nvram_prefix_get("netmask", ifname);
	std::string parent = nvram_prefix_get("duallink_parent", ifname);
	if (valid_ipv4(ipaddr) && valid_netmask(netmask)) {
		std::string network = network_address(ipaddr.c_str(), netmask.c_str());
		eval_va("ip", "route", "add",
		        network + "/" + std::to_string(getmask(netmask.c_str())), "dev", ifname,
		        "src", ipaddr, "table", table);
	} else {
		refused(vx_snprintf("%s_ipaddr", ifname).c_str(), "an uplink route");
	}
	if (valid_ipv4(parent))
		eval_va("ip", "route", "add", "default", "via", parent, "table", table);
	else
		refused(vx_snprintf("%s_duallink_parent", ifname).c_str(), "an uplink route");
}

void start_duallink()
{
	std::string role = nvram_safe_get("duallink");
	if (role != "master" && role != "slave") return;
	bool master = role == "master";
	eval_va("ip", "route", "flush", "table", "100");
	eval_va("ip", "route", "flush", "table", "200");
	eval_va("ip", "route", "del", "fwmark", "1", "table", master ? "200" : "100");
	eval_va("iptables", "-t", "mangle", "-F", "PREROUTING");
	uplink_table("wlan0", "100");
	uplink_table("wlan1", "200");
	eval_va("iptables", "-t", "mangle", "-A", "PREROUTING", "-i", "br0", "-j", "MARK",
	        "--set-mark", "1");
	eval_va("ip", "rule", "add", "fwmark", "1", "table", master ? "200" : "100");
}

// relayd between the client-bridge interface and its bridge, announcing the LAN address.
static void start_relayd(const std::string &wet)
{
	const std::string &prefix = wet;
	std::string bridge = getBridge(wet.c_str());
	std::vector<std::string> argv = {"relayd", "-I", bridge, "-I", wet};
	if (nvram_prefix_get("relayd_gw_auto", prefix) == "0") {
		std::string gateway = nvram_prefix_get("relayd_gw_ipaddr", prefix);
		if (valid_ipv4(gateway))
			argv.insert(argv.end(), {"-G", gateway});
		else
			refused((prefix + "_relayd_gw_ipaddr").c_str(), "the relay's gateway");
	}
	argv.insert(argv.end(), {"-L", get_lan_ipaddr(), "-D", "-B"});
	// Debug output is meant for logger; the runner cannot pipe yet, so it is discarded.
	if (nvram_prefix_get("relayd_debug", prefix) == "1") argv.push_back("-dd");
	pid_t pid;
	_evalpid(argv, nullptr, 0, &pid);
}

void start_stabridge()
{
	std::string wet; // the client-bridge interface (getWET) lands with the wireless layer
	if (wet.empty() || !valid_ifname(wet)) return;
	start_relayd(wet);
}
