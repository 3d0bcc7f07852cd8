// QoS classification: mangle rules give each packet the mark of its level, u32 filters on the
// shaped devices send each mark to its leaf class, connection marks carry the decision on.
#include "qos/qos.h"

#include "firewall/firewall.h"
#include "platform/addresses.h"
#include "platform/filters.h"
#include "platform/qos.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace
{

using rule = qos_rule;

// Hangs one u32 filter per level on the root class 1: of dev, once for IPv4 and, when IPv6 rules
// are on, once for IPv6. The two protocols need separate priorities because tc refuses filters of
// different protocols under one priority.
void add_level_filters(const std::string &dev)
{
	bool ipv6 = qos_ipv6_rules();
	for (const char *proto : {"ip", "ipv6"}) {
		// Leaves the whole loop, which is right only while "ipv6" is the last name in the list.
		if (proto == std::string_view("ipv6") && !ipv6) break;
		for (const auto &l : qos_levels) {
			int prio = proto == std::string_view("ip") ? l.prio_ip : l.prio_ipv6;
			eval_va("tc", "filter", "add", "dev", dev, "protocol", proto, "parent",
			        "1:", "prio", std::to_string(prio), "u32", "match", "mark",
			        get_tcfmark(l.level, 1), get_tcfmark(l.level, 2), "flowid",
			        l.classid);
		}
	}
}

// WAN shaping redirects only what arrives on the WAN device. LAN shaping has three outcomes: a
// separate WAN device and a plain setup split traffic between IMQ 0 and 1; a client bridge or
// disabled WAN sends everything to IMQ 1; a plain setup without a WAN device gets no redirect
// here.
void imq_redirect(const std::string &wan, bool wan_dev)
{
	std::string mode = nvram_safe_get("wshaper_dev");
	bool plain = !client_bridge_present() && !nvram_match("wan_proto", "disabled");
	if (mode == "WAN" && wan_dev) {
		qos_redirect({"INPUT", "-i", wan, "-j", "IMQ", "--todev", "0"});
		qos_redirect({"FORWARD", "-i", wan, "-j", "IMQ", "--todev", "0"});
	} else if (mode == "LAN" && wan_dev && plain) {
		qos_redirect({"INPUT", "-i", wan, "-j", "IMQ", "--todev", "0"});
		qos_redirect({"FORWARD", "-i", wan, "-j", "IMQ", "--todev", "0"});
		qos_redirect({"INPUT", "!", "-i", wan, "-j", "IMQ", "--todev", "1"});
		// The second negation keeps traffic leaving through the WAN out of IMQ 1, so only
		// forwarding that stays inside is shaped there.
		qos_redirect(
		    {"FORWARD", "!", "-i", wan, "!", "-o", wan, "-j", "IMQ", "--todev", "1"});
	} else if (mode == "LAN" && !(plain && !wan_dev)) {
		qos_redirect({"INPUT", "-j", "IMQ", "--todev", "1"});
		qos_redirect({"FORWARD", "-j", "IMQ", "--todev", "1"});
	}
}

// Traffic to the router's own WAN address from inside keeps a forward mark; the rule names an
// IPv4 address, so it has no IPv6 twin.
void loopback_mark()
{
	std::string wan = safe_get_wan_face();
	std::string addr = get_wan_ipaddr();
	if (wan == "wwan0" || !wanactive(addr)) return;
	if (!nvram_matchi("block_loopback", 0) && !nvram_match("filter", "off")) return;
	mangle_replace({"PREROUTING", "!", "-i", wan, "-d", addr, "-j", "MARK", "--set-mark",
	                get_NFServiceMark("FORWARD", 1)},
	               false);
	// FILTER_OUT opens by restoring the connection mark, so without this save the mark just set
	// would be overwritten in POSTROUTING.
	mangle_replace({"PREROUTING", "-j", "CONNMARK", "--save-mark"}, false);
}

// The service rules of svqos_svcs: each service's packets not yet classified get its level.
void add_services(const std::vector<qos_service> &services)
{
	for (const auto &service : services) {
		std::string mark = qos_nfmark(service.level);
		for (const auto &match : qos_service_matches(service)) {
			// No test for mark 0 is added here, as the jumps into this chain admit only unmarked
			// packets. MARK does not end the walk, so a marked packet still meets the rules after
			// it.
			rule r{"-A", "SVQOS_SVCS"};
			r.insert(r.end(), match.begin(), match.end());
			add_words(r, {"-j", "MARK", "--set-mark", mark});
			mangle_issue(r);
		}
	}
}

// svqos_pkts: "ICMP" or one TCP flag name per entry.
void add_packet_types(const std::string &list)
{
	static const std::initializer_list<std::string_view> tcp_flags = {
	    "SYN", "ACK", "FIN", "RST", "URG", "PSH", "ALL", "NONE"};
	for (const auto &fields : qos_entries(list)) {
		const std::string &token = fields[0];
		if (token == "ICMP") {
			rule v4{"-A", "FILTER_OUT", "-p",          "icmp",
			        "-j", "CLASSIFY",   "--set-class", "1:100"};
			rule v6{"-A", "FILTER_OUT", "-p",          "ipv6-icmp",
			        "-j", "CLASSIFY",   "--set-class", "1:100"};
			mangle_issue(v4, true, &v6);
		} else if (one_of(token, tcp_flags)) {
			// The token serves as both mask and wanted value: "SYN" matches any packet with SYN
			// set, SYN+ACK included. The length limit keeps full data segments, which also carry
			// ACK, out of this class.
			mangle_issue({"-A", "FILTER_OUT", "-p", "tcp", "-m", "tcp", "--tcp-flags",
			              token, token, "-m", "length", "--length", "0:64", "-j",
			              "CLASSIFY", "--set-class", "1:100"});
		} else {
			refused("svqos_pkts", "packet type");
		}
	}
}

} // namespace

