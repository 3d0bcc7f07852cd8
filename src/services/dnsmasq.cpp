// The DNS and DHCP server: /tmp/dnsmasq.conf from the store, and the daemon's start and stop.
#include "services/services.h"

#include "core/core.h"
#include "lan/lan.h"
#include "platform/addresses.h"
#include "platform/board.h"
#include "platform/dns.h"
#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Turns the stored settings into dnsmasq's configuration text and runs the daemon on it. A start
// settles whether the daemon is wanted, builds the whole text, writes it, prepares the resolver
// file and only then launches. Every value with a fixed form passes a check on its way in: a bad
// one is logged and then left out or replaced by a default, because one bad line can make dnsmasq
// refuse the file. The extra DHCP pools are read once and shared by the listening line and the
// DHCP block, so the two agree. Building the text also has side effects, as the static leases
// update the hosts entries and may clear stored leases.
const char conf_path[] = "/tmp/dnsmasq.conf";
const char flash_leases_path[] = "/jffs/dnsmasq.leases";
const char lease_script[] = "/etc/lease_update.sh";

// One row per domain: when the setting named by key is 1, dnsmasq_config writes a server line
// without an upstream, so the domain is never forwarded.
struct domain_row {
	const char *key;
	const char *domain;
};
constexpr std::initializer_list<domain_row> answered_here = {
#include "services/dnsmasq_domains.def"
};

// Counts and times the file takes as decimal numbers; anything else is refused.
constexpr long max_count = 65535;
// 35791394 minutes are 2147483640 seconds, which still fits a signed 32-bit number; one minute
// more would not.
constexpr long max_minutes = 35791394; // 2^31 seconds

// The value of key when it is empty or passes check; otherwise "" and a log line.
std::string checked(const std::string &key, bool (*check)(std::string_view), const char *place)
{
	std::string value = nvram_safe_get(key);
	// An unset key gives "" without a log line, so callers see unset and refused values alike.
	if (value.empty() || check(value)) return value;
	refused(key.c_str(), place);
	return "";
}

// A number of the file: unset, or a value that is not a number in range, is its default. One bad
// value must not take the DHCP range (and with it the LAN's addresses) away.
long checked_number(const char *key, long min, long max, long fallback)
{
	std::string value = nvram_safe_get(key);
	if (value.empty()) return fallback;
	if (auto n = parse_int(value, min, max)) return *n;
	vx_loginfo("dnsmasq", "the value of %s is not valid for a number: its default %ld is used",
	           key, fallback);
	return fallback;
}

// The defaults of the factory table, for the keys read in more than one place.
long lan_pool_size() { return checked_number("dhcp_num", 0, max_count, 50); }
long static_lease_count() { return checked_number("static_leasenum", 0, max_count, 0); }
long lease_minutes() { return checked_number("dhcp_lease", 1, max_minutes, 1440); }

bool address_in_use(std::string_view address) { return !address.empty() && address != "0.0.0.0"; }

// A host label as a lease names it: one label of a host name.
bool host_label(std::string_view name)
{
	return valid_hostname(name) && name.find('.') == std::string_view::npos;
}

bool valid_address(std::string_view text) { return valid_ipv4(text) || valid_ipv6(text); }

// An interface name, or a prefix of such names ending in "*".
bool interface_pattern(std::string_view name)
{
	// For "tun*" only "tun" is checked, since the star itself is no part of an interface name.
	if (!name.empty() && name.back() == '*') name.remove_suffix(1);
	return valid_ifname(name);
}

// The DNS server serves the LAN interface itself (no DHCP forwarder in its place).
bool dnsmasq_on_lan() { return nvram_matchi("dhcpfwd_enable", 0) || nvram_matchi("dns_crypt", 1); }

// This is stricter than dnsmasq_on_lan: with dns_crypt on, the daemon can answer DNS on the LAN
// while a DHCP forwarder still handles the leases.
bool lan_dhcp_served()
{
	return getWET().empty() && nvram_match("lan_proto", "dhcp") &&
	       nvram_matchi("dhcpfwd_enable", 0) && nvram_empty("lan_dhcpaddr");
}

