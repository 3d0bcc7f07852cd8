// QoS classification: mangle rules give each packet the mark of its level, u32 filters on the
// shaped devices send each mark to its leaf class, connection marks carry the decision on.
//
// Steps that land with their subsystems (left out until their handlers exist):
// - the per-client classes, after the IMQ redirection rules.
#include "qos/qos.h"

#include "firewall/firewall.h"
#include "platform/addresses.h"
#include "platform/filters.h"
#include "platform/qos.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

using rule = std::vector<std::string>;

// Deleting a rule or emptying a chain that may not be there yet is expected to fail.
void mangle(const char *program, const rule &r)
{
	rule argv{program, "-t", "mangle"};
	argv.insert(argv.end(), r.begin(), r.end());
	if (r[0] == "-D" || r[0] == "-F" || r[0] == "-X")
		_evalpid_quiet(argv);
	else
		_evalpid(argv, nullptr, 0, nullptr);
}

bool ipv6_rules() { return nvram_match("ipv6_enable", "1"); }

// One rule for IPv4 and, when IPv6 is on, the same (or its IPv6 form) for IPv6.
void issue(const rule &r, const rule *ipv6_form = nullptr)
{
	mangle("iptables", r);
	if (ipv6_rules()) mangle("ip6tables", ipv6_form ? *ipv6_form : r);
}

// A rule in a chain this run does not flush: deleted first, so a restart leaves one copy.
void replace(const rule &r, bool ipv6 = true)
{
	rule del{"-D"}, add{"-A"};
	del.insert(del.end(), r.begin(), r.end());
	add.insert(add.end(), r.begin(), r.end());
	mangle("iptables", del);
	mangle("iptables", add);
	if (!ipv6 || !ipv6_rules()) return;
	mangle("ip6tables", del);
	mangle("ip6tables", add);
}

// "a|b |c" -> the trimmed, non-empty entries.
std::vector<std::string> entries(const std::string &list)
{
	std::vector<std::string> out;
	for (auto &e : words(list, "|")) {
		size_t b = e.find_first_not_of(" \t"), l = e.find_last_not_of(" \t");
		if (b != std::string::npos) out.push_back(e.substr(b, l - b + 1));
	}
	return out;
}

