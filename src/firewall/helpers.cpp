// What every firewall builder shares: the WAN and LAN values, the firewall targets, the value
// checks of rule fields, address ranges as CIDR blocks.
#include "firewall/firewall.h"

#include "platform/addresses.h"
#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>

// Formats into a 128-byte buffer, so a longer key is cut at 127 characters. The returned string is
// a copy and outlives the buffer.
std::string fw_key(const char *fmt, ...)
{
	char key[128];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(key, sizeof(key), fmt, ap);
	va_end(ap);
	return key;
}

// An address with an optional prefix length ("10.0.0.0/8").
static bool valid_net(std::string_view value)
{
	// Either form passes: a plain address, or one that ipv4_prefix() can split into address and
	// length.
	return valid_ipv4(value) || ipv4_prefix(value).has_value();
}

// Each kind maps to one check. refused() runs only when that check fails, and its result is then
// the return value.
bool fw_ok(field kind, std::string_view value, const char *key)
{
	bool ok = false;
	switch (kind) {
	case field::ifname:
		ok = valid_ifname(value);
		break;
	case field::addr:
		ok = valid_ipv4(value);
		break;
	case field::net:
		ok = valid_net(value);
		break;
	case field::port:
		ok = parse_port(value).has_value();
		break;
	case field::number:
		ok = parse_int(value, 0, 1000000).has_value();
		break;
	case field::host:
		// A last octet: the bounds leave out 0 and 255, the network and broadcast addresses of a
		// /24.
		ok = parse_int(value, 1, 254).has_value();
		break;
	case field::rate:
		ok = parse_int(value, 1, 10000).has_value();
		break;
	case field::hitcount:
		ok = parse_int(value, 1, 65535).has_value();
		break;
	case field::mac:
		ok = valid_mac(value);
		break;
	}
	return ok || refused(key, "firewall rule");
}

// An empty value gives def without a log entry, because fw_ok() is not reached. def itself is not
// checked.
std::string fw_value_or(field kind, const char *key, const char *def)
{
	std::string value = nvram_safe_get(key);
	return value.empty() || !fw_ok(kind, value, key) ? std::string(def) : value;
}

// "2000" and "1000" give "1000:2000"; two equal ports give a span of one, such as "80:80".
std::optional<std::string> port_span(const std::string &first, const std::string &last,
                                     const char *key)
{
	auto a = parse_port(first), b = parse_port(last);
	if (!a || !b) {
		refused(key, "firewall rule");
		return std::nullopt;
	}
	return std::to_string(std::min(*a, *b)) + ":" + std::to_string(std::max(*a, *b));
}

bool wanactive(std::string_view addr) { return valid_ipv4(addr) && addr != "0.0.0.0"; }

// The router translates addresses for the LAN in gateway mode; the routing modes route as is.
bool has_gateway() { return nvram_match("wk_mode", "gateway"); }

// Either setting is enough: <name>_bridged is "0", or the interface is itself a bridge.
bool routed_interface(const std::string &ifname)
{
	return nvram_nmatch("0", "%s_bridged", ifname.c_str()) || isbridge(ifname.c_str());
}

bool dual_access_wan()
{
	std::string proto = nvram_safe_get("wan_proto");
	return proto == "pppoe_dual" ||
	       ((proto == "pptp" || proto == "l2tp") && nvram_matchi("wan_dualaccess", 1));
}

// Host byte order makes numeric comparison and addition follow address order, which
// range_to_cidr() relies on. On failure *out is left unset, so callers must test the result.
static bool to_u32(std::string_view text, uint32_t *out)
{
	in_addr a;
	if (!valid_ipv4(text) || inet_pton(AF_INET, std::string(text).c_str(), &a) != 1)
		return false;
	*out = ntohl(a.s_addr);
	return true;
}

static std::string dotted(uint32_t a)
{
	return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 255) + '.' +
	       std::to_string((a >> 8) & 255) + '.' + std::to_string(a & 255);
}