// An extra pool whose fields and interface address all parsed.
struct dhcp_pool {
	std::string ifname, ipaddr, netmask;
	bool on;
	long start, count, lease;
};

// Reads the pools from the mdhcpd settings, leaving out those that cannot be used. Callers can
// rely on a valid name, address and netmask, a start from 0 to 255 and a count of at least 1, but
// must still test on, because pools that are switched off are returned too.
std::vector<dhcp_pool> read_pools()
{
	std::vector<dhcp_pool> pools;
	if (!nvram_exists("mdhcpd_count")) return pools;
	// The clamp keeps a negative or huge stored count from driving the loop.
	int count = std::clamp(nvram_geti("mdhcpd_count"), 0, 255);
	for (int i = 0; i < count; i++) {
		dhcp_pool pool;
		pool.ifname = getmdhcp(POOL_INTERFACE, i);
		std::string state = getmdhcp(POOL_STATE, i);
		auto start = parse_int(getmdhcp(POOL_START, i), 0, 255);
		auto size = parse_int(getmdhcp(POOL_COUNT, i), 1, max_count);
		auto lease = parse_int(getmdhcp(POOL_LEASE, i), 1, max_minutes);
		// A bad lease time is not tested here, as it has a usable default; without a start or a
		// count there is no range to write.
		if (!valid_ifname(pool.ifname) || !one_of(state, {"On", "Off"}) || !start ||
		    !size) {
			vx_loginfo("dnsmasq", "DHCP pool %d (mdhcpd) is not valid: skipped", i + 1);
			continue;
		}
		pool.ipaddr = checked(pool.ifname + "_ipaddr", valid_ipv4, "an address");
		pool.netmask = checked(pool.ifname + "_netmask", valid_netmask, "a netmask");
		// The address and netmask come from the interface's own settings, not from the pool entry.
		// An unset one drops the pool without a log line.
		if (pool.ipaddr.empty() || pool.netmask.empty()) continue;
		pool.on = state == "On";
		pool.start = *start;
		pool.count = *size;
		pool.lease = lease.value_or(1440);
		if (!lease)
			vx_loginfo(
			    "dnsmasq",
			    "DHCP pool %d (mdhcpd) is not valid in its lease time: its default "
			    "%ld is used",
			    i + 1, pool.lease);
		pools.push_back(pool);
	}
	return pools;
}

// Adds an item to the listening line, with its separating comma unless the line ends in one
// or in "=".
void add_item(std::string &line, std::string_view item)
{
	if (item.empty()) return;
	// The line must not be empty here, since back() needs a character. "interface=" plus br0 gives
	// "interface=br0", and a further wl0 gives "interface=br0,wl0".
	if (line.back() != '=' && line.back() != ',') line += ',';
	line += item;
}

// The words of a list key that pass check (each refused one is logged).
void add_list(std::string &line, const char *key, bool (*check)(std::string_view))
{
	for (const std::string &word : words(nvram_safe_get(key), " ,")) {
		if (check(word))
			add_item(line, word);
		else
			refused(key, "the listening line");
	}
}

// Interfaces configured on their own (not bridged, not the LAN or WAN, no tunnel), with their
// address.
std::vector<std::pair<std::string, std::string>> own_interfaces()
{
	std::string lan = nvram_safe_get("lan_ifname"), wan = nvram_safe_get("wan_ifname");
	std::vector<std::pair<std::string, std::string>> found;
	for (const std::string &name : words(getIfLists())) {
		if (name == lan || name == wan || name.starts_with("oet") || !valid_ifname(name))
			continue;
		// Only a stored "0" counts as not bridged; an interface with the setting missing is passed
		// over.
		if (!nvram_nmatch("0", "%s_bridged", name.c_str())) continue;
		std::string address = checked(name + "_ipaddr", valid_ipv4, "an address");
		if (address_in_use(address)) found.push_back({name, address});
	}
	return found;
}