void qos_redirect(const qos_rule &r)
{
	// The kernel is asked once per process; later calls reuse the answer.
	static const bool has_imq = kernel_has_extension("mangle", "-j", "IMQ");
	if (has_imq) {
		mangle_replace(r);
		return;
	}
	std::string line = "-A";
	for (const auto &word : r) line += " " + word;
	vx_loginfo("qos", "left out (kernel lacks IMQ): %s", line.c_str());
}

void qos_redirect(qos_words rule) { qos_redirect(qos_rule(rule.begin(), rule.end())); }

void classify_stand_in(long number, const std::string &classid, bool ipv6)
{
	mangle_issue({"-A", "FILTER_OUT", "-m", "mark", "--mark", qos_nfmark(number), "-j",
	              "CLASSIFY", "--set-class", classid},
	             ipv6);
}

void qos_classify(std::vector<std::string> &down)
{
	std::string mode = nvram_safe_get("wshaper_dev");
	std::string face = safe_get_wan_face();
	bool wan_dev = !face.empty() && face != "br0";
	std::string mark0 = qos_nfmark(0);

	insmod("ipt_mark xt_mark ipt_CONNMARK xt_CONNMARK ipt_mac xt_mac");
	if (mode == "LAN") {
		// Bridged frames bypass iptables unless these switches are on, and LAN shaping has to mark
		// traffic between bridge ports.
		for (const char *path :
		     {"bridge/bridge-nf-call-arptables", "bridge/bridge-nf-call-ip6tables",
		      "bridge/bridge-nf-call-iptables"})
			writeprocsysnet(path, "1");
		insmod("ebtables");
	}

	std::vector<std::string> devices{"imq0", "imq1"};
	if (wan_dev) devices.insert(devices.begin(), face);
	// Old filters go first so that a repeated run does not pile up duplicates.
	for (const auto &dev : devices) eval_quiet("tc", "filter", "del", "dev", dev);
	bool upload = mode == "WAN" && wan_dev;
	if (upload) {
		add_level_filters(face);
		init_ackprio(face.c_str());
	}
	add_level_filters("imq0");
	if (mode == "LAN") add_level_filters("imq1");
	bool stand_in = !u32_matches_marks(upload ? face.c_str() : "imq0");

	for (const char *chain : {"SVQOS_SVCS", "FILTER_OUT", "FILTER_IN"}) {
		// The flush has to precede the delete, since iptables removes only empty chains.
		mangle_issue({"-F", chain});
		mangle_issue({"-X", chain});
		mangle_issue({"-N", chain});
	}
	// Restoring comes first in both chains: later packets of a classified connection then carry a
	// nonzero mark and skip the rules that test for mark 0.
	mangle_issue({"-A", "FILTER_OUT", "-j", "CONNMARK", "--restore-mark"});
	mangle_issue({"-A", "FILTER_IN", "-j", "CONNMARK", "--restore-mark"});
	// Deleting before inserting keeps a repeated run from stacking a second jump, and -I puts the
	// jump ahead of the rules already in PREROUTING.
	mangle_issue({"-D", "PREROUTING", "-j", "FILTER_IN"});
	mangle_issue({"-I", "PREROUTING", "-j", "FILTER_IN"});
	mangle_issue({"-D", "POSTROUTING", "-j", "FILTER_OUT"});
	mangle_issue({"-I", "POSTROUTING", "-j", "FILTER_OUT"});

	imq_redirect(face, wan_dev);
	std::vector<qos_service> services;
	for (const auto &fields : qos_entries(nvram_safe_get("svqos_svcs"))) {
		// A short entry ends the list, while an entry that fails the check below is merely
		// skipped.
		if (fields.size() < 4) break;
		if (auto service = qos_service_entry(fields, "svqos_svcs"))
			services.push_back(*service);
	}
	// Client rules must precede the SVQOS_SVCS jumps: a packet that got its client's group mark is
	// no longer 0 there, so the general services cannot reclassify it.
	qos_clients(services, stand_in, down);
	if (wan_dev) loopback_mark();
	if (nvram_match("wk_mode", "ospf"))
		mangle_issue({"-A", "FILTER_OUT", "-p", "ospf", "-j", "MARK", "--set-mark", mark0});
	add_services(services);

	mangle_issue({"-A", "FILTER_IN", "-m", "mark", "--mark", mark0, "-j", "SVQOS_SVCS"});
	// Saved after the service jump, so the connection remembers the final mark.
	mangle_issue({"-A", "FILTER_IN", "-j", "CONNMARK", "--save-mark"});
	mangle_issue({"-A", "FILTER_IN", "-j", "RETURN"});
	mangle_issue({"-A", "FILTER_OUT", "-m", "mark", "--mark", mark0, "-j", "SVQOS_SVCS"});
	// The leaf class from the mark once more, for kernels whose u32 classifier ignores marks
	// (it then matches every packet); the disciplines take a class set here before any filter.
	// Unmarked packets get the default class, not the first filter's.
	if (stand_in) {
		// These rules follow the service jump because they read the mark it may have set.
		for (const auto &l : qos_levels) classify_stand_in(l.level, l.classid);
		classify_stand_in(0, qos_default_classid);
	}
	add_packet_types(nvram_safe_get("svqos_pkts"));
	mangle_issue({"-A", "FILTER_OUT", "-j", "CONNMARK", "--save-mark"});
	mangle_issue({"-A", "FILTER_OUT", "-j", "RETURN"});
	mangle_issue({"-A", "SVQOS_SVCS", "-j", "RETURN"});
}

int get_nfmark_main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: get_nfmark <service> <mark>\n\n\tservices: FORWARD\n\t\t  "
		                "HOTSPOT\n\t\t  QOS\n\n\teg: get_nfmark QOS 10\n");
		return 1;
	}
	// A leading number, 0 when there is none (the form of atol, without its overflow).
	long number = static_cast<long>(leading_int(argv[2], LONG_MIN, LONG_MAX));
	printf("%s\n", get_NFServiceMark(argv[1], number).c_str());
	return 0;
}