std::string get_complete_ip(std::string_view first, std::string_view second)
{
	if (valid_ipv4(second)) return std::string(second);
	uint32_t a;
	auto octet = parse_int(second, 0, 255);
	if (!octet || !to_u32(first, &a)) return "";
	return dotted((a & 0xffffff00u) | static_cast<uint32_t>(*octet));
}

// Largest aligned blocks from the low end upwards; a block never crosses last.
std::string range_to_cidr(std::string_view first_text, std::string_view last_text)
{
	uint32_t first, last;
	if (!to_u32(first_text, &first) || !to_u32(last_text, &last)) return "";
	if (first > last) std::swap(first, last);
	std::string out;
	uint64_t at = first;
	while (at <= last) {
		int bits = 32;
		while (bits > 0) {
			// The size of the block one prefix bit shorter, tried before bits is lowered. It must
			// start on its own boundary and end by last. For .10 to .15, .10 grows to /31 (a /30
			// would be misaligned), then .12 takes a /30 that ends exactly at .15.
			uint64_t size = 1ull << (33 - bits);
			if ((at & (size - 1)) != 0 || at + size - 1 > last) break;
			bits--;
		}
		out += dotted(static_cast<uint32_t>(at)) + '/' + std::to_string(bits) + ' ';
		at += 1ull << (32 - bits);
	}
	return out;
}

// An empty result alone does not mean open access: a remote_ip that is malformed also gives "",
// but with *restricted true. Callers have to look at the flag as well.
std::string remote_source_blocks(bool *restricted)
{
	std::string remote = nvram_safe_get("remote_ip");
	*restricted = !(nvram_match("remote_ip_any", "1") || remote.compare(0, 7, "0.0.0.0") == 0);
	if (!*restricted) return "";
	auto parts = words(remote);
	std::string last = parts.size() == 2 ? get_complete_ip(parts[0], parts[1]) : "";
	std::string blocks;
	if (parts.size() == 2 && fw_ok(field::addr, parts[0], "remote_ip") &&
	    fw_ok(field::addr, last, "remote_ip"))
		blocks = range_to_cidr(parts[0], last);
	return blocks;
}

// ---- values of one build -----------------------------------------------------------------

int firewall_log_level() { return nvram_matchi("log_enable", 1) ? nvram_geti("log_level") : 0; }

// Level 0 uses the plain targets, level 1 logs drops and rejects, and higher levels log accepts
// too. The log names are not built-in targets, so the rule set has to define them as chains. A
// tcp-reset reject is valid only in rules that match TCP.
fw_targets firewall_targets(int log_level)
{
	if (log_level < 1) return {"DROP", "ACCEPT", "REJECT", "REJECT --reject-with tcp-reset"};
	if (log_level == 1) return {"logdrop", "ACCEPT", "logreject", "logreject_tcp"};
	return {"logdrop", "logaccept", "logreject", "logreject_tcp"};
}

// Multicast is forwarded when the LAN takes it or an interface of its own asks for it.
static bool doMultiCast(const std::string &iflist)
{
	if (nvram_match("block_multicast", "0")) return true;
	for (const auto &ifname : words(iflist))
		if (nvram_nmatch("1", "%s_multicast", ifname.c_str())) return true;
	return false;
}

// Empty and "0" count as switched off and are not logged; only another value that is no port
// reaches the log through fw_ok().
static bool port_key_set(const char *key)
{
	return !nvram_empty(key) && !nvram_match(key, "0") &&
	       fw_ok(field::port, nvram_safe_get(key), key);
}

