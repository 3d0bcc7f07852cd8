/*
 * Shapes traffic with tc and marks it with mangle rules, the packet mark being the link between
 * the two. init_qos builds one class tree per device and records it in the static tree;
 * add_client_classes reads that record to hang client groups below the same root, so it must run
 * later in the same process. The srvfilter functions turn a parsed service entry into iptables
 * rules that set a mark, and the tc filters send that mark to the matching leaf. deinit_qos
 * removes the trees and clears the device records.
 */
#include "platform/qos.h"

#include "platform/filters.h"

#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <unistd.h>
#include <vector>

bool qos_level_known(long level)
{
	for (const auto &l : qos_levels)
		if (l.level == level) return true;
	return false;
}

// Each service owns separate bits of the packet mark, so they can be set independently. The fields
// hold 0 to 65535 for QOS and 0 to 15 for the other two. QOS has to stay first, since get_tcfmark
// takes its mask by index.
static const struct {
	const char *service;
	unsigned long mask;
	int shift;
} mark_fields[] = {
    {"QOS", 0x0000ffff, 0},
    {"FORWARD", 0x000f0000, 16},
    {"HOTSPOT", 0x0f000000, 24},
};

std::string get_NFServiceMark(const char *service, long number)
{
	for (const auto &f : mark_fields) {
		if (strcmp(service, f.service) != 0) continue;
		// Shifting the mask down gives the largest number that fits. FORWARD with 3 has a limit of
		// 15 and yields 0x30000/0xf0000; 16 would spill into a neighbouring field, so it gives an
		// empty string, as does an unknown service.
		unsigned long limit = f.mask >> f.shift;
		if (number < 0 || static_cast<unsigned long>(number) > limit) break;
		return vx_snprintf("0x%lx/0x%lx", static_cast<unsigned long>(number) << f.shift,
		                   f.mask);
	}
	return "";
}

std::string qos_nfmark(long level) { return get_NFServiceMark("QOS", level); }

std::string get_tcfmark(long level, int part)
{
	if (level < 0 || level > 0xffff) return "";
	// tc takes value and mask as two separate words, unlike the iptables form with a slash: level
	// 100 gives 0x64 for part 1 and 0xffff for any other part.
	return part == 1 ? vx_snprintf("0x%lx", level) : vx_snprintf("0x%lx", mark_fields[0].mask);
}

int get_mtu_val()
{
	auto mtu = parse_int(nvram_safe_get("wan_mtu"), 576, 9000);
	// A missing or unreadable setting, or one outside 576 to 9000, falls back to the Ethernet
	// default.
	return mtu ? static_cast<int>(*mtu) : 1500;
}

// The share of the link rate each leaf is guaranteed (it may borrow up to the whole link) and
// its priority among the leaves; the rest of the tree is fixed by qos_levels.
static const struct {
	int level;
	// The shares add up to 100, so the five leaves together are guaranteed exactly the link rate,
	// apart from rounding. The order matters as well: leaf_share falls back to the fourth entry.
	int percent;
	int prio;
} leaf_shares[] = {
    {100, 50, 0}, {10, 25, 1}, {20, 15, 2}, {30, 7, 3}, {40, 3, 4},
};

// Unclassified traffic goes to the standard level (qos_default_classid).
static const char *default_minor = qos_default_classid + 2;

// The words after "qdisc add ... handle N:" for each discipline. The first entry is the fallback
// of leaf_discipline.
static const struct {
	const char *name;
	std::vector<std::string> args;
} leaf_disciplines[] = {
    {"sfq", {"sfq", "perturb", "10"}},
    {"fq_codel", {"fq_codel"}},
    {"pie", {"pie"}},
    {"codel", {"codel"}},
    {"cake", {"cake"}},
};

// may_miss: a removal of what may not be there (a device without a root discipline), whose
// complaint goes to the debug log.
static int tc(std::vector<std::string> args, bool may_miss = false)
{
	args.insert(args.begin(), "tc");
	return may_miss ? _evalpid_quiet(args) : _evalpid(args, nullptr, 0, nullptr);
}