int tunnel_count() { return std::clamp(nvram_geti("oet_tunnels"), 0, 255); }

std::optional<std::string> ipv6_address(const std::string &ifname)
{
	if (!nvram_matchi("ipv6_enable", 1) || ifname.empty()) return std::nullopt;
	return getifaddr_any(ifname.c_str(), AF_INET6);
}

// Builds the one line that says where the daemon listens, in one of three forms: the hotspot's
// interface, a list of addresses when the PPTP server is on, or a list of interface names. The
// pools that are on are appended at the end, whichever form was chosen.
std::string listening_line(bool on_lan, const std::vector<dhcp_pool> &pools)
{
	std::string lan_if = checked("lan_ifname", valid_ifname, "an interface");
	bool by_address = nvram_matchi("pptpd_enable", 1);
	std::string line;
	if (nvram_matchi("chilli_enable", 1) || nvram_matchi("hotss_enable", 1)) {
		// With both hotspots enabled, the hotss one decides the interface.
		const char *key =
		    nvram_matchi("hotss_enable", 1) ? "hotss_interface" : "chilli_interface";
		std::string hotspot = checked(key, valid_ifname, "an interface");
		line = "interface=" + hotspot;
		if (!on_lan)
			line += ',';
		else if (hotspot != lan_if)
			add_item(line, lan_if);
	} else if (by_address) {
		// By address, so that the PPTP clients' interfaces are covered.
		line = "listen-address=127.0.0.1";
		if (on_lan) {
			add_item(line, get_lan_ipaddr());
			if (auto address = ipv6_address(lan_if)) add_item(line, *address);
		}
		for (const auto &[name, address] : own_interfaces()) add_item(line, address);
		// Tunnels are numbered from 1, and own_interfaces leaves out names beginning with "oet",
		// so none is listed twice.
		for (int i = 1; i <= tunnel_count(); i++) {
			if (nvram_ngeti("oet%d_en", i) == 0) continue;
			std::string key = vx_snprintf("oet%d_ipaddr", i);
			std::string address = checked(key, valid_ipv4, "an address");
			if (address_in_use(address)) add_item(line, address);
		}
		add_list(line, "dnsmasq_addlisten", valid_address);
	} else {
		line = "interface=";
		if (on_lan) add_item(line, lan_if);
		for (const auto &[name, address] : own_interfaces()) add_item(line, name);
		for (int i = 1; i <= tunnel_count(); i++)
			if (nvram_ngeti("oet%d_en", i) != 0)
				add_item(line, vx_snprintf("oet%d", i));
		add_list(line, "dnsmasq_addif", interface_pattern);
		add_list(line, "dnsmasq_addifvpn", interface_pattern);
	}
	for (const dhcp_pool &pool : pools) {
		if (!pool.on) continue;
		if (!by_address) {
			add_item(line, pool.ifname);
			continue;
		}
		add_item(line, pool.ipaddr);
		if (auto address = ipv6_address(pool.ifname)) add_item(line, *address);
	}
	return line + "\n";
}

// Takes the address in host byte order: 0xC0A80164 becomes 192.168.1.100.
std::string ipv4_text(uint32_t address)
{
	return vx_snprintf("%u.%u.%u.%u", address >> 24, (address >> 16) & 255,
	                   (address >> 8) & 255, address & 255);
}

// The result is in host byte order, so that addresses can be added and compared as numbers. Text
// that does not parse leaves the zeroed structure as it was and gives 0.
uint32_t ipv4_value(const std::string &text)
{
	in_addr address{};
	inet_pton(AF_INET, text.c_str(), &address);
	return ntohl(address.s_addr);
}