// Order matters here: the log level precedes the targets, and the LAN and WAN names are settled
// before the WAN address is judged and the other interfaces are sorted out.
fw_inputs firewall_inputs()
{
	fw_inputs in;
	in.iflist = getIfLists();
	in.log_level = firewall_log_level();
	in.target = firewall_targets(in.log_level);
	in.dual_access = dual_access_wan();
	in.multicast = doMultiCast(in.iflist);
	in.lan = nvram_safe_get("lan_ifname");
	if (!fw_ok(field::ifname, in.lan, "lan_ifname")) in.lan = "br0";
	// While PPTP has no pptp_get_ip, the physical interface serves as the WAN.
	if (nvram_match("wan_proto", "pptp") && nvram_empty("pptp_get_ip"))
		in.wan = ppp_physical();
	else
		in.wan = safe_get_wan_face();
	if (!in.wan.empty() && !fw_ok(field::ifname, in.wan, "wan_ifname")) in.wan = "";
	if (in.wan == in.lan) in.wan = ""; // no WAN interface of its own
	in.wan_addr = get_wan_ipaddr();
	// The placeholder is no valid address, so wanactive() is false for it.
	if (!fw_ok(field::addr, in.wan_addr, "wan_ipaddr")) in.wan_addr = "xxx.xxx.xxx.xxx";
	// Every WAN rule names the interface: without one the WAN counts as not active.
	if (in.wan.empty() && wanactive(in.wan_addr)) {
		vx_loginfo("firewall", "WAN address %s without a WAN interface: WAN rules left out",
		           in.wan_addr.c_str());
		in.wan_addr = "0.0.0.0";
	}
	// Under a PPP link the physical WAN is the ISP's side too: no LAN-side interface.
	std::string physical = ppp_method(nvram_safe_get("wan_proto")) ? ppp_physical() : "";
	for (const auto &ifname : words(in.iflist))
		if (ifname != in.wan && ifname != in.lan && ifname != physical &&
		    valid_ifname(ifname))
			in.others.push_back({ifname, routed_interface(ifname),
			                     nvram_nmatch("1", "%s_isolation", ifname.c_str())});
	in.lan_addr = get_lan_ipaddr();
	in.lan_mask = get_lan_netmask();
	unsigned a, b, c, d;
	in.lan_prefix = "xxx.xxx.xxx.";
	if (sscanf(in.lan_addr.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4)
		in.lan_prefix = vx_snprintf("%u.%u.%u.", a, b, c);
	// One bit per filter: Java and cookies blocked together give 1 | 4 = 5.
	in.webfilter =
	    (nvram_matchi("block_java", 1) ? 1 : 0) | (nvram_matchi("block_activex", 1) ? 2 : 0) |
	    (nvram_matchi("block_cookie", 1) ? 4 : 0) | (nvram_matchi("block_proxy", 1) ? 8 : 0);
	in.dmz = has_gateway() && nvram_matchi("dmz_enable", 1) && !nvram_empty("dmz_ipaddr") &&
	         !nvram_match("dmz_ipaddr", "0") &&
	         fw_ok(field::host, nvram_safe_get("dmz_ipaddr"), "dmz_ipaddr");
	in.remote_web = nvram_matchi("remote_management", 1) && port_key_set("http_wanport");
	// The tests stop at the first that fails, so the ports of a disabled service are neither
	// checked nor logged.
	in.remote_ssh = nvram_matchi("remote_mgt_ssh", 1) && port_key_set("sshd_wanport") &&
	                nvram_matchi("sshd_enable", 1) && port_key_set("sshd_port");
	in.remote_telnet = nvram_matchi("remote_mgt_telnet", 1) && port_key_set("telnet_wanport") &&
	                   nvram_matchi("telnetd_enable", 1);
	// Only the flag is wanted here; the blocks are discarded.
	remote_source_blocks(&in.remote_restricted);
	bool https = nvram_matchi("remote_mgt_https", 1);
	const char *port_key = https ? "https_lanport" : "http_lanport";
	auto port = parse_port(nvram_safe_get(port_key));
	in.mgmt_port = port ? *port : (https ? 443 : 80);
	return in;
}