static int tc(qos_words args) { return tc(std::vector<std::string>(args.begin(), args.end())); }

// An unknown or null name is reported and replaced by sfq, so the caller gets a usable discipline
// either way. The reference points into the static table and stays valid.
static const std::vector<std::string> &leaf_discipline(const char *aqd)
{
	for (const auto &d : leaf_disciplines)
		if (aqd && d.name == std::string_view(aqd)) return d.args;
	refused("svqos_aqd", "leaf queue discipline");
	return leaf_disciplines[0].args;
}

// Integer division can bring a small share down to nothing: 3 percent of 20 is 0. The floor turns
// that into 1kbit.
static std::string kbit(long rate) { return std::to_string(std::max(rate, 1L)) + "kbit"; }

// The class parameters of one discipline type: guaranteed rate, link rate, priority, quantum.
static std::vector<std::string> class_params(bool hfsc, long rate, long link, int prio, int mtu)
{
	// In hfsc, sc sets the guaranteed and the link-sharing curve together and ul is the ceiling.
	// It has no priority or quantum, so prio and mtu count for htb alone.
	if (hfsc) return {"hfsc", "sc", "rate", kbit(rate), "ul", "rate", kbit(link)};
	return {"htb",
	        "rate",
	        kbit(rate),
	        "ceil",
	        kbit(link),
	        "prio",
	        std::to_string(prio),
	        "quantum",
	        std::to_string(mtu)};
}

// What init_qos built in this process, for the client groups added to it: the WAN device
// (upload), imq0 and imq1, each with its link rate (no name when not shaped).
struct shaped_device {
	std::string name;
	long rate;
};
static struct {
	bool hfsc;
	int mtu;
	std::vector<std::string> leaf;
	// Upload, download and LAN, in the order of the limits array in add_client_classes; the two
	// are paired by index.
	shaped_device devices[3];
} tree;

static void shape_device(shaped_device &shaped, const char *dev, bool hfsc, int rate, int mtu,
                         const std::vector<std::string> &leaf)
{
	// Cleared before the checks, so a device that is absent or badly named keeps an empty name and
	// add_client_classes passes over it.
	shaped = {};
	if (!dev || !valid_ifname(dev) || !ifexists(dev)) return;
	shaped = {dev, rate};
	// tc refuses to add a second root discipline, so the old one goes first, and its classes and
	// filters go with it.
	tc({"qdisc", "del", "dev", dev, "root"}, true);
	tc({"qdisc", "add", "dev", dev, "root", "handle", "1:", hfsc ? "hfsc" : "htb", "default",
	    default_minor});
	// Class 1:1 has the full link as both guarantee and ceiling. The leaves sit below it because
	// htb classes borrow unused rate through a common parent.
	std::vector<std::string> root{"class", "add", "dev", dev, "parent", "1:", "classid", "1:1"};
	for (auto &p : class_params(hfsc, rate, rate, 0, mtu)) root.push_back(p);
	tc(root);
	for (const auto &s : leaf_shares) {
		// The level's decimal digits go to tc as they stand, and tc reads class ids as
		// hexadecimal, so level 100 becomes minor 0x100. Filters that name these classes must use
		// the same digits.
		std::string minor = std::to_string(s.level);
		std::vector<std::string> cls{"class",  "add", "dev",     dev,
		                             "parent", "1:1", "classid", "1:" + minor};
		// The product is computed as long because a large rate times the percentage could overflow
		// an int. With a link of 20000, level 10 is guaranteed 20000 * 25 / 100 = 5000 kbit and
		// may reach 20000.
		for (auto &p : class_params(hfsc, long(rate) * s.percent / 100, rate, s.prio, mtu))
			cls.push_back(p);
		tc(cls);
		std::vector<std::string> q{"qdisc",  "add",        "dev",    dev,
		                           "parent", "1:" + minor, "handle", minor + ":"};
		q.insert(q.end(), leaf.begin(), leaf.end());
		tc(q);
	}
}