// "dhcp-range=<if>,<first>,<last>,<mask>,<lease>m". The daemon refuses a whole file with a range
// that leaves its subnet, so the range ends at the subnet's last host at the latest.
std::string dhcp_range(const std::string &ifname, uint32_t first, long count,
                       const std::string &netmask, long lease)
{
	uint64_t last = uint64_t{first} + static_cast<uint64_t>(count) - 1;
	uint64_t last_host = uint64_t{first | ~ipv4_value(netmask)} - 1;
	if (last_host < first) {
		vx_loginfo("dnsmasq", "DHCP range of %s starts at the end of its subnet: skipped",
		           ifname.c_str());
		return "";
	}
	if (last > last_host) {
		vx_loginfo("dnsmasq", "DHCP range of %s ends at the end of its subnet",
		           ifname.c_str());
		last = last_host;
	}
	return "dhcp-range=" + ifname + "," + ipv4_text(first) + "," +
	       ipv4_text(static_cast<uint32_t>(last)) + "," + netmask + "," +
	       std::to_string(lease) + "m\n";
}

std::string lan_range()
{
	std::string ifname = checked("lan_ifname", valid_ifname, "an interface");
	std::string start = checked("dhcp_start", valid_ipv4, "an address");
	std::string netmask = get_lan_netmask();
	long count = lan_pool_size();
	// A pool size of 0 is accepted as a setting and means that the LAN gets no range.
	if (ifname.empty() || netmask.empty() || count < 1) return "";
	uint32_t first = ipv4_value(start);
	if (start.empty()) {
		// The factory's first host, in the LAN's own subnet.
		std::string lan = get_lan_ipaddr();
		if (lan.empty()) return "";
		first = (ipv4_value(lan) & ipv4_value(netmask)) + 100;
		vx_loginfo("dnsmasq", "DHCP range starts at %s", ipv4_text(first).c_str());
	}
	return dhcp_range(ifname, first, count, netmask, lease_minutes());
}

std::string pool_range(const dhcp_pool &pool)
{
	uint32_t network = ipv4_value(pool.ipaddr) & ipv4_value(pool.netmask) & 0xffffff00;
	return dhcp_range(pool.ifname, network + static_cast<uint32_t>(pool.start), pool.count,
	                  pool.netmask, pool.lease);
}

// The static leases: "MAC=name=address=lease" entries. A bad entry is skipped, never the file.
std::string static_hosts(bool leases_changed)
{
	long count = static_lease_count();
	if (count == 0) return "";
	std::vector<std::string> entries = words(nvram_safe_get("static_leases"));
	std::vector<std::string> given; // the daemon refuses the whole file for a second host line
	std::string text;
	// The count limits the entries looked at, not those accepted, so skipped entries use it up as
	// well.
	for (size_t i = 0; i < entries.size() && i < static_cast<size_t>(count); i++) {
		const std::string &entry = entries[i];
		std::string mac = getentrybyidx_d(entry, 0, "=").value_or("");
		std::string name = getentrybyidx_d(entry, 1, "=").value_or("");
		std::string address = getentrybyidx_d(entry, 2, "=").value_or("");
		std::string lease = getentrybyidx_d(entry, 3, "=").value_or("");
		// An empty or missing lease field means a lease without end, as do the three words; the 0
		// stored in minutes is then never printed.
		bool infinite = one_of(lease, {"", "infinite", "static", "0"});
		auto minutes =
		    infinite ? std::optional<long long>(0) : parse_int(lease, 1, max_minutes);
		if (!valid_mac(mac) || !host_label(name) || !valid_ipv4(address) || !minutes) {
			vx_loginfo("dnsmasq",
			           "static lease %zu (static_leases) is not valid: skipped", i + 1);
			continue;
		}
		// Only the address is compared, and the first entry with it wins.
		if (std::find(given.begin(), given.end(), address) != given.end()) {
			vx_loginfo("dnsmasq",
			           "static lease %zu (static_leases) repeats %s: skipped", i + 1,
			           address.c_str());
			continue;
		}
		// This runs once, before the first accepted entry. Calling it for later ones would rewrite
		// the hosts while names are being added; with no valid entry it is not called at all.
		if (given.empty()) write_hosts(); // the leases' names join the router's own afresh
		given.push_back(address);
		add_host(name.c_str(), address.c_str(), true);
		text += "dhcp-host=" + mac + "," + name + "," + address + "," +
		        (infinite ? "infinite" : std::to_string(*minutes) + "m") + "\n";
		std::string stored = "dnsmasq_lease_" + address;
		// After a change to the list, a lease stored for this address may belong to another
		// client, so it is dropped.
		if (leases_changed && nvram_exists(stored)) nvram_unset(stored);
	}
	return text;
}

