// Default routes the configuration names, the owner's static routes and policy rules, routing
// table 10 of the VPN client, the two-uplink split (duallink) and the client-bridge relay.
#include "lan/lan.h"

#include "platform/addresses.h"
#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"

#include <algorithm>
#include <set>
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

// Log lines about an entry of a list name the key and the position (from 1); each is logged
// once per process, however often the list is read in it.
static bool first_time_for(const char *key, size_t position)
{
	static std::set<std::pair<std::string, size_t>> logged;
	return logged.emplace(key, position).second;
}

void refused_entry(const char *key, size_t position, const char *place)
{
	if (first_time_for(key, position))
		vx_loginfo("service", "the value of %s (entry %zu) is not valid for %s: skipped",
		           key, position, place);
}

static void run_logged(const std::vector<std::string> &argv)
{
	std::string line;
	for (const auto &word : argv) line += (line.empty() ? "" : " ") + word;
	vx_debug(0, "%s\n", line.c_str());
	_evalpid(argv, nullptr, 0, nullptr);
}

// Policy rules: every rule this program adds carries a priority of its own range (entry i
// of pbr_rule: base + i, unless the entry names a priority), so a delete can only match a
// rule with that priority: never the local (0), main (32766) or default (32767) rule, whose
// priorities no entry may take. The rules added are recorded, and the next run removes
// exactly those.
enum : long { PBR_PRIORITY_BASE = 20000, PBR_PRIORITY_MAX = 32765 };
static const char pbr_added_path[] = "/var/run/pbr.rules";

// The selectors of entry `index` with its priority; nullopt when refused (logged), empty when
// it selects nothing.
static std::optional<std::vector<std::string>> pbr_rule_words(const std::string &entry,
                                                              size_t index, const char *key)
{
	auto selected = pbr_selectors(entry);
	if (selected && !selected->empty()) {
		auto given = std::find(selected->begin(), selected->end(), "priority");
		if (given == selected->end()) {
			selected->insert(selected->end(),
			                 {"priority", std::to_string(PBR_PRIORITY_BASE + index)});
		} else if (!parse_int(*(given + 1), 1, PBR_PRIORITY_MAX)) {
			selected.reset();
		}
	}
	if (!selected) refused_entry(key, index + 1, "a policy rule");
	return selected;
}

// Deletes the rules of the last run (and what a rule list of old settings names), then adds
// the rules of pbr_rule, each deleted first so that nothing doubles.
static void set_policy_rules()
{
	std::string added = read_file(pbr_added_path).value_or("");
	std::vector<std::vector<std::string>> old;
	for (const auto &line : words(added, "\n")) old.push_back(words(line, "\t"));
	// The rules to take back, left by the web interface: only root's file (a planted one
	// would delete rules, a FIFO would block here for good).
	if (trusted_root_file("/tmp/pbr_old", "routes")) {
		auto list = words(read_file("/tmp/pbr_old").value_or(""), " \t\r\n");
		for (size_t i = 0; i < list.size(); i++)
			if (auto selected = pbr_rule_words(list[i], i, "/tmp/pbr_old"))
				old.push_back(*selected);
	}
	unlink("/tmp/pbr_old");
	for (const auto &rule : old) {
		// A recorded line is ours only when it has our priority form.
		auto priority = std::find(rule.begin(), rule.end(), "priority");
		if (priority == rule.end() || priority + 1 == rule.end() ||
		    !parse_int(*(priority + 1), 1, PBR_PRIORITY_MAX))
			continue;
		std::vector<std::string> argv = {"ip", "rule", "del"};
		argv.insert(argv.end(), rule.begin(), rule.end());
		run_logged(argv);
	}
	std::string record;
	auto list = words(nvram_safe_get("pbr_rule"), " \t\r\n");
	for (size_t i = 0; i < list.size(); i++) {
		auto selected = pbr_rule_words(list[i], i, "pbr_rule");
		if (!selected || selected->empty()) continue;
		std::vector<std::string> argv = {"ip", "rule", "del"};
		argv.insert(argv.end(), selected->begin(), selected->end());
		run_logged(argv);
		argv[2] = "add";
		if (_evalpid(argv, nullptr, 0, nullptr) != 0) continue;
		std::string line;
		for (const auto &word : *selected) line += (line.empty() ? "" : "\t") + word;
		record += line + "\n";
	}
	if (record.empty())
		unlink(pbr_added_path);
	else
		write_file(pbr_added_path, record, 0600);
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
	// A destination with host bits: the kernel takes only a network. Its network is the
	// route, unless that would make a default route of it.
	std::string network = network_address(destination->c_str(), netmask->c_str());
	if (network != *destination) {
		if (network == "0.0.0.0") {
			route.refused = true;
			return route;
		}
		route.host_bits = true;
	}
	std::vector<std::string> args = {"to",
	                                 network + "/" + std::to_string(getmask(netmask->c_str()))};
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

	auto entries = words(nvram_safe_get("static_route"));
	for (size_t i = 0; i < entries.size(); i++) {
		const std::string &entry = entries[i];
		if (entry.size() >= 512) {
			refused_entry("static_route", i + 1, "a static route");
			continue;
		}
		static_route route = parse_static_route(entry);
		if (route.refused) refused_entry("static_route", i + 1, "a static route");
		if (route.host_bits && first_time_for("static_route", i + 1))
			vx_loginfo("service",
			           "static_route (entry %zu): the destination has host bits set: "
			           "the route goes to its network",
			           i + 1);
		if (route.replace_default) replace_default_route(route.gateway);
		if (route.args.empty()) continue;
		std::vector<std::string> argv = {"ip", "route", "add"};
		argv.insert(argv.end(), route.args.begin(), route.args.end());
		run_logged(argv);
	}

	set_policy_rules();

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
	if (nvram_prefix_get("relayd_debug", prefix) == "1") {
		// Its output goes to the system log; the values stay arguments, never shell text.
		argv.push_back("-dd");
		argv.insert(argv.begin(), {"sh", "-c", "\"$0\" \"$@\" 2>&1 | /usr/bin/logger"});
	}
	pid_t pid;
	_evalpid(argv, nullptr, 0, &pid);
}

void start_stabridge()
{
	std::string wet = getWET();
	if (wet.empty() || !valid_ifname(wet)) return;
	start_relayd(wet);
}