void init_qos(const char *type, int uplink, int downlink, const char *wandev, int mtu,
              const char *imq0, const char *aqd, const char *imq1)
{
	// Anything but "hfsc", null included, selects htb.
	bool hfsc = type && strcmp(type, "hfsc") == 0;
	const auto &leaf = leaf_discipline(aqd);
	tree.hfsc = hfsc;
	tree.mtu = mtu;
	tree.leaf = leaf;
	shape_device(tree.devices[0], wandev, hfsc, uplink, mtu, leaf);
	shape_device(tree.devices[1], imq0, hfsc, downlink, mtu, leaf);
	shape_device(tree.devices[2], imq1, hfsc, downlink, mtu, leaf);
}

void deinit_qos(const char *wandev, const char *imq0, const char *imq1)
{
	// The records are cleared for all devices, even when an argument below is null or names no
	// interface, so later client classes are not added to a tree that is gone.
	for (auto &shaped : tree.devices) shaped = {};
	for (const char *dev : {wandev, imq0, imq1})
		if (dev && valid_ifname(dev) && ifexists(dev))
			tc({"qdisc", "del", "dev", dev, "root"}, true);
}

void init_ackprio(const char *wandev)
{
	// The filter attaches to parent 1:, so init_qos must have built the root first. Offset 33 is
	// the 20-byte IP header plus 13, the TCP flags byte; it is right only because the 0x05 match
	// admits headers of exactly five 32-bit words. The mask 0xffc0 requires the length bits worth
	// 64 and more to be zero.
	if (!wandev || !valid_ifname(wandev)) return;
	// IPv4 with a 20-byte header, under 64 bytes in all, TCP, only the ACK flag set.
	tc({"filter", "add",   "dev",   wandev, "parent",   "1:",  "protocol", "ip",     "prio",
	    "1",      "u32",   "match", "ip",   "protocol", "6",   "0xff",     "match",  "u8",
	    "0x05",   "0x0f",  "at",    "0",    "match",    "u16", "0x0000",   "0xffc0", "at",
	    "2",      "match", "u8",    "0x10", "0xff",     "at",  "33",       "flowid", "1:100"});
}

bool u32_matches_marks(const char *dev)
{
	if (!dev || !valid_ifname(dev)) return false;
	const char *listing = "/tmp/.qos_filters";
	// The answer comes from how tc prints the filters already on the device, so a filter matching
	// a mark must have been added before asking. An unreadable listing counts as no.
	_evalpid({"tc", "filter", "show", "dev", dev}, listing, 0, nullptr);
	std::string filters = read_file(listing).value_or("");
	unlink(listing);
	return filters.find(" mark ") != std::string::npos;
}

// ---- mangle rules --------------------------------------------------------------------------

static void mangle(const char *program, const qos_rule &rule)
{
	qos_rule argv{program, "-t", "mangle"};
	argv.insert(argv.end(), rule.begin(), rule.end());
	// The first word decides how failure is treated: deleting, flushing or removing a chain may
	// hit something that is not there, so those run quietly. The rule must therefore hold at least
	// one word.
	if (rule[0] == "-D" || rule[0] == "-F" || rule[0] == "-X")
		_evalpid_quiet(argv);
	else
		_evalpid(argv, nullptr, 0, nullptr);
}

bool qos_ipv6_rules() { return nvram_match("ipv6_enable", "1"); }

void mangle_issue(const qos_rule &rule, bool ipv6, const qos_rule *ipv6_form)
{
	mangle("iptables", rule);
	// Both the caller and the ipv6_enable setting must agree before ip6tables runs. The separate
	// form is for rules whose IPv6 wording differs.
	if (ipv6 && qos_ipv6_rules()) mangle("ip6tables", ipv6_form ? *ipv6_form : rule);
}

void mangle_replace(const qos_rule &rule, bool ipv6)
{
	// The rule starts with the chain name, without a command word. Deleting before appending keeps
	// a repeated call from piling up duplicates, and moves the rule to the end of its chain.
	qos_rule del{"-D"}, add{"-A"};
	del.insert(del.end(), rule.begin(), rule.end());
	add.insert(add.end(), rule.begin(), rule.end());
	mangle_issue(del, ipv6);
	mangle_issue(add, ipv6);
}