void add_level_filters(const std::string &dev)
{
	bool ipv6 = ipv6_rules();
	for (const char *proto : {"ip", "ipv6"}) {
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

// A redirect to an IMQ device, asked of the kernel as the firewall asks: without the target
// the rule is left out (logged), as a rule-set line would be.
void redirect(const rule &r)
{
	static const bool has_imq = kernel_has_extension("mangle", "-j", "IMQ");
	if (has_imq) {
		replace(r);
		return;
	}
	std::string line = "-A";
	for (const auto &word : r) line += " " + word;
	vx_loginfo("qos", "left out (kernel lacks IMQ): %s", line.c_str());
}

void imq_redirect(const std::string &wan, bool wan_dev)
{
	std::string mode = nvram_safe_get("wshaper_dev");
	bool plain = !client_bridge_present() && !nvram_match("wan_proto", "disabled");
	if (mode == "WAN" && wan_dev) {
		redirect({"INPUT", "-i", wan, "-j", "IMQ", "--todev", "0"});
		redirect({"FORWARD", "-i", wan, "-j", "IMQ", "--todev", "0"});
	} else if (mode == "LAN" && wan_dev && plain) {
		redirect({"INPUT", "-i", wan, "-j", "IMQ", "--todev", "0"});
		redirect({"FORWARD", "-i", wan, "-j", "IMQ", "--todev", "0"});
		redirect({"INPUT", "!", "-i", wan, "-j", "IMQ", "--todev", "1"});
		redirect({"FORWARD", "!", "-i", wan, "!", "-o", wan, "-j", "IMQ", "--todev", "1"});
	} else if (mode == "LAN" && !(plain && !wan_dev)) {
		redirect({"INPUT", "-j", "IMQ", "--todev", "1"});
		redirect({"FORWARD", "-j", "IMQ", "--todev", "1"});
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
	replace({"PREROUTING", "!", "-i", wan, "-d", addr, "-j", "MARK", "--set-mark",
	         get_NFServiceMark("FORWARD", 1)},
	        false);
	replace({"PREROUTING", "-j", "CONNMARK", "--save-mark"}, false);
}

void add_service(const std::vector<std::string> &f)
{
	const std::string &name = f[0], &type = f[1];
	auto level = parse_int(f[3], 0, 0xffff);
	if (!valid_service_name(name) || !level || !qos_level_known(*level)) {
		refused("svqos_svcs", "service entry");
		return;
	}
	std::string mark = qos_nfmark(*level);
	bool udp = type.find("udp") != std::string::npos,
	     tcp = type.find("tcp") != std::string::npos;
	bool both = type.find("both") != std::string::npos;
	if (udp || tcp || both) {
		auto range = parse_port_range(f[2]);
		if (!range) {
			refused("svqos_svcs", "port range");
		} else {
			std::string ports = vx_snprintf("%d:%d", range->first, range->second);
			for (const char *proto : {"udp", "tcp"}) {
				if (!both && type.find(proto) == std::string::npos) continue;
				for (const char *dir : {"--dport", "--sport"})
					issue({"-A", "SVQOS_SVCS", "-p", proto, "-m", proto, dir,
					       ports, "-j", "MARK", "--set-mark", mark});
			}
		}
	}
	if (name == "windows-telemetry" || name == "ubnt-telemetry" || name == "ad-telemetry")
		return;
	if (type.find("l7") != std::string::npos) {
		insmod("ipt_layer7 xt_layer7");
		issue({"-A", "SVQOS_SVCS", "-m", "layer7", "--l7proto", name, "-j", "MARK",
		       "--set-mark", mark});
	}
	const char *option = p2p_option(name);
	if (type.find("p2p") == std::string::npos || !option) return;
	insmod("ipt_ipp2p xt_ipp2p");
	issue({"-A", "SVQOS_SVCS", "-p", "tcp", "-m", "ipp2p", std::string("--") + option, "-j",
	       "MARK", "--set-mark", mark});
	if (strcmp(option, "bit") != 0) return;
	issue({"-A", "SVQOS_SVCS", "-m", "length", "--length", "0:550", "-m", "layer7", "--l7proto",
	       "bt", "-j", "MARK", "--set-mark", mark});
	issue({"-A", "SVQOS_SVCS", "-m", "layer7", "--l7proto", "bt2", "-j", "MARK", "--set-mark",
	       mark});
}

// svqos_pkts: "ICMP" or one TCP flag name per entry.
void add_packet_types(const std::string &list)
{
	static const std::initializer_list<std::string_view> tcp_flags = {
	    "SYN", "ACK", "FIN", "RST", "URG", "PSH", "ALL", "NONE"};
	for (const auto &token : entries(list)) {
		if (token == "ICMP") {
			rule v4{"-A", "FILTER_OUT", "-p",          "icmp",
			        "-j", "CLASSIFY",   "--set-class", "1:100"};
			rule v6{"-A", "FILTER_OUT", "-p",          "ipv6-icmp",
			        "-j", "CLASSIFY",   "--set-class", "1:100"};
			issue(v4, &v6);
		} else if (one_of(token, tcp_flags)) {
			issue({"-A", "FILTER_OUT", "-p", "tcp", "-m", "tcp", "--tcp-flags", token,
			       token, "-m", "length", "--length", "0:64", "-j", "CLASSIFY",
			       "--set-class", "1:100"});
		} else {
			refused("svqos_pkts", "packet type");
		}
	}
}

} // namespace

void qos_classify(std::vector<std::string> &down)
{
	(void)down; // filled by the per-client classes
	std::string mode = nvram_safe_get("wshaper_dev");
	std::string face = safe_get_wan_face();
	bool wan_dev = !face.empty() && face != "br0";
	std::string mark0 = qos_nfmark(0);

	insmod("ipt_mark xt_mark ipt_CONNMARK xt_CONNMARK ipt_mac xt_mac");
	if (mode == "LAN") {
		for (const char *path :
		     {"bridge/bridge-nf-call-arptables", "bridge/bridge-nf-call-ip6tables",
		      "bridge/bridge-nf-call-iptables"})
			writeprocsysnet(path, "1");
		insmod("ebtables");
	}

	std::vector<std::string> devices{"imq0", "imq1"};
	if (wan_dev) devices.insert(devices.begin(), face);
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
		issue({"-F", chain});
		issue({"-X", chain});
		issue({"-N", chain});
	}
	issue({"-A", "FILTER_OUT", "-j", "CONNMARK", "--restore-mark"});
	issue({"-A", "FILTER_IN", "-j", "CONNMARK", "--restore-mark"});
	issue({"-D", "PREROUTING", "-j", "FILTER_IN"});
	issue({"-I", "PREROUTING", "-j", "FILTER_IN"});
	issue({"-D", "POSTROUTING", "-j", "FILTER_OUT"});
	issue({"-I", "POSTROUTING", "-j", "FILTER_OUT"});

	imq_redirect(face, wan_dev);
	if (wan_dev) loopback_mark();
	if (nvram_match("wk_mode", "ospf"))
		issue({"-A", "FILTER_OUT", "-p", "ospf", "-j", "MARK", "--set-mark", mark0});

	for (const auto &entry : entries(nvram_safe_get("svqos_svcs"))) {
		auto fields = words(entry, " \t");
		if (fields.size() < 4) break;
		add_service(fields);
	}

	issue({"-A", "FILTER_IN", "-m", "mark", "--mark", mark0, "-j", "SVQOS_SVCS"});
	issue({"-A", "FILTER_IN", "-j", "CONNMARK", "--save-mark"});
	issue({"-A", "FILTER_IN", "-j", "RETURN"});
	issue({"-A", "FILTER_OUT", "-m", "mark", "--mark", mark0, "-j", "SVQOS_SVCS"});
	// The leaf class from the mark once more, for kernels whose u32 classifier ignores marks
	// (it then matches every packet); the disciplines take a class set here before any filter.
	// Unmarked packets get the default class, not the first filter's.
	if (stand_in) {
		for (const auto &l : qos_levels)
			issue({"-A", "FILTER_OUT", "-m", "mark", "--mark", qos_nfmark(l.level),
			       "-j", "CLASSIFY", "--set-class", l.classid});
		issue({"-A", "FILTER_OUT", "-m", "mark", "--mark", mark0, "-j", "CLASSIFY",
		       "--set-class", qos_default_classid});
	}
	add_packet_types(nvram_safe_get("svqos_pkts"));
	issue({"-A", "FILTER_OUT", "-j", "CONNMARK", "--save-mark"});
	issue({"-A", "FILTER_OUT", "-j", "RETURN"});
	issue({"-A", "SVQOS_SVCS", "-j", "RETURN"});
}

int get_nfmark_main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: get_nfmark <service> <mark>\n\n\tservices: FORWARD\n\t\t  "
		                "HOTSPOT\n\t\t  QOS\n\n\teg: get_nfmark QOS 10\n");
		return 1;
	}
	printf("%s\n", get_NFServiceMark(argv[1], atol(argv[2])).c_str());
	return 0;
}