// DHCP only: the clients get the upstream servers themselves.
std::string dns_server_options()
{
	std::string v6, v4;
	for (const std::string &server : get_dns_list(DNS_ANY)) {
		bool ipv6 = server.find(':') != std::string::npos;
		std::string &items = ipv6 ? v6 : v4;
		std::string item = ipv6 ? ",[" + server + "]" : "," + server;
		// A DHCP option's length is one byte, so each family's list is held to 255 characters. A
		// server that does not fit is left out, but a shorter one after it can still be added.
		if (items.size() + item.size() <= 255) items += item;
	}
	std::string text;
	if (nvram_matchi("ipv6_enable", 1) && nvram_matchi("dnsipv6_enable", 1) && !v6.empty())
		text += "dhcp-option=option6:dns-server" + v6 + "\n";
	if (!v4.empty()) text += "dhcp-option=option:dns-server" + v4 + "\n";
	return text;
}

// Writes everything that concerns leases: where they are kept, how many there may be, the options
// for the clients, the ranges and the static hosts. Only pools that are on take part, and the
// LAN's share depends on lan_dhcp_served.
std::string dhcp_block(bool flash_leases, bool leases_changed, const std::vector<dhcp_pool> &pools)
{
	std::string text;
	// With leases kept in the store the daemon writes no lease file itself and leaves the record
	// to the script, so the flash choice has no effect on the text.
	if (nvram_matchi("dhcpd_usenvram", 1))
		text += std::string("leasefile-ro\ndhcp-script=") + lease_script + "\n";
	else
		text += flash_leases ? "dhcp-leasefile=/jffs/dnsmasq.leases\n"
		                     : "dhcp-leasefile=/tmp/dnsmasq.leases\n";

	bool lan = lan_dhcp_served();
	long lease_max = 0;
	if (lan) {
		// The limit is the sum of what may be handed out: a LAN pool of 50, 3 static leases and an
		// extra pool of 20 give 73.
		lease_max += lan_pool_size();
		lease_max += static_lease_count();
	}
	for (const dhcp_pool &pool : pools)
		if (pool.on) lease_max += pool.count;
	text += "dhcp-lease-max=" + std::to_string(lease_max) + "\n";

	std::string lan_if = checked("lan_ifname", valid_ifname, "an interface");
	std::string lan_ip = get_lan_ipaddr();
	if (lan && !lan_if.empty() && !lan_ip.empty())
		text += "dhcp-option=" + lan_if + ",3," + lan_ip + "\n";
	for (const dhcp_pool &pool : pools)
		if (pool.on) text += "dhcp-option=" + pool.ifname + ",3," + pool.ipaddr + "\n";

	std::string wins = checked("wan_wins", valid_ipv4, "an address");
	if (address_in_use(wins)) text += "dhcp-option=44," + wins + "\n";
	// Port 0 turns the DNS part of the daemon off, so the clients must be told of other servers.
	if (nvram_matchi("dns_dnsmasq", 0)) text += "port=0\n" + dns_server_options();
	if (nvram_matchi("auth_dnsmasq", 1)) text += "dhcp-authoritative\n";
	if (lan) text += lan_range();
	for (const dhcp_pool &pool : pools)
		if (pool.on) text += pool_range(pool);
	return text + static_hosts(leases_changed);
}

