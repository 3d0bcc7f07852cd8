// The owner's bridges (bridges), bridge ports (bridgesif) and tagged VLAN interfaces
// (vlan_tags); the hotplug handler of new network interfaces; getbridge and setportprio.
#include "lan/lan.h"

#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <cstdio>
#include <cstdlib>

// Field idx of a ">"-separated entry when it is present and not empty.
static std::optional<std::string> field(std::string_view entry, int idx)
{
	auto value = getentrybyidx_d(entry, idx, ">");
	// Callers thus need one test for both cases: in "br0>On>>1500" field 2 is nullopt and field 3
	// is 1500.
	if (value && value->empty()) return std::nullopt;
	return value;
}

// A present numeric field in [min, max]; nullopt when absent or refused (logged).
static std::optional<int> number_field(std::string_view entry, int idx, long min, long max,
                                       const char *key, size_t position)
{
	auto text = field(entry, idx);
	// An absent field is normal and returns without a log line; only text that does not parse or
	// is out of range is reported.
	if (!text) return std::nullopt;
	auto value = parse_int(*text, min, max);
	if (!value) refused_entry(key, position, "a bridge setting");
	return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

// Port priority, hairpin, port spanning tree and path cost of a bridgesif entry, for ifname
// on bridge.
static void apply_port_settings(std::string_view entry, size_t position, const char *bridge,
                                const char *ifname)
{
	// Each setting stands alone: a missing or refused one is not written and the others still are.
	// With "br0>eth1>12>>>100" the port gets priority 12 and path cost 100, and hairpin and
	// spanning tree are not touched.
	if (auto prio = number_field(entry, 2, 0, 63, "bridgesif", position))
		br_set_port_prio(bridge, ifname, *prio);
	if (auto hairpin = number_field(entry, 3, 0, 1, "bridgesif", position))
		br_set_port_hairpin(bridge, ifname, *hairpin);
	if (auto stp = number_field(entry, 4, 0, 1, "bridgesif", position))
		br_set_port_stp(bridge, ifname, *stp);
	if (auto cost = number_field(entry, 5, 1, 65535, "bridgesif", position))
		br_set_path_cost(bridge, ifname, *cost);
}

// Bridge and interface of a bridgesif entry, both valid names; nullopt otherwise.
static std::optional<std::pair<std::string, std::string>> port_of(std::string_view entry,
                                                                  size_t position)
{
	auto bridge = field(entry, 0), ifname = field(entry, 1);
	// A missing name gives nullopt silently, an invalid one after a log line; callers that must
	// tell the two apart have to look at the fields themselves.
	if (!bridge || !ifname) return std::nullopt;
	if (valid_ifname(*bridge) && valid_ifname(*ifname)) return std::pair{*bridge, *ifname};
	refused_entry("bridgesif", position, "a bridge port");
	return std::nullopt;
}

// Entry fields by index: 0 name, 1 spanning tree, 2 priority, 3 MTU, 4 forward delay, 5 maximum
// age. "br1>On>32768>1500" sets priority 32768, records the MTU and uses the default delay of 15
// and age of 20.
void start_bridging()
{
	auto entries = words(nvram_safe_get("bridges"));
	for (size_t i = 0; i < entries.size(); i++) {
		const std::string &entry = entries[i];
		size_t position = i + 1;
		auto name = field(entry, 0), stp = field(entry, 1);
		// An entry without its first two fields ends the whole pass, while an invalid name below
		// skips just that entry.
		if (!name || !stp) break;
		if (!valid_ifname(*name)) {
			refused_entry("bridges", position, "a bridge name");
			continue;
		}
		const char *bridge = name->c_str();
		if (auto mtu = field(entry, 3)) {
			// The MTU is only recorded in the store here, under a key such as br1_mtu; no call in
			// this loop sets it on the bridge itself.
			if (parse_int(*mtu, 68, 65535))
				nvram_nset(mtu->c_str(), "%s_mtu", bridge);
			else
				refused_entry("bridges", position, "a bridge MTU");
		}
		br_add_bridge(bridge);
		// Only the exact text "Off" disables spanning tree; any other value enables it.
		br_set_stp_state(bridge, *stp != "Off");
		// Age and delay are written even when the entry lacks them, so a value taken out of the
		// entry returns to its default at the next start. Priority has no such default and is then
		// left alone.
		br_set_bridge_max_age(
		    bridge, number_field(entry, 5, 6, 40, "bridges", position).value_or(20));
		br_set_bridge_forward_delay(
		    bridge, number_field(entry, 4, 2, 30, "bridges", position).value_or(15));
		if (auto prio = number_field(entry, 2, 0, 65535, "bridges", position))
			br_set_bridge_prio(bridge, *prio);
		std::string key = vx_snprintf("%s_hwaddr", bridge);
		// br0 always uses the LAN address. Another bridge uses its own key, such as br1_hwaddr,
		// and falls back to the LAN address when that is empty.
		if (*name == "br0" || nvram_empty(key)) key = "lan_hwaddr";
		std::string hwaddr = nvram_safe_get(key);
		if (valid_mac(hwaddr))
			set_hwaddr(bridge, hwaddr.c_str());
		else if (!hwaddr.empty())
			refused(key.c_str(), "a bridge MAC");
		eval_va("ifconfig", bridge, "up");
	}
	start_set_routes();
}

void stop_bridging()
{
	for (const auto &entry : words(nvram_safe_get("bridges"))) {
		auto name = field(entry, 0);
		if (!name) break;
		if (!valid_ifname(*name) || !ifexists(name->c_str())) continue;
		// The kernel refuses to delete a bridge that is still up.
		eval_va("ifconfig", *name, "down");
		br_del_bridge(name->c_str());
	}
}

void start_bridgesif()
{
	auto entries = words(nvram_safe_get("bridgesif"));
	for (size_t i = 0; i < entries.size(); i++) {
		auto port = port_of(entries[i], i + 1);
		// An entry without two valid names is passed over and the pass goes on; bridges whose
		// names start with EOP get no ports here.
		if (!port || port->first.starts_with("EOP")) continue;
		br_add_interface(port->first.c_str(), port->second.c_str());
		// These are settings of a bridge port, so the interface must have joined the bridge first.
		apply_port_settings(entries[i], i + 1, port->first.c_str(), port->second.c_str());
	}
}

void stop_bridgesif()
{
	auto entries = words(nvram_safe_get("bridgesif"));
	for (size_t i = 0; i < entries.size(); i++) {
		const std::string &entry = entries[i];
		// Tested before port_of, whose nullopt would not tell a missing name from an invalid one:
		// the first ends the pass, the second skips one entry.
		if (!field(entry, 0) || !field(entry, 1)) break;
		auto port = port_of(entry, i + 1);
		if (port && ifexists(port->second.c_str()))
			br_del_interface(port->first.c_str(), port->second.c_str());
	}
}

// ---- VLAN tagging --------------------------------------------------------------------------

struct vlan_tag {
	// name is parent, a dot and id, so eth0 and 5 give eth0.5. It must equal the name vconfig
	// gives the interface, because the later commands address it by that name. The numbers stay
	// text since they go straight into command arguments.
	std::string parent, id, name, priority;
	bool qinq; // 802.1ad
};

// One vlan_tags entry; nullopt ends the pass (no parent or id), skip marks a refused entry.
static std::optional<vlan_tag> vlan_tag_of(std::string_view entry, size_t position, bool *skip)
{
	auto parent = field(entry, 0), id = field(entry, 1);
	if (!parent || !id) return std::nullopt;
	vlan_tag tag{*parent, *id, *parent + "." + *id, field(entry, 2).value_or("0"),
	             field(entry, 3) == "1"};
	// A type other than 0 or 1 is skipped without a log line. The caller has to look at skip
	// before using the tag, because a tag is returned for refused entries too.
	auto type = field(entry, 3);
	*skip = type && *type != "0" && *type != "1";
	// The joined name is checked as well as the parent: Linux interface names hold at most 15
	// characters, so a valid parent can still give a name that is too long.
	if (!*skip && (!valid_ifname(tag.parent) || !parse_int(tag.id, 0, 4094) ||
	               !valid_ifname(tag.name) || !parse_int(tag.priority, 0, 7))) {
		refused_entry("vlan_tags", position, "a VLAN interface");
		*skip = true;
	}
	return tag;
}

// A VLAN interface counts as bridged unless its key says otherwise, and then comes up without an
// address of its own. Otherwise address and netmask must both be valid; if either is not, the
// interface is not brought up here.
static void address_vlan(const vlan_tag &tag)
{
	const char *name = tag.name.c_str();
	if (nvram_default_nmatchi(1, 1, "%s_bridged", name)) {
		eval_va("ifconfig", name, "0.0.0.0", "up");
		return;
	}
	std::string key = vx_snprintf("%s_ipaddr", name);
	std::string ipaddr = nvram_safe_get(key), netmask = nvram_nget("%s_netmask", name);
	if (valid_ipv4(ipaddr) && valid_netmask(netmask))
		eval_va("ifconfig", name, ipaddr, "netmask", netmask, "up");
	else
		refused(key.c_str(), "a VLAN interface address");
}

// Two passes over the same entries, 802.1ad first, so that a plain tag can sit on such an
// interface wherever it stands in the list: eth0 with id 100 makes eth0.100, which can then be the
// parent of eth0.100.5. stop_vlantagging goes the other way round.
void start_vlantagging()
{
	std::string tags = nvram_safe_get("vlan_tags");
	auto entries = words(tags);
	for (size_t i = 0; i < entries.size(); i++) {
		bool skip = false;
		auto tag = vlan_tag_of(entries[i], i + 1, &skip);
		if (!tag) break;
		if (skip || !tag->qinq) continue;
		std::vector<std::string> argv = {
		    "ip",   "link", "add",   "link",    tag->parent, "name",  tag->name,
		    "type", "vlan", "proto", "802.1ad", "id",        tag->id, "egress-qos-map"};
		// Maps all eight kernel priorities to the one configured: with priority 3 the arguments
		// run from 0:3 to 7:3.
		for (int k = 0; k < 8; k++) argv.push_back(std::to_string(k) + ":" + tag->priority);
		_evalpid(argv, nullptr, 0, nullptr);
		address_vlan(*tag);
	}
	for (size_t i = 0; i < entries.size(); i++) {
		bool skip = false;
		auto tag = vlan_tag_of(entries[i], i + 1, &skip);
		if (!tag) break;
		if (skip || tag->qinq) continue;
		// Decides how vconfig names what it adds next. Without it the name could be padded, as in
		// eth0.0005, and the commands after the add would miss the interface.
		eval_va("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD");
		eval_va("vconfig", "add", tag->parent, tag->id);
		for (int k = 0; k < 8; k++)
			eval_va("vconfig", "set_egress_map", tag->name, std::to_string(k),
			        tag->priority);
		address_vlan(*tag);
	}
	start_set_routes();
}

void stop_vlantagging()
{
	std::string tags = nvram_safe_get("vlan_tags");
	eval_va("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD");
	auto entries = words(tags);
	// Plain tags go first because they may have an 802.1ad interface as their parent.
	for (bool qinq : {false, true}) {
		for (size_t i = 0; i < entries.size(); i++) {
			bool skip = false;
			auto tag = vlan_tag_of(entries[i], i + 1, &skip);
			if (!tag) break;
			if (skip || tag->qinq != qinq || !ifexists(tag->name.c_str())) continue;
			if (qinq)
				eval_va("ip", "link", "delete", tag->name);
			else
				eval_va("vconfig", "rem", tag->name);
		}
	}
}

// ---- hotplug -------------------------------------------------------------------------------

std::string queue_cpu_mask(int cpus, int queue)
{
	// Only queues 0 to 7 are steered, so eight bits of CPU mask are all that can matter.
	unsigned mask = cpus >= 8 ? 0xffu : (1u << (cpus > 0 ? cpus : 0)) - 1;
	// With 4 CPUs the mask is f: queue 2 gives bit 4 and the text "4", while queue 5 gives bit 20,
	// which lies outside the mask, and the text "0", so that queue is not steered. A CPU count of
	// zero or less also yields "0".
	unsigned bit = queue >= 0 && queue < 8 ? 1u << queue : 0;
	return vx_snprintf("%x", mask & bit);
}

static void steer_queues(const std::string &ifname)
{
	int cpus = getlogicalcores();
	// With a single CPU there is nothing to spread the queues over.
	if (cpus <= 1) return;
	for (int i = 0; i < 8; i++) {
		std::string mask = queue_cpu_mask(cpus, i);
		writestr(vx_snprintf("/sys/class/net/%s/queues/rx-%d/rps_cpus", ifname.c_str(), i)
		             .c_str(),
		         mask);
		writestr(vx_snprintf("/sys/class/net/%s/queues/tx-%d/xps_cpus", ifname.c_str(), i)
		             .c_str(),
		         mask);
	}
	// The flow count is a decimal number to the kernel.
	for (int i = 0; i < 8; i++)
		writestr(
		    vx_snprintf("/sys/class/net/%s/queues/rx-%d/rps_flow_cnt", ifname.c_str(), i)
		        .c_str(),
		    "256");
	// Flow steering needs this table besides the counts per queue. It is shared by all interfaces,
	// so each add event writes the same value again.
	writeprocsysnet("core/rps_sock_flow_entries", "1024");
}

// A wireless station sub-interface "wlanX...<.>staY": its parent, or "".
static std::string station_parent(const std::string &ifname)
{
	// The last dot counts, since the parent may contain one: wlan0.1.sta2 gives wlan0.1, and
	// wlan0.1 alone gives "". For a name ending in a dot, dot + 1 equals the length, which compare
	// still accepts.
	size_t dot = ifname.rfind('.');
	if (!ifname.starts_with("wlan") || dot == std::string::npos ||
	    ifname.compare(dot + 1, 3, "sta") != 0)
		return "";
	return ifname.substr(0, dot);
}

void start_hotplug_net()
{
	const char *interface = getenv("INTERFACE"), *action = getenv("ACTION");
	if (!interface || !action) return;
	std::string ifname = interface;
	// Checked before first use, because the name becomes part of /sys paths and store keys.
	if (!valid_ifname(ifname)) {
		vx_loginfo("hotplug",
		           "an event for an interface name that is not valid was ignored");
		return;
	}
	std::string event = action;
	// Applies to any interface added; what follows concerns wireless stations only.
	if (event == "add") steer_queues(ifname);
	std::string parent = station_parent(ifname);
	if (parent.empty()) return;
	bool bridged = nvram_nmatch("1", "%s_bridged", parent.c_str());
	if (event == "add") {
		eval_va("ifconfig", ifname, "up");
		if (!bridged) return;
		// The station joins its parent's bridge and then takes over the parent's port settings: an
		// entry "br0>wlan0>10" gives wlan0.sta1 priority 10 as well.
		br_add_interface(getBridge(parent.c_str()).c_str(), ifname.c_str());
		auto entries = words(nvram_safe_get("bridgesif"));
		for (size_t i = 0; i < entries.size(); i++) {
			auto port = port_of(entries[i], i + 1);
			if (port && port->second == parent)
				apply_port_settings(entries[i], i + 1, port->first.c_str(),
				                    ifname.c_str());
		}
	} else if (event == "remove") {
		eval_va("ifconfig", ifname, "down");
		if (bridged) br_del_interface(getBridge(parent.c_str()).c_str(), ifname.c_str());
	}
}

// ---- main routines -------------------------------------------------------------------------

int getbridge_main(int argc, char **argv)
{
	if (argc < 2) {
		fputs("syntax: getbridge [ifname]\n", stderr);
		return -1;
	}
	printf("%s\n", getBridge(argv[1]).c_str());
	return 0;
}

int setportprio_main(int argc, char **argv)
{
	if (argc < 3) {
		fputs("syntax: setportprio [bridge] [ifname]\n", stderr);
		return -1;
	}
	if (!valid_ifname(argv[1]) || !valid_ifname(argv[2])) return 0;
	auto entries = words(nvram_safe_get("bridgesif"));
	// Entries are matched by interface alone and the bridge comes from the command line. All the
	// port settings of a matching entry are applied, not just the priority; if several match, the
	// later one overrides the earlier.
	for (size_t i = 0; i < entries.size(); i++)
		if (field(entries[i], 1) == argv[2])
			apply_port_settings(entries[i], i + 1, argv[1], argv[2]);
	return 0;
}