void add_words(qos_rule &rule, qos_words words)
{
	for (auto word : words) rule.emplace_back(word);
}

void mangle_issue(qos_words rule, bool ipv6)
{
	mangle_issue(qos_rule(rule.begin(), rule.end()), ipv6);
}

void mangle_replace(qos_words rule, bool ipv6)
{
	mangle_replace(qos_rule(rule.begin(), rule.end()), ipv6);
}

std::vector<std::vector<std::string>> qos_entries(const std::string &list)
{
	std::vector<std::vector<std::string>> out;
	for (const auto &entry : words(list, "|")) {
		auto fields = words(entry, " \t");
		// Blank entries are dropped, so each list returned has a first field: "a b||c" gives {a,
		// b} and {c}.
		if (!fields.empty()) out.push_back(std::move(fields));
	}
	return out;
}

// ---- services --------------------------------------------------------------------------------

static bool names(const std::string &type, const char *word)
{
	// A substring test, so one type text can ask for several kinds of match at once.
	return type.find(word) != std::string::npos;
}

std::optional<qos_service> qos_service_entry(const std::vector<std::string> &fields,
                                             const char *key)
{
	auto level = fields.size() < 4 ? std::nullopt : parse_int(fields[3], 0, 0xffff);
	// Too few fields, a bad name or an unknown level rejects the entry. A bad port range is
	// milder: it is reported and ports stays empty, so matches that need no port can still be
	// made.
	if (!level || !valid_service_name(fields[0]) || !qos_level_known(*level)) {
		refused(key, "service entry");
		return std::nullopt;
	}
	qos_service service{fields[0], fields[1], "", static_cast<long>(*level)};
	const std::string &type = service.type;
	if (!names(type, "udp") && !names(type, "tcp") && !names(type, "both")) return service;
	if (auto range = parse_port_range(fields[2]))
		service.ports = vx_snprintf("%d:%d", range->first, range->second);
	else
		refused(key, "port range");
	return service;
}

// The matches are alternatives, each needing its own rule, while the words inside one must all
// hold. Type "both" with a port range gives four: udp and tcp, each by destination and by source
// port, so replies are caught too.
std::vector<qos_rule> qos_service_matches(const qos_service &service)
{
	std::vector<qos_rule> matches;
	const std::string &name = service.name, &type = service.type;
	bool both = names(type, "both");
	for (const char *proto : {"udp", "tcp"}) {
		if (service.ports.empty() || (!both && !names(type, proto))) continue;
		for (const char *dir : {"--dport", "--sport"})
			matches.push_back({"-p", proto, "-m", proto, dir, service.ports});
	}
	// These names stop at their port matches, whatever else the type contains.
	if (name == "windows-telemetry" || name == "ubnt-telemetry" || name == "ad-telemetry")
		return matches;
	if (names(type, "l7")) {
		insmod("ipt_layer7 xt_layer7");
		matches.push_back({"-m", "layer7", "--l7proto", name});
	}
	// A peer-to-peer match needs both the type and an option known for the name; without either,
	// the matches collected so far are returned.
	const char *option = p2p_option(name);
	if (!names(type, "p2p") || !option) return matches;
	insmod("ipt_ipp2p xt_ipp2p");
	matches.push_back({"-p", "tcp", "-m", "ipp2p", std::string("--") + option});
	// The "bit" option gets two further layer7 matches, the first limited to packets of at most
	// 550 bytes.
	if (strcmp(option, "bit") != 0) return matches;
	matches.push_back({"-m", "length", "--length", "0:550", "-m", "layer7", "--l7proto", "bt"});
	matches.push_back({"-m", "layer7", "--l7proto", "bt2"});
	return matches;
}