// Writes the router advertisement and DHCPv6 lines for each listed interface. The mode follows
// dnsipv6_rastate: 0 is ra-stateless, 1 is slaac and 2 is ra-only, which needs no address range.
std::string ipv6_ranges()
{
	long rastate = checked_number("dnsipv6_rastate", 0, 2, 0);
	const char *mode = rastate == 1 ? "slaac" : rastate == 0 ? "ra-stateless" : "ra-only";
	long minutes = checked_number("dnsipv6_leasetime", 0, max_minutes, 1440);
	std::string lease = minutes == 0 ? "infinite" : std::to_string(minutes) + "m";
	// The settings hold only the host part: a start of 100 becomes "::100", and the constructor
	// takes the prefix from the interface.
	std::string first = "::" + nvram_safe_get("dnsipv6_range_start");
	std::string last = "::" + nvram_safe_get("dnsipv6_range_end");
	bool range_ok = valid_ipv6(first) && valid_ipv6(last);
	// The log line names the start key even when it is the end that does not parse.
	if (rastate != 2 && !range_ok) refused("dnsipv6_range_start", "an IPv6 range");
	std::string lifetime =
	    std::to_string(checked_number("dnsipv6_ralifetime", 0, max_count, 1800));

	std::string text;
	for (const std::string &ifname : words(nvram_safe_get("dnsipv6_interfaces"))) {
		if (!valid_ifname(ifname)) {
			refused("dnsipv6_interfaces", "an interface");
			continue;
		}
		if (rastate == 2)
			text += "dhcp-range=::,constructor:" + ifname + "," + mode + "\n";
		else if (range_ok)
			text += "dhcp-range=" + first + "," + last + ",constructor:" + ifname +
			        ",ra-names," + mode + "," + lease + "\n";
		// The 10 is the interval between advertisements in seconds; the lifetime after it is in
		// seconds too, 1800 by default.
		text += "ra-param=" + ifname + ",10," + lifetime + "\n";
	}
	return text + "enable-ra\nquiet-dhcp6\nquiet-ra\n";
}

// Names answered here so that encrypted DNS stays under the router's control: the browsers'
// canary domain and the relay hosts named in the settings.
std::string redirect_dot_line()
{
	std::string names;
	for (const char *key : {"dns_redirectdot_canary", "dns_redirectdot_relay"}) {
		for (const std::string &name : words(nvram_safe_get(key))) {
			if (valid_hostname(name))
				names += name + "/";
			else
				refused(key, "a host name");
		}
	}
	// The names share one line, as in "address=/a.example/b.example/". With no address after the
	// last slash, dnsmasq answers that the names do not exist.
	return names.empty() ? "" : "address=/" + names + "\n";
}

bool flash_lease_file()
{
	if (!jffs_mounted() || !nvram_matchi("dhcpd_usejffs", 1)) return false;
	// Opening the file for appending shows that it can be written and creates it if needed,
	// without touching leases already there. A symbolic link in its place is not followed; that or
	// any other failure sends the leases to /tmp.
	int fd =
	    open(flash_leases_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
	if (fd < 0) return false;
	close(fd);
	return true;
}

} // namespace

