// Per-client and per-device classes: single clients (by MAC or IPv4 address) and single router
// interfaces get a rate-limited class group of their own, with the services inside it; mangle
// rules mark their traffic for the group. The configured addresses are kept in /tmp/aqos_macs
// and /tmp/aqos_ips for other tools.
#include "qos/qos.h"

#include "platform/net.h"
#include "platform/qos.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace
{

// One accepted entry: the MAC, address or interface, the four numbers handed to
// add_client_classes, the device's service ("" for none) and the group it was given.
struct client {
	std::string id;
	std::array<long, 4> values;
	std::string service;
	long group;
};

enum class kind { mac, ip, dev };

struct list_format {
	kind what;
	const char *key;
	size_t fields; // fewer end the list
};

const list_format formats[] = {
    {kind::mac, "svqos_macs", 6},
    {kind::ip, "svqos_ips", 5},
    {kind::dev, "svqos_devs", 5},
};

bool valid_client(kind what, const std::string &id)
{
	switch (what) {
	case kind::mac:
		return valid_mac(id);
	case kind::ip:
		return valid_ipv4(id) || ipv4_prefix(id).has_value();
	case kind::dev:
		return valid_ifname(id);
	}
	return false;
}

// Rates in kbit/s (0: the link's) and the priority level (0: the standard one).
std::optional<std::array<long, 4>> client_values(kind what, const std::vector<std::string> &f)
{
	// svqos_macs: MAC, rate 1, rate 2, a name, value 3, value 4.
	const size_t at[] = {1, 2, what == kind::mac ? 4u : 3u, what == kind::mac ? 5u : 4u};
	std::array<long, 4> values{};
	for (size_t i = 0; i < values.size(); i++) {
		auto v = parse_int(f[at[i]], 0, 100000000);
		if (!v) return std::nullopt;
		values[i] = static_cast<long>(*v);
	}
	if (values[3] != 0 && !qos_level_known(values[3])) return std::nullopt;
	return values;
}

// The entries of one list, each with the next group number. A short entry ends the list; a bad
// one is skipped (logged with its key and position) and takes no group number.
std::vector<client> read_clients(const list_format &format, long &group)
{
	std::vector<client> out;
	int position = 0;
	for (const auto &f : qos_entries(nvram_safe_get(format.key))) {
		position++;
		if (f.size() < format.fields) break;
		auto values = client_values(format.what, f);
		std::string place = vx_snprintf("client entry %d", position);
		if (!valid_client(format.what, f[0]) || !values) {
			refused(format.key, place.c_str());
			continue;
		}
		if (!qos_group_fits(group)) {
			refused(format.key, (place + " (no class group left)").c_str());
			continue;
		}
		std::string service = format.what == kind::dev && f.size() > 5 ? f[5] : "";
		if (service == "none") service.clear();
		out.push_back({f[0], *values, service, group});
		group += 10;
	}
	return out;
}

void add_once(std::vector<std::string> &list, const std::string &ifname)
{
	if (std::find(list.begin(), list.end(), ifname) == list.end()) list.push_back(ifname);
}

void classes(const client &c)
{
	add_client_classes(c.group, c.values[0], c.values[1], c.values[2], c.values[3]);
}

// On a kernel whose u32 ignores marks, each leaf of the group also gets its class by CLASSIFY.
void stand_ins(const client &c, bool stand_in, bool ipv6)
{
	if (!stand_in) return;
	for (long number : qos_client_leaves(c.group))
		classify_stand_in(number, qos_classid(number), ipv6);
}

// The group mark: the client's traffic that no service of its own selects.
std::string group_mark(const client &c) { return qos_nfmark(qos_client_number(c.group, 0)); }

// MAC clients by source in both families; IP clients (an address has no IPv6 twin) by source
// and destination, in both chains.
void address_clients(kind what, const std::vector<client> &list,
                     const std::vector<qos_service> &services, bool stand_in, std::string &file)
{
	bool mac = what == kind::mac;
	for (const auto &c : list) {
		file += c.id + "\n";
		classes(c);
		for (const auto &s : services) {
			if (mac)
				add_client_mac_srvfilter(s, c.group, c.id);
			else
				add_client_ip_srvfilter(s, c.group, c.id);
		}
		std::string mark0 = qos_nfmark(0), mark = group_mark(c);
		if (mac) {
			mangle_issue({"-A", "FILTER_IN", "-m", "mac", "--mac-source", c.id, "-m",
			              "mark", "--mark", mark0, "-j", "MARK", "--set-mark", mark});
		} else {
			for (const char *chain : {"FILTER_OUT", "FILTER_IN"})
				for (const char *dir : {"-s", "-d"})
					mangle_issue({"-A", chain, dir, c.id, "-m", "mark",
					              "--mark", mark0, "-j", "MARK", "--set-mark",
					              mark},
					             false);
		}
		stand_ins(c, stand_in, mac);
	}
}

std::string chain_in(const client &c) { return "FILTER_" + c.id + "_IN"; }
std::string chain_out(const client &c) { return "FILTER_" + c.id + "_OUT"; }

// A bridged port is taken down while its rules change (start_qos brings it up again).
void take_down(const std::string &ifname, std::vector<std::string> &down)
{
	if (!is_mac80211(ifname.c_str()) && ifexists(ifname.c_str()))
		eval_va("ifconfig", ifname, "down");
	add_once(down, ifname);
}

// Pass 1: each device's chains, the download redirect of its traffic in LAN shaping, and the
// jumps from FILTER_IN and FILTER_OUT (physdev matches for a bridge port).
void device_chains(const client &c, std::vector<std::string> &down)
{
	const std::string &ifname = c.id;
	for (const auto &chain : {chain_in(c), chain_out(c)}) {
		mangle_issue({"-F", chain});
		mangle_issue({"-X", chain});
		mangle_issue({"-N", chain});
	}
	bool bridged = nvram_nmatch("1", "%s_bridged", ifname.c_str());
	if (bridged) take_down(ifname, down);
	qos_rule in =
	    bridged ? qos_rule{"-m", "physdev", "--physdev-in", ifname} : qos_rule{"-i", ifname};
	qos_rule out =
	    bridged ? qos_rule{"-m", "physdev", "--physdev-is-bridged", "--physdev-out", ifname}
	            : qos_rule{"-o", ifname};
	auto rule = [](qos_words head, const qos_rule &match, qos_words tail) {
		qos_rule r;
		add_words(r, head);
		r.insert(r.end(), match.begin(), match.end());
		add_words(r, tail);
		return r;
	};
	if (nvram_match("wshaper_dev", "LAN"))
		for (const char *hook : {"INPUT", "FORWARD"})
			qos_redirect(rule({hook}, in, {"-j", "IMQ", "--todev", "0"}));
	for (const char *op : {"-D", "-A"}) {
		mangle_issue(rule({op, "FILTER_IN"}, in, {"-j", chain_in(c)}));
		mangle_issue(rule({op, "FILTER_OUT"}, out, {"-j", chain_out(c)}));
	}
}

const char *const protocol_words[] = {"", "tcp", "udp", "both", "l7", "dpi", "p2p", "risk"};

// The known service of that name as a service entry at the device's level, read back by the
// same check as svqos_svcs; nullopt for a name the library does not know.
std::optional<qos_service> known_service(const client &c)
{
	for (const auto &f : get_filters_list()) {
		if (c.service != f.name) continue;
		if (f.proto < 1 || f.proto > 7) return std::nullopt;
		long level = c.values[3] ? c.values[3] : qos_standard_level;
		std::string entry = vx_snprintf("%s %s %d:%d %ld", f.name, protocol_words[f.proto],
		                                f.first_port, f.last_port, level);
		return qos_service_entry(words(entry), "svqos_devs");
	}
	return std::nullopt;
}

// Pass 2: the device's group and its service rules: the named service only, or every service
// when it names none.
void device_group(const client &c, const std::vector<qos_service> &services)
{
	classes(c);
	std::vector<qos_service> inside;
	if (!c.service.empty()) {
		if (auto s = known_service(c)) inside.push_back(*s);
	} else {
		inside = services;
	}
	for (const auto &s : inside)
		for (const auto &chain : {chain_in(c), chain_out(c)})
			add_client_dev_srvfilter(s, c.group, chain);
}

// Pass 3: a device without a service has the rest of its traffic in its group; every device
// chain ends by returning.
void device_marks(const client &c, bool stand_in)
{
	std::string mark0 = qos_nfmark(0);
	auto both = [&](const std::vector<std::string> &tail) {
		for (const char *op : {"-D", "-A"})
			for (const auto &chain : {chain_in(c), chain_out(c)}) {
				qos_rule r{op, chain};
				r.insert(r.end(), tail.begin(), tail.end());
				mangle_issue(r);
			}
	};
	if (c.service.empty())
		both({"-m", "mark", "--mark", mark0, "-j", "MARK", "--set-mark", group_mark(c)});
	both({"-j", "RETURN"});
	stand_ins(c, stand_in, true);
}

} // namespace

void qos_clients(const std::vector<qos_service> &services, bool stand_in,
                 std::vector<std::string> &down)
{
	insmod("xt_physdev");
	long group = qos_first_group;
	auto macs = read_clients(formats[0], group);
	auto ips = read_clients(formats[1], group);
	auto devs = read_clients(formats[2], group);

	std::string mac_file, ip_file;
	address_clients(kind::mac, macs, services, stand_in, mac_file);
	address_clients(kind::ip, ips, services, stand_in, ip_file);
	for (const auto &c : devs) device_chains(c, down);
	for (const auto &c : devs) device_group(c, services);
	for (const auto &c : devs) device_marks(c, stand_in);
	write_file("/tmp/aqos_macs", mac_file);
	write_file("/tmp/aqos_ips", ip_file);
}