// The two numbers after the name are the first and last port, as in 20 to 21 for ftp; entries with
// 0 and 0 name no port. The list is kept in name order.
static const qos_filter known_services[] = {
    {"aim", 5190, 5190, 1},
    {"bittorrent", 0, 0, 6},
    {"dns", 53, 53, 3},
    {"edonkey", 0, 0, 6},
    {"ftp", 20, 21, 1},
    {"gnutella", 0, 0, 6},
    {"http", 80, 80, 1},
    {"https", 443, 443, 1},
    {"imap", 143, 143, 1},
    {"imaps", 993, 993, 1},
    {"ipsec", 500, 500, 2},
    {"irc", 6667, 6669, 1},
    {"kazaa", 0, 0, 6},
    {"l2tp", 1701, 1701, 2},
    {"ntp", 123, 123, 2},
    {"openvpn", 1194, 1194, 3},
    {"pop3", 110, 110, 1},
    {"pop3s", 995, 995, 1},
    {"pptp", 1723, 1723, 1},
    {"rdp", 3389, 3389, 1},
    {"rtsp", 554, 554, 3},
    {"sip", 5060, 5061, 3},
    {"skype", 0, 0, 4},
    {"smtp", 25, 25, 1},
    {"snmp", 161, 162, 2},
    {"ssh", 22, 22, 1},
    {"telnet", 23, 23, 1},
    {"vnc", 5900, 5900, 1},
    {"windows-telemetry", 0, 0, 7},
    {"xmpp", 5222, 5223, 1},
};

std::span<const qos_filter> get_filters_list() { return known_services; }

// ---- per-client class groups -----------------------------------------------------------------

static const struct {
	// Offsets within a group do not follow the level numbers: offset 3 is level 30 and offset 4 is
	// level 20. Classes, marks and filters all derive from this table.
	long offset, level;
} client_leaves[] = {{1, 100}, {2, 10}, {3, 30}, {4, 20}, {5, 40}};
static const long group_mark_offset = 3;
// The client filters come after the level filters (priorities 3 to 16).
static const int client_prio_ip = 17, client_prio_ipv6 = 18;

// Numbers serve as 16-bit class minors and as QOS marks, so the whole group must stay below
// 0xffff. The highest group accepted is 65525, since 65525 + 9 is 65534.
bool qos_group_fits(long group) { return group >= qos_first_group && group + 9 < 0xffff; }

long qos_client_number(long group, long level)
{
	for (const auto &l : client_leaves)
		if (l.level == level) return group + l.offset;
	// For group 1000, level 10 gives 1002 and level 20 gives 1004; a level without a leaf of its
	// own lands on 1003.
	return group + group_mark_offset;
}

// Printed in hexadecimal because tc reads ids that way: 1002 becomes 1:3ea.
std::string qos_classid(long number) { return vx_snprintf("1:%lx", number); }

std::vector<long> qos_client_leaves(long group)
{
	std::vector<long> numbers;
	for (const auto &l : client_leaves) numbers.push_back(group + l.offset);
	return numbers;
}

// A level's share of its parent's guarantee and its priority among the leaves (the standard
// level's for a level of no leaf).
static const auto &leaf_share(long level)
{
	for (const auto &s : leaf_shares)
		if (s.level == level) return s;
	return leaf_shares[3];
}

static void tc_class(const std::string &dev, const std::string &parent, long number, long rate,
                     long limit, int prio)
{
	std::vector<std::string> cls{"class",  "add",  "dev",     dev,
	                             "parent", parent, "classid", qos_classid(number)};
	for (auto &p : class_params(tree.hfsc, rate, limit, prio, tree.mtu)) cls.push_back(p);
	tc(cls);
}