// Returns the complete file. It is not a pure function: through static_hosts it can rewrite the
// hosts entries and clear stored leases, so it should be called once per start.
std::string dnsmasq_config(bool flash_leases, bool leases_changed)
{
	bool on_lan = dnsmasq_on_lan();
	std::vector<dhcp_pool> pools = read_pools();
	std::string text = listening_line(on_lan, pools);
	text += "resolv-file=/tmp/resolv.dnsmasq\n";
	if (nvram_matchi("dnsmasq_strict", 1)) text += "strict-order\n";
	if (nvram_matchi("ipv6_enable", 1) && nvram_matchi("dnsipv6_enable", 1))
		text += ipv6_ranges();

	std::string domain = checked("wan_domain", valid_hostname, "a domain name");
	// The second name is used when the first is unset and also when it was refused.
	if (domain.empty()) domain = checked("wan_get_domain", valid_hostname, "a domain name");
	if (!domain.empty()) text += "domain=" + domain + "\n";

	bool any_pool = nvram_exists("mdhcpd_count") && nvram_geti("mdhcpd_count") > 0;
	if (lan_dhcp_served() || any_pool) text += dhcp_block(flash_leases, leases_changed, pools);

	text += "bogus-priv\nconf-file=/etc/rfc6761.conf\nclear-on-reload\n";
	if (nvram_matchi("dnssec_proxy", 1)) text += "proxy-dnssec\n";
	if (nvram_matchi("dnsmasq_rc", 1)) text += "dhcp-rapid-commit\n";
	if (nvram_matchi("dnsmasq_no_dns_rebind", 1)) text += "stop-dns-rebind\n";
	if (nvram_matchi("dnsmasq_add_mac", 1)) text += "add-mac\n";
	// A newline as the proxy auto-configuration URL: clients find none.
	text += "dhcp-option=252,\"\\n\"\n";

	std::string options = nvram_safe_get("dnsmasq_options");
	// The owner's text is searched first, so that a limit set there is not written a second time
	// from the settings.
	if (options.find("cache-size=") == std::string::npos)
		text += "cache-size=" +
		        std::to_string(checked_number("dnsmasq_cachesize", 0, 100000, 1500)) + "\n";
	if (options.find("dns-forward-max=") == std::string::npos)
		text += "dns-forward-max=" +
		        std::to_string(checked_number("dnsmasq_forward_max", 1, 100000, 150)) +
		        "\n";
	for (const domain_row &row : answered_here)
		if (nvram_matchi(row.key, 1)) text += std::string("server=/") + row.domain + "/\n";
	if (nvram_matchi("dns_redirectdot", 1)) text += redirect_dot_line();
	// The owner's own lines, as they are.
	return text + options;
}

// Brings the daemon up from the current settings, or stops it when it is not enabled. It does not
// stop a running daemon before launching; restart_dnsmasq does that.
void start_dnsmasq()
{
	// LAN DHCP depends on this daemon, so a LAN set to dhcp switches it back on and stores the
	// change.
	if (nvram_match("lan_proto", "dhcp") && nvram_matchi("dnsmasq_enable", 0)) {
		nvram_seti("dnsmasq_enable", 1);
		nvram_async_commit();
	}
	if (!nvram_matchi("dnsmasq_enable", 1)) {
		stop_dnsmasq();
		return;
	}
	// The answer is taken before the text is built, because static_hosts needs it to decide which
	// stored leases to clear.
	bool leases_changed = nvram_state_change("static_leases") != 0;
	update_timezone();
	// When the file cannot be written the daemon is not started, so it never runs on a partly
	// written configuration from this call.
	if (write_file(conf_path, dnsmasq_config(flash_lease_file(), leases_changed)) < 0) {
		perror(conf_path);
		return;
	}
	dns_to_resolv();
	// The daemon runs this script as root for lease changes, so it has to be executable.
	chmod(lease_script, 0700);
	log_eval_va("dnsmasq", "-u", "root", "-g", "root", "-C",
	            getdefaultconfig("dnsmasq", "dnsmasq.conf"));
}

void stop_dnsmasq()
{
	// The upstream list is removed only when stop_process reports success.
	if (stop_process("dnsmasq", "daemon")) unlink("/tmp/resolv.dnsmasq");
}

void restart_dnsmasq()
{
	stop_dnsmasq();
	start_dnsmasq();
}

int restart_dns_main(int, char **)
{
	restart_dnsmasq();
	return 0;
}

// Stops the daemon and leaves resolv.conf with a single space, so it names no server. Unlike
// stop_dnsmasq, it keeps /tmp/resolv.dnsmasq.
void start_dns_clear_resolv()
{
	stop_process("dnsmasq", "daemon");
	if (write_file("/tmp/resolv.conf", " ") < 0) perror("/tmp/resolv.conf");
}