void add_client_classes(long group, long up, long down, long lan, long prio)
{
	if (!qos_group_fits(group)) return;
	const long limits[] = {up, down, lan};
	bool ipv6 = qos_ipv6_rules();
	const auto &own = leaf_share(prio);
	for (size_t i = 0; i < std::size(limits); i++) {
		const auto &shaped = tree.devices[i];
		if (shaped.name.empty()) continue;
		const std::string &dev = shaped.name;
		// A limit of zero or less means no limit of the client's own, and one above the link rate
		// is cut to it.
		long limit = limits[i] <= 0 || limits[i] > shaped.rate ? shaped.rate : limits[i];
		// The level leaves already share out the whole guarantee of 1:1, so a group asks for just
		// 1 percent of its limit. With a limit of 20000 the group gets 200 kbit, and a 25 percent
		// leaf 50 kbit, both able to rise to 20000.
		long guarantee = std::max(limit / 100, 1L);
		tc_class(dev, "1:1", group, guarantee, limit, own.prio);
		for (const auto &l : client_leaves) {
			long number = group + l.offset;
			// The leaf at offset 3 takes its share and priority from the client's own level
			// instead of level 30.
			const auto &share =
			    l.offset == group_mark_offset ? own : leaf_share(l.level);
			std::string classid = qos_classid(number);
			tc_class(dev, qos_classid(group), number, guarantee * share.percent / 100,
			         limit, share.prio);
			// Leaves get a queue discipline, but the group class does not, as it has child
			// classes. The handle repeats the class number in hexadecimal.
			std::vector<std::string> q{
			    "qdisc",  "add",   "dev",    dev,
			    "parent", classid, "handle", vx_snprintf("%lx:", number)};
			q.insert(q.end(), tree.leaf.begin(), tree.leaf.end());
			tc(q);
			for (const char *proto : {"ip", "ipv6"}) {
				bool v4 = proto == std::string_view("ip");
				// IPv4 comes first in the list, so leaving the loop here skips nothing but the
				// IPv6 filter.
				if (!v4 && !ipv6) break;
				// The mark equals the leaf's class number, the same number client_service_rules
				// sets, and that is how a marked packet finds its class. tc ties a priority to one
				// protocol, hence the two priorities.
				tc({"filter", "add", "dev", dev, "protocol", proto, "parent", "1:",
				    "prio", std::to_string(v4 ? client_prio_ip : client_prio_ipv6),
				    "u32", "match", "mark", get_tcfmark(number, 1),
				    get_tcfmark(number, 2), "flowid", classid});
			}
		}
	}
}

// Each head ("-A CHAIN" and the client's match) with each of the service's matches, for
// packets not yet classified, marked for the group's leaf of the service's level.
static void client_service_rules(const qos_service &service, long group,
                                 std::initializer_list<qos_words> heads, bool ipv6)
{
	// The test for 0x0/0xffff passes packets whose QOS bits are still clear, so the first matching
	// rule wins and later ones leave its mark alone. Bits of the other services are not compared.
	std::string mark0 = qos_nfmark(0),
	            mark = qos_nfmark(qos_client_number(group, service.level));
	// Built once because it may load modules; four heads and four matches then give 16 rules, and
	// a service without matches gives none.
	auto matches = qos_service_matches(service);
	for (const auto &head : heads)
		for (const auto &match : matches) {
			qos_rule rule;
			add_words(rule, head);
			add_words(rule, {"-m", "mark", "--mark", mark0});
			rule.insert(rule.end(), match.begin(), match.end());
			add_words(rule, {"-j", "MARK", "--set-mark", mark});
			mangle_issue(rule, ipv6);
		}
}

void add_client_mac_srvfilter(const qos_service &service, long group, const std::string &mac)
{
	// The mac match knows source addresses alone, so there is one head, on the incoming chain. It
	// works in both families, hence the IPv6 copy.
	client_service_rules(service, group,
	                     {{"-A", "FILTER_IN", "-m", "mac", "--mac-source", mac}}, true);
}

void add_client_ip_srvfilter(const qos_service &service, long group, const std::string &ip)
{
	// The address may be either end of a packet, so both chains test source and destination. An
	// IPv4 address has no meaning to ip6tables, so no IPv6 rule is issued.
	client_service_rules(service, group,
	                     {{"-A", "FILTER_OUT", "-s", ip},
	                      {"-A", "FILTER_OUT", "-d", ip},
	                      {"-A", "FILTER_IN", "-s", ip},
	                      {"-A", "FILTER_IN", "-d", ip}},
	                     false);
}

void add_client_dev_srvfilter(const qos_service &service, long group, const std::string &chain)
{
	// The head carries no client match: the chain itself must already receive just the traffic
	// meant for this group.
	client_service_rules(service, group, {{"-A", chain}}, true);
}
