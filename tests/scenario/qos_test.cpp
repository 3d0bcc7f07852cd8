// Traffic shaping: the class tree and filters on the WAN and IMQ devices, the mangle chains,
// restarts, the store values each place accepts, and traffic counted in its classes.
// The kernel here has no IMQ: an IFB device named imq0 (imq1) stands in for it. Its tc lacks
// sfq, fq_codel, pie and hfsc, so those are checked by the command lines the runner logs.
#include "scenario.h"

#include "platform/store.h"
#include "platform/sys.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace
{

// The exit status and output of the run are dropped, so tests judge a start or stop by what it
// leaves behind: devices, chains, store keys and log lines.
void service(const char *name, const char *action) { run({build_path("service"), name, action}); }

std::string out(const std::vector<std::string> &argv) { return run(argv).out; }

// A plain substring test, not a pattern. Callers put a trailing space, colon or newline in the
// part where the match has to end there: "class htb 1:10 " does not match class 1:100.
bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// The router's WAN address on vlan2 and the stand-in IMQ devices.
void devices(std::initializer_list<const char *> imqs = {"imq0"})
{
	// The address has to equal the wan_ipaddr that shaping() stores, because the rules built from
	// the store are checked against traffic and listings that use this one.
	sh("ip addr add 198.51.100.100/24 dev vlan2 && ip link set vlan2 up");
	// The names are plain link names, so a test can also pass another device it needs, as the mode
	// test does with wlan0. WAN shaping needs imq0; the LAN cases need imq1 as well.
	for (const char *imq : imqs)
		sh(std::string("ip link add ") + imq + " type ifb && ip link set " + imq + " up");
}

// Call this before a test sets its own values, since it overwrites these eight keys. The rates are
// in kbit/s: 1000 up becomes 1Mbit on vlan2, 4000 down becomes 4Mbit on imq0.
void shaping(const char *mode = "WAN")
{
	for (auto [key, value] : std::initializer_list<std::pair<const char *, const char *>>{
	         {"wshaper_enable", "1"},
	         {"wshaper_dev", mode},
	         {"wshaper_uplink", "1000"},
	         {"wshaper_downlink", "4000"},
	         {"wan_ifname", "vlan2"},
	         {"wan_proto", "static"},
	         {"wan_ipaddr", "198.51.100.100"},
	         {"debug_mask", "2"},
	     })
		nvram_set(key, value);
}

// "ip 13 1:10" for each filter of the device: protocol, priority, class.
std::set<std::string> filters(const char *dev)
{
	// Being a set, it merges a filter that was added twice. A test that must notice doubles
	// compares the number of lines tc prints instead.
	std::set<std::string> found;
	std::istringstream lines(out({"tc", "filter", "show", "dev", dev}));
	for (std::string line; std::getline(lines, line);) {
		std::istringstream w(line);
		std::string word, proto, pref, flowid;
		// Each keyword is followed by its value, so reading a keyword and then the next word is
		// enough. From "protocol ip pref 13 u32 ... *flowid 1:10" comes "ip 13 1:10"; all other
		// words are passed over.
		while (w >> word) {
			if (word == "protocol") w >> proto;
			if (word == "pref") w >> pref;
			// tc prints the class keyword with or without the star depending on its release, so
			// both spellings are taken.
			if (word == "*flowid" || word == "flowid") w >> flowid;
		}
		// tc also prints lines for the u32 hash tables, which have a protocol and a priority but
		// no class. Without this test they would show up as incomplete entries.
		if (!flowid.empty()) found.insert(proto + " " + pref + " " + flowid);
	}
	return found;
}

// One filter per class and protocol. The IPv6 filter has the priority right after its IPv4 twin
// (13 and 14 for 1:10), as the kernel ties a priority to one protocol. Lower numbers are tried
// first, so 1:40 is matched before 1:100.
const std::set<std::string> level_filters = {
    "ip 15 1:100",   "ip 13 1:10",   "ip 11 1:20",   "ip 9 1:30",    "ip 3 1:40",
    "ipv6 16 1:100", "ipv6 14 1:10", "ipv6 12 1:20", "ipv6 10 1:30", "ipv6 4 1:40",
};

// Looks for an HTB root with handle 1:. An HFSC tree does not count, and a device that does not
// exist gives empty output and so false.
bool shaped(const char *dev)
{
	return contains(out({"tc", "qdisc", "show", "dev", dev}), "htb 1:");
}

// Bytes and packets sent through one class so far ({-1, -1} without the class).
std::pair<long, long> class_sent(const char *dev, const char *classid)
{
	std::string text = out({"tc", "-s", "class", "show", "dev", dev});
	// The space after the class id keeps a search for 1:10 from stopping at 1:100.
	size_t at = text.find(std::string("class htb ") + classid + " ");
	if (at == std::string::npos) return {-1, -1};
	// The counters stand on a line below the class line, so the search goes on from the class
	// found and takes the first "Sent" after it.
	at = text.find("Sent ", at);
	long bytes = -1, packets = -1;
	sscanf(text.c_str() + at, "Sent %ld bytes %ld pkt", &bytes, &packets);
	return {bytes, packets};
}

// The count runs from the creation of the class, so a test takes one reading before its traffic
// and subtracts it. A restart of the service makes new classes and spoils an earlier reading.
long class_packets(const char *dev, const char *classid) { return class_sent(dev, classid).second; }

// The system log so far, then emptied (syslogd appends).
std::string take_log()
{
	// The number makes each call's mark unique, so the wait below cannot be satisfied by the mark
	// of an earlier call.
	static int marks;
	std::string mark = "qos-test-" + std::to_string(++marks);
	sh("busybox logger -t " + mark + " mark");
	logged(mark); // the lines before it are written
	std::string text = read_file("/tmp/messages").value_or("");
	// The file is emptied in place, not removed, so the running syslogd goes on writing to the
	// same file. The text is gone from it after this call: a caller that needs it twice must keep
	// the returned string.
	sh(": > /tmp/messages");
	return text;
}

// One start is read back in full (classes, filters, both mangle tables), then a second start
// without a stop between must leave identical listings, and a stop must remove the trees.
TEST(Qos, TreeFiltersAndChainsOnWanAndImqRestartToTheSameState)
{
	devices();
	shaping();
	nvram_set("ipv6_enable", "1");
	// Each entry is name, protocol, ports and level, with a bar between entries. The level becomes
	// the mark: 10 is 0xa, 20 is 0x14, 30 is 0x1e. "both" yields TCP and UDP rules, and a range
	// may be written with a colon or a dash: 3000-3010 appears as 3000:3010 in the listing.
	nvram_set("svqos_svcs", "dns udp 53:53 10 | web both 80:80 20 | game tcp 3000-3010 30 |");
	nvram_set("svqos_pkts", "ACK|SYN|ICMP");
	service("qos", "start");

	std::string classes = out({"tc", "-s", "class", "show", "dev", "vlan2"});
	EXPECT_TRUE(contains(classes, "class htb 1:1 root rate 1Mbit ceil 1Mbit")) << classes;
	for (const char *leaf : {"1:100", "1:10", "1:20", "1:30", "1:40"})
		EXPECT_TRUE(contains(classes, std::string("class htb ") + leaf + " parent 1:1 "))
		    << leaf;
	EXPECT_TRUE(contains(out({"tc", "class", "show", "dev", "imq0"}),
	                     "class htb 1:1 root rate 4Mbit ceil 4Mbit"));
	// Class 1:30 takes whatever no filter matches, which is where unmarked traffic ends up.
	EXPECT_TRUE(contains(out({"tc", "qdisc", "show", "dev", "vlan2"}), "default 0x30"));

	// The download device gets the level filters alone, so the expected WAN set is a copy with one
	// entry more.
	std::set<std::string> wan = level_filters;
	wan.insert("ip 1 1:100"); // acknowledgement priority, upload only
	EXPECT_EQ(filters("vlan2"), wan);
	EXPECT_EQ(filters("imq0"), level_filters);
	// This kernel's u32 does not report the mark; the command line shows what was asked.
	std::string log = take_log();
	// Marks are decimal levels, while tc reads class numbers as hexadecimal. Level 10 is therefore
	// mark 0xa but class 1:10, and level 40 is mark 0x28 but class 1:40. "status 0" shows that tc
	// accepted the command.
	EXPECT_TRUE(contains(log, "run tc filter add dev vlan2 protocol ip parent 1: prio 13 u32 "
	                          "match mark 0xa 0xffff flowid 1:10: status 0"));
	EXPECT_TRUE(contains(log, "run tc filter add dev imq0 protocol ipv6 parent 1: prio 4 u32 "
	                          "match mark 0x28 0xffff flowid 1:40: status 0"));

	std::string mangle = out({"iptables", "-t", "mangle", "-S"});
	for (const char *line : {
	         "-A PREROUTING -j FILTER_IN\n",
	         "-A POSTROUTING -j FILTER_OUT\n",
	         "-A PREROUTING -d 198.51.100.100/32 ! -i vlan2 -j MARK --set-xmark "
	         "0x10000/0xf0000\n",
	         "-A FILTER_IN -m mark --mark 0x0/0xffff -j SVQOS_SVCS\n",
	         "-A SVQOS_SVCS -p udp -m udp --dport 53 -j MARK --set-xmark 0xa/0xffff\n",
	         "-A SVQOS_SVCS -p udp -m udp --sport 80 -j MARK --set-xmark 0x14/0xffff\n",
	         "-A SVQOS_SVCS -p tcp -m tcp --dport 80 -j MARK --set-xmark 0x14/0xffff\n",
	         "-A SVQOS_SVCS -p tcp -m tcp --sport 3000:3010 -j MARK --set-xmark 0x1e/0xffff\n",
	         "-A FILTER_OUT -p tcp -m tcp --tcp-flags ACK ACK -m length --length 0:64 -j "
	         "CLASSIFY --set-class 0001:0100\n",
	         "-A FILTER_OUT -p icmp -j CLASSIFY --set-class 0001:0100\n",
	         "-A SVQOS_SVCS -j RETURN\n",
	     })
		EXPECT_TRUE(contains(mangle, line)) << line << mangle;
	std::string mangle6 = out({"ip6tables", "-t", "mangle", "-S"});
	EXPECT_TRUE(contains(mangle6, "-A PREROUTING -j FILTER_IN\n")) << mangle6;
	EXPECT_TRUE(contains(mangle6, "-A FILTER_OUT -p ipv6-icmp -j CLASSIFY")) << mangle6;
	EXPECT_FALSE(contains(mangle6, "198.51.100.100")) << "no IPv6 twin of the loopback mark";

	// Counts raw output lines, because filters() would hide a filter that the restart added a
	// second time.
	auto lines = [](const char *dev) {
		std::string text = out({"tc", "filter", "show", "dev", dev});
		return std::count(text.begin(), text.end(), '\n');
	};
	long wan_lines = lines("vlan2"), imq_lines = lines("imq0");
	// Read without -s: packet counters would differ between the two readings even if the tree is
	// the same.
	std::string tree = out({"tc", "class", "show", "dev", "vlan2"});
	service("qos", "start");
	EXPECT_EQ(out({"iptables", "-t", "mangle", "-S"}), mangle);
	EXPECT_EQ(out({"ip6tables", "-t", "mangle", "-S"}), mangle6);
	EXPECT_EQ(filters("vlan2"), wan);
	EXPECT_EQ(filters("imq0"), level_filters);
	EXPECT_EQ(lines("vlan2"), wan_lines) << "no filter twice";
	EXPECT_EQ(lines("imq0"), imq_lines);
	EXPECT_EQ(out({"tc", "class", "show", "dev", "vlan2"}), tree);
	// qos_done follows the service: "1" after a start, "0" after the stop below.
	EXPECT_EQ(nvram_safe_get("qos_done"), "1");

	service("qos", "stop");
	EXPECT_FALSE(shaped("vlan2"));
	EXPECT_FALSE(shaped("imq0"));
	EXPECT_EQ(nvram_safe_get("qos_done"), "0");
}

// The four cases run in turn without a stop, so each start has to replace the tree of the case
// before, including the change from HTB to HFSC and back.
TEST(Qos, LeafDisciplinesAndTheHfscTreeAreIssued)
{
	devices();
	shaping();
	// One client with 500 kbit/s up gets group 210, which is class 1:d2 in hexadecimal, with a
	// ceiling of 500kbit and a rate of 5kbit. Its leaves follow it: 211 is 1:d3 and 213 is 1:d5.
	nvram_set("svqos_macs", "02:00:00:00:00:01 500 0 laptop 0 0");
	// Expected lines that end at the colon leave the status open, because this kernel or its tc
	// may refuse the command; the one with "status 0" must also succeed. In the last case the
	// discipline name is not accepted, so a log line reports it and the leaves fall back to sfq.
	struct {
		const char *type, *aqd;
		std::vector<std::string> lines;
	} cases[] = {
	    {"0",
	     "fq_codel",
	     {"run insmod sch_fq_codel:",
	      "run tc qdisc add dev vlan2 root handle 1: htb default 30:",
	      "run tc qdisc add dev vlan2 parent 1:10 handle 10: fq_codel: ",
	      "run tc class add dev vlan2 parent 1:1 classid 1:20 htb rate 150kbit ceil 1000kbit "
	      "prio 2 quantum 1500: status 0"}},
	    {"1",
	     "pie",
	     {"run insmod sch_pie:", "run tc qdisc add dev vlan2 root handle 1: hfsc default 30:",
	      "run tc class add dev vlan2 parent 1:1 classid 1:20 hfsc sc rate 150kbit ul rate "
	      "1000kbit:",
	      "run tc class add dev imq0 parent 1: classid 1:1 hfsc sc rate 4000kbit ul rate "
	      "4000kbit:",
	      "run tc qdisc add dev imq0 parent 1:40 handle 40: pie: ",
	      "run tc class add dev vlan2 parent 1:1 classid 1:d2 hfsc sc rate 5kbit ul rate "
	      "500kbit:",
	      "run tc class add dev vlan2 parent 1:d2 classid 1:d5 hfsc sc rate 1kbit ul rate "
	      "500kbit:",
	      "run tc qdisc add dev vlan2 parent 1:d5 handle d5: pie: "}},
	    {"0",
	     "sfq",
	     {"run tc qdisc add dev vlan2 parent 1:100 handle 100: sfq perturb 10: ",
	      "run tc qdisc add dev imq0 parent 1:d3 handle d3: sfq perturb 10: "}},
	    {"0",
	     "red;reboot",
	     {"the value of svqos_aqd is not valid",
	      "run tc qdisc add dev imq0 parent 1:30 handle 30: sfq perturb 10: "}},
	};
	for (const auto &c : cases) {
		nvram_set("qos_type", c.type);
		nvram_set("svqos_aqd", c.aqd);
		service("qos", "start");
		// Taking the log after each start also empties it, so a line expected by one case cannot
		// come from an earlier one.
		std::string log = take_log();
		for (const auto &line : c.lines)
			EXPECT_TRUE(contains(log, line)) << c.aqd << ": " << line;
	}
}

// Good and bad entries are mixed in the same value, so the test shows both that a bad one leaves
// no rule and that the good ones around it still take effect.
TEST(Qos, StoreValuesAreCheckedForTheirPlace)
{
	devices();
	shaping();
	// SYN with a blank behind it still counts as SYN. XYZ and "ACK;reboot" are not known flags and
	// must leave no rule.
	nvram_set("svqos_pkts", "ACK|SYN |FIN|ICMP|XYZ|ACK;reboot|");
	// The refused entries fail for different reasons: a semicolon in the name, port 99999 beyond
	// 65535, 55 which is not a level, names not known to the p2p and l7 matches, and an entry with
	// too few fields. The last entry is well formed but follows the short one, and it is expected
	// to leave no rule on port 90.
	nvram_set("svqos_svcs",
	          "good udp 5000:5001 10 | bad;name tcp 80 20 | ports udp 99999 20 | "
	          "level tcp 81 55 | pair both 82 40 | kazaa p2p 0:0 40 | "
	          "nobody p2p 0:0 40 | windows-telemetry l7 0:0 40 | skype l7 0:0 30 | "
	          "short udp | after udp 90 10");
	service("qos", "start");
	std::string mangle = out({"iptables", "-t", "mangle", "-S"});
	std::string log = take_log();
	for (const char *flag : {"ACK", "SYN", "FIN"})
		EXPECT_TRUE(contains(mangle, std::string("--tcp-flags ") + flag + " " + flag + " "))
		    << flag << mangle;
	EXPECT_TRUE(contains(mangle, "-A FILTER_OUT -p icmp -j CLASSIFY"));
	EXPECT_FALSE(contains(mangle, "XYZ"));
	EXPECT_TRUE(contains(log, "the value of svqos_pkts is not valid"));

	EXPECT_TRUE(contains(mangle, "-A SVQOS_SVCS -p udp -m udp --sport 5000:5001 -j MARK "
	                             "--set-xmark 0xa/0xffff"));
	// "both" with a single port gives four rules, two protocols times source and destination port,
	// each with mark 0x28 for level 40.
	for (const char *rule : {"-p udp -m udp --dport 82", "-p udp -m udp --sport 82",
	                         "-p tcp -m tcp --dport 82", "-p tcp -m tcp --sport 82"})
		EXPECT_TRUE(contains(mangle, std::string("-A SVQOS_SVCS ") + rule +
		                                 " -j MARK --set-xmark 0x28/0xffff"))
		    << rule;
	for (const char *absent : {"bad", "99999", "--dport 81", "--dport 90"})
		EXPECT_FALSE(contains(mangle, absent)) << absent;
	EXPECT_TRUE(contains(log, "the value of svqos_svcs is not valid"));
	// The p2p and layer7 matches are looked for in the logged commands, not in the listing, and
	// the status after the colon is left open, so the test does not depend on the kernel having
	// these matches.
	EXPECT_TRUE(contains(log, "run iptables -t mangle -A SVQOS_SVCS -p tcp -m ipp2p --kazaa -j "
	                          "MARK --set-mark 0x28/0xffff:"));
	EXPECT_TRUE(contains(log, "-m layer7 --l7proto skype -j MARK --set-mark 0x1e/0xffff:"));
	EXPECT_FALSE(contains(log, "--nobody"));
	EXPECT_FALSE(contains(log, "--l7proto windows-telemetry"));
	EXPECT_TRUE(contains(mangle, "-A SVQOS_SVCS -j RETURN\n")) << "the chain is still closed";
}

// Each case changes a few keys from the WAN setup and states which of the three devices must carry
// a tree. LAN mode adds imq1 for forwarded traffic that neither enters nor leaves by the WAN; as a
// client bridge it sends all forwarded traffic there and nothing to imq0.
TEST(Qos, ModesAndExclusionsDecideWhatIsShaped)
{
	// wlan0 is made here so that the client bridge cases, which set wlan0_mode, have a device of
	// that name.
	devices({"imq0", "imq1", "wlan0"});
	struct {
		const char *name;
		std::vector<std::pair<const char *, const char *>> keys;
		// Whether vlan2, imq0 and imq1 must be shaped after the start.
		bool wan, imq0, imq1;
		const char *log, *absent; // a command line logged, one not logged
	} cases[] = {
	    {"off", {{"wshaper_enable", "0"}}, false, false, false, nullptr, "run tc "},
	    {"WAN, WAN disabled",
	     {{"wan_proto", "disabled"}},
	     false,
	     false,
	     false,
	     nullptr,
	     "run tc "},
	    {"WAN, client bridge",
	     {{"wlan0_mode", "wet"}},
	     false,
	     false,
	     false,
	     nullptr,
	     "run tc "},
	    {"no uplink", {{"wshaper_uplink", ""}}, false, false, false, nullptr, "run tc "},
	    {"bad uplink",
	     {{"wshaper_uplink", "1000;reboot"}},
	     false,
	     false,
	     false,
	     "the value of wshaper_uplink is not valid",
	     "run tc "},
	    {"WAN mode",
	     {},
	     true,
	     true,
	     false,
	     "left out (kernel lacks IMQ): -A INPUT -i vlan2 -j IMQ --todev 0",
	     "--todev 1"},
	    {"WAN mode on the LAN bridge",
	     {{"wan_ifname", "br0"}},
	     false,
	     true,
	     false,
	     nullptr,
	     "IMQ --todev"},
	    {"LAN mode",
	     {{"wshaper_dev", "LAN"}},
	     true,
	     true,
	     true,
	     "left out (kernel lacks IMQ): -A FORWARD ! -i vlan2 ! -o vlan2 -j IMQ --todev 1",
	     nullptr},
	    {"LAN mode, client bridge",
	     {{"wshaper_dev", "LAN"}, {"wlan0_mode", "wet"}},
	     true,
	     true,
	     true,
	     "left out (kernel lacks IMQ): -A FORWARD -j IMQ --todev 1",
	     "--todev 0"},
	};
	for (const auto &c : cases) {
		// shaping() puts back the other keys the cases change, but it does not write wlan0_mode.
		// Without this line a client bridge case would carry over into the next one.
		nvram_unset("wlan0_mode");
		shaping();
		for (auto [key, value] : c.keys) nvram_set(key, value);
		// Drops the log of the previous case's stop, whose tc commands would break the cases that
		// expect no "run tc " line.
		take_log();
		service("qos", "start");
		EXPECT_EQ(shaped("vlan2"), c.wan) << c.name;
		EXPECT_EQ(shaped("imq0"), c.imq0) << c.name;
		EXPECT_EQ(shaped("imq1"), c.imq1) << c.name;
		if (c.imq0) {
			std::set<std::string> f = filters("imq0");
			EXPECT_TRUE(f.count("ip 13 1:10")) << c.name;
		}
		// The filters must be there exactly when the tree is: an unshaped imq1 has none left over.
		EXPECT_EQ(filters("imq1").empty(), !c.imq1) << c.name;
		std::string log = take_log();
		if (c.log) {
			EXPECT_TRUE(contains(log, c.log)) << c.name << ": " << c.log;
		}
		if (c.absent) {
			EXPECT_FALSE(contains(log, c.absent)) << c.name << ": " << c.absent;
		}
		// The next case may expect bare devices, so the trees have to go before it starts.
		service("qos", "stop");
	}
}

// LAN client -> ISP through the router: each packet in the class its mark selects; stopping
// the service removes the tree.
TEST(Qos, LanTrafficToTheIspIsCountedInItsClasses)
{
	devices();
	shaping();
	// UDP port 5001 gets level 20 and so class 1:20; ICMP goes to 1:100. Port 6000, used further
	// down, matches neither.
	nvram_set("svqos_svcs", "iperf udp 5001:5001 20");
	nvram_set("svqos_pkts", "ICMP");
	sh("ip addr add 192.168.1.1/24 dev vlan1 && ip link set vlan1 up && "
	   "echo 1 > /proc/sys/net/ipv4/ip_forward");
	on_peer("lan", {"ip", "addr", "add", "192.168.1.10/24", "dev", "eth0"});
	on_peer("lan", {"ip", "route", "add", "default", "via", "192.168.1.1"});
	// The ISP needs a way back to the LAN addresses through the router's WAN address, or the pings
	// would get no reply.
	on_peer("isp", {"ip", "route", "add", "192.168.1.0/24", "via", "198.51.100.100"});
	service("qos", "start");
	ASSERT_TRUE(shaped("vlan2"));

	// Read after the start, since the classes and their counters begin with it.
	long icmp = class_packets("vlan2", "1:100"), udp = class_packets("vlan2", "1:20");
	EXPECT_EQ(
	    on_peer("lan", {"ping", "-c", "3", "-i", "0.2", "-W", "1", "198.51.100.1"}).status, 0);
	// Each echo to /dev/udp sends one datagram, so five rounds are five packets and the class
	// count can be checked exactly.
	on_peer("lan",
	        {"bash", "-c", "for i in 1 2 3 4 5; do echo x > /dev/udp/198.51.100.1/5001; done"});
	EXPECT_GE(class_packets("vlan2", "1:100") - icmp, 3) << "ICMP in the highest class";
	EXPECT_EQ(class_packets("vlan2", "1:20") - udp, 5) << "the service's level";
	// A fresh reading, so that nothing sent by the earlier steps is counted as unclassified
	// traffic.
	long standard = class_packets("vlan2", "1:30"), lowest = class_packets("vlan2", "1:40");
	on_peer("lan",
	        {"bash", "-c", "for i in 1 2 3 4; do echo x > /dev/udp/198.51.100.1/6000; done"});
	// At least: the router's own unmarked traffic (a lease renewal) may pass meanwhile.
	EXPECT_GE(class_packets("vlan2", "1:30") - standard, 4) << "unclassified: the default";
	EXPECT_EQ(class_packets("vlan2", "1:40") - lowest, 0) << "unclassified: the default";

	service("qos", "stop");
	EXPECT_FALSE(shaped("vlan2"));
	// Stopping the shaper must not stop forwarding: the client still reaches the ISP.
	EXPECT_EQ(on_peer("lan", {"ping", "-c", "1", "-W", "1", "198.51.100.1"}).status, 0);
}

// Starts of their own and firewall restarts at once (as a DHCP event runs them) write the
// tree and the mark rules one after the other: the result is that of a single start.
TEST(Qos, StartsAndFirewallRestartsAtOnceLeaveOneTree)
{
	devices();
	shaping();
	nvram_set("svqos_svcs", "dns udp 53:53 10 | web both 80:80 20 |");
	// A single firewall start provides the reference, tree and mark rules included, which
	// everything started below must arrive at again.
	service("firewall", "start");
	// tc is asked without statistics, so two equal setups give equal text whatever traffic has
	// passed.
	auto state = [] {
		return out({"iptables", "-t", "mangle", "-S"}) +
		       out({"tc", "filter", "show", "dev", "vlan2"}) +
		       out({"tc", "class", "show", "dev", "vlan2"});
	};
	std::string single = state();
	std::vector<pid_t> pids;
	// Seven shaping starts and one firewall start overlap. If their steps mixed, filters or rules
	// could appear twice or be missing, and the final text would differ from the reference.
	for (const char *name : {"qos", "qos", "qos", "firewall", "qos", "qos", "qos", "qos"}) {
		pid_t pid;
		// With a place for the process id the call returns without waiting, which is what lets the
		// starts overlap.
		_evalpid({build_path("service"), name, "start"}, nullptr, 0, &pid);
		pids.push_back(pid);
	}
	// The state may be read only after the last process has ended; before that it could be half
	// written.
	for (pid_t pid : pids) waitpid(pid, nullptr, 0);
	EXPECT_EQ(state(), single);
}

// The stops remove disciplines that may not be there (devices never shaped): no noise.
TEST(Qos, ShutdownAfterShapingPrintsNothing)
{
	// imq1 exists but stays unshaped in WAN mode, so the shutdown meets a device without a
	// discipline to remove.
	devices({"imq0", "imq1"});
	shaping();
	service("qos", "start");
	// Empties the log, so the "Cannot delete qdisc" found at the end comes from the shutdown and
	// not from the start.
	take_log();
	result r = run({build_path("service"), "shutdown"});
	EXPECT_EQ(r.err + r.out, "");
	EXPECT_FALSE(shaped("vlan2"));
	EXPECT_TRUE(contains(take_log(), "Cannot delete qdisc")) << "in the debug log";
}

// The LAN clients: lan (192.168.1.10) and lan2 (192.168.1.11) on vlan1, routed to the ISP.
void lan_clients()
{
	// Needs devices() first: the ISP's route back goes through the address set there on vlan2.
	sh("ip addr add 192.168.1.1/24 dev vlan1 && ip link set vlan1 up && "
	   "echo 1 > /proc/sys/net/ipv4/ip_forward");
	for (auto [peer, address] :
	     {std::pair{"lan", "192.168.1.10/24"}, {"lan2", "192.168.1.11/24"}}) {
		on_peer(peer, {"ip", "addr", "add", address, "dev", "eth0"});
		on_peer(peer, {"ip", "route", "add", "default", "via", "192.168.1.1"});
	}
	on_peer("isp", {"ip", "route", "add", "192.168.1.0/24", "via", "198.51.100.100"});
}

std::string mac_of(const char *peer)
{
	std::string mac = on_peer(peer, {"cat", "/sys/class/net/eth0/address"}).out;
	// The kernel's file ends with a newline, which would break the blank-separated store entry the
	// address is put into.
	return mac.substr(0, mac.find('\n'));
}

// The whole shaping state a start leaves: the tree, filters and mark rules of both families
// (without the count of packets sent past the classes, which traffic changes).
std::string shaping_state()
{
	// Covers vlan2 and imq0 only, so a change on imq1 would not show here.
	std::string state;
	for (const char *dev : {"vlan2", "imq0"})
		for (const char *what : {"qdisc", "class", "filter"})
			state += out({"tc", what, "show", "dev", dev});
	// HTB prints this counter in its qdisc line. The loop removes the number and keeps the word:
	// "direct_packets_stat 17 direct_qlen" loses the 17. As the word stays, each search starts one
	// character further on; otherwise it would find the same place for ever.
	const std::string counter = "direct_packets_stat ";
	for (size_t at = state.find(counter); at != std::string::npos;
	     at = state.find(counter, at + 1))
		state.erase(at + counter.size(),
		            state.find(' ', at + counter.size()) - at - counter.size());
	return state + out({"iptables", "-t", "mangle", "-S"}) +
	       out({"ip6tables", "-t", "mangle", "-S"});
}

// Two MAC clients with a bad one between them, two IP entries (one bad), one bridged device with
// every service inside and one with a known service: groups in order, the bad entries skipped
// without a number, classes, leaves and filters read back, and a restart leaves the same state.
TEST(Qos, ClientAndDeviceGroupsReadBackAndRestartToTheSameState)
{
	devices();
	shaping();
	// The client limits of up to 3000 kbit/s would not fit under the 1000 kbit/s that shaping()
	// stores.
	nvram_set("wshaper_uplink", "100000");
	nvram_set("ipv6_enable", "1");
	// wlan0 is made a bridge port, so its rules must match with physdev. vlan1 and wlan1 are not
	// bridged and are matched by plain interface name.
	sh("ip link add wlan0 type veth peer name wlan0p && ip link add br0 type bridge && "
	   "ip link set wlan0 master br0 && ip link set wlan0 up && ip link set br0 up");
	nvram_set("wlan0_bridged", "1");
	nvram_set("svqos_svcs", "dns udp 53:53 10 | web both 80:80 20 |");
	// Entry 2 has a MAC that is not hexadecimal and is skipped. Entry 4 has too few fields and
	// ends the list, so the well-formed entry after it is never reached. Two groups remain, 210
	// and 220.
	nvram_set("svqos_macs",
	          "02:00:00:00:00:01 1000 0 laptop 0 0 | 02:00:00:00:00:zz 1 1 x 0 0 |"
	          " 02:00:00:00:00:02 3000 0 phone 0 10 | 02:00:00:00:00:03 1 x |"
	          " 02:00:00:00:00:04 1 1 late 0 0");
	// Only the first and last entries are taken: the others have a rate that is not a number, an
	// IPv6 address, and 55 as a level. They become groups 230 and 240, carrying on from the MAC
	// groups.
	nvram_set("svqos_ips", "192.168.1.11 2000 0 0 20 | 192.168.1.12 100;reboot 0 0 0 | "
	                       "fd00::1 1 1 1 0 | 10.0.0.0/8 0 0 0 55 | 10.1.0.0/16 0 0 0 40");
	// The third name has 20 characters, more than the 15 Linux allows for an interface. The
	// unknown service in the fourth entry does not void it: the entry still gets group 270, only
	// without a service rule.
	nvram_set("svqos_devs",
	          "wlan0 500 0 0 0 none | vlan1 300 0 0 40 http | a_name_much_too_long 1 1 0 "
	          "0 | vlan1 300 0 0 40 nosuch | wlan1 0 0 0 0 ssh");
	service("qos", "start");
	std::string log = take_log();

	// The files list the accepted entries, one per line and in order, so a skipped entry must not
	// appear in them.
	EXPECT_EQ(read_file("/tmp/aqos_macs").value_or(""),
	          "02:00:00:00:00:01\n02:00:00:00:00:02\n");
	EXPECT_EQ(read_file("/tmp/aqos_ips").value_or(""), "192.168.1.11\n10.1.0.0/16\n");
	for (const char *line :
	     {"the value of svqos_macs is not valid for client entry 2: skipped",
	      "the value of svqos_ips is not valid for client entry 2: skipped",
	      "the value of svqos_ips is not valid for client entry 3: skipped",
	      "the value of svqos_ips is not valid for client entry 4: skipped",
	      "the value of svqos_devs is not valid for client entry 3: skipped"})
		EXPECT_TRUE(contains(log, line)) << line;
	EXPECT_FALSE(contains(log, "late")) << "a short entry ends the list";

	// Groups: MACs 210 (1:d2), 220 (1:dc); IPs 230 (1:e6), 240 (1:f0); devices 250 (1:fa),
	// 260 (1:104), 270 (1:10e), 280 (1:118).
	std::string classes = out({"tc", "class", "show", "dev", "vlan2"});
	// A group's ceiling is the entry's limit and its rate a hundredth of that: 3000 kbit/s gives
	// 3Mbit and 30Kbit. The leaf three above the group takes its priority from the entry's level:
	// 1:d5 has prio 3 for level 0, 1:df has prio 1 for level 10.
	for (const char *line :
	     {"class htb 1:d2 parent 1:1 rate 10Kbit ceil 1Mbit ",
	      "class htb 1:d5 parent 1:d2 prio 3 ", "class htb 1:d3 parent 1:d2 prio 0 ",
	      "class htb 1:dc parent 1:1 rate 30Kbit ceil 3Mbit ",
	      "class htb 1:df parent 1:dc prio 1 ",
	      "class htb 1:e6 parent 1:1 rate 20Kbit ceil 2Mbit ",
	      "class htb 1:fa parent 1:1 rate 5Kbit ceil 500Kbit ",
	      "class htb 1:ff parent 1:fa prio 4 ",
	      "class htb 1:104 parent 1:1 rate 3Kbit ceil 300Kbit ", "class htb 1:10e parent 1:1 "})
		EXPECT_TRUE(contains(classes, line)) << line << classes;
	EXPECT_TRUE(contains(classes, "class htb 1:118 parent 1:1 ")) << "wlan1: 280";
	EXPECT_FALSE(contains(classes, "1:122")) << "no group for the long name";
	EXPECT_TRUE(contains(out({"tc", "class", "show", "dev", "imq0"}),
	                     "class htb 1:d2 parent 1:1 rate 40Kbit ceil 4Mbit "))
	    << "download: the link's rate when the entry gives none";
	// Group filters share priority 17 for IPv4 and 18 for IPv6, behind the level filters, which
	// end at 16. The class number is the mark in hexadecimal: 265 is 0x109 and class 1:109.
	std::set<std::string> wan = filters("vlan2");
	for (const char *f : {"ip 17 1:d3", "ip 17 1:d5", "ip 17 1:d7", "ipv6 18 1:d5",
	                      "ip 17 1:e9", "ip 17 1:ff", "ipv6 18 1:109", "ip 17 1:111"})
		EXPECT_TRUE(wan.count(f)) << f;
	EXPECT_TRUE(contains(log, "run tc filter add dev vlan2 protocol ip parent 1: prio 17 u32 "
	                          "match mark 0xd5 0xffff flowid 1:d5: status 0"));

	std::string mangle = out({"iptables", "-t", "mangle", "-S"});
	std::string mangle6 = out({"ip6tables", "-t", "mangle", "-S"});
	// A mark is the group number plus an offset. The laptop's own traffic gets 210 + 3 = 213
	// (0xd5), the phone's DNS at level 10 gets 220 + 2 = 222 (0xde), and vlan1's http at level 40
	// gets 260 + 5 = 265 (0x109). The rules match mark 0 only, so the first one that fits decides.
	for (const char *line : {
	         "-A FILTER_IN -m mac --mac-source 02:00:00:00:00:01 -m mark --mark 0x0/0xffff -j "
	         "MARK "
	         "--set-xmark 0xd5/0xffff\n",
	         "-A FILTER_IN -p udp -m mac --mac-source 02:00:00:00:00:02 -m mark --mark "
	         "0x0/0xffff "
	         "-m udp --dport 53 -j MARK --set-xmark 0xde/0xffff\n",
	         "-A FILTER_OUT -m mark --mark 0xd5/0xffff -j CLASSIFY --set-class 0001:00d5\n",
	         "-A FILTER_IN -m physdev --physdev-in wlan0 -j FILTER_wlan0_IN\n",
	         "-A FILTER_OUT -m physdev --physdev-out wlan0 --physdev-is-bridged -j "
	         "FILTER_wlan0_OUT\n",
	         "-A FILTER_wlan0_IN -p tcp -m mark --mark 0x0/0xffff -m tcp --sport 80 -j MARK "
	         "--set-xmark 0xfe/0xffff\n",
	         "-A FILTER_wlan0_OUT -m mark --mark 0x0/0xffff -j MARK --set-xmark 0xfd/0xffff\n"
	         "-A FILTER_wlan0_OUT -j RETURN\n",
	         "-A FILTER_IN -i vlan1 -j FILTER_vlan1_IN\n",
	         "-A FILTER_vlan1_OUT -p tcp -m mark --mark 0x0/0xffff -m tcp --dport 80 -j MARK "
	         "--set-xmark 0x109/0xffff\n",
	     }) {
		EXPECT_TRUE(contains(mangle, line)) << line << mangle;
		EXPECT_TRUE(contains(mangle6, line)) << line << mangle6;
	}
	// The client is matched as source on the way out and as destination on the way in, with one
	// mark for both. The last rule is a service inside an address group: web at level 20 gives 240
	// + 4 = 244 (0xf4).
	for (const char *line : {
	         "-A FILTER_OUT -s 192.168.1.11/32 -m mark --mark 0x0/0xffff -j MARK --set-xmark "
	         "0xe9/0xffff\n",
	         "-A FILTER_IN -d 192.168.1.11/32 -m mark --mark 0x0/0xffff -j MARK --set-xmark "
	         "0xe9/0xffff\n",
	         "-A FILTER_OUT -d 10.1.0.0/16 -p udp -m mark --mark 0x0/0xffff -m udp --sport 80 "
	         "-j "
	         "MARK --set-xmark 0xf4/0xffff\n",
	     }) {
		EXPECT_TRUE(contains(mangle, line)) << line << mangle;
	}
	EXPECT_FALSE(contains(mangle6, "192.168.1.11")) << "IP rules are IPv4 only";
	EXPECT_FALSE(contains(mangle, "FILTER_vlan1_IN -m mark --mark 0x0/0xffff -j MARK"))
	    << "a device with a service keeps the rest of its traffic out of its group";
	EXPECT_FALSE(contains(mangle, "--set-xmark 0x113/")) << "an unknown service adds no rule";
	// The entry gives level 0, so ssh gets the group's standard mark: 280 + 3 = 283, which is
	// 0x11b.
	EXPECT_TRUE(contains(mangle, "-A FILTER_wlan1_IN -p tcp -m mark --mark 0x0/0xffff -m tcp "
	                             "--dport 22 -j MARK --set-xmark 0x11b/0xffff\n"))
	    << "a known service at the standard level when the entry gives none";
	EXPECT_TRUE(contains(out({"ip", "link", "show", "wlan0"}), ",UP")) << "brought up again";
	EXPECT_TRUE(contains(log, "run ifconfig wlan0 down: status 0"));

	// Compares everything the start left, beyond the lines checked one by one above. The second
	// start must also rewrite the address list rather than append to it.
	std::string state = shaping_state();
	service("qos", "start");
	EXPECT_EQ(shaping_state(), state);
	EXPECT_EQ(read_file("/tmp/aqos_ips").value_or(""), "192.168.1.11\n10.1.0.0/16\n");

	// LAN shaping also sends each device's traffic to imq0; this kernel has no IMQ.
	nvram_set("wshaper_dev", "LAN");
	take_log();
	service("qos", "start");
	log = take_log();
	EXPECT_TRUE(contains(log,
	                     "left out (kernel lacks IMQ): -A INPUT -m physdev --physdev-in wlan0 "
	                     "-j IMQ --todev 0"));
	EXPECT_TRUE(
	    contains(log, "left out (kernel lacks IMQ): -A FORWARD -i vlan1 -j IMQ --todev 0"));
}

// Two LAN clients with limits of their own: each one's traffic is counted in its own class and
// a transfer of the limited one is held near its rate while the other goes faster.
TEST(Qos, EachLanClientIsShapedInItsOwnClass)
{
	// The router's own IPv6 chatter once vlan2 is up (router solicitations every 4 s, listener
	// reports) would count in the default class while the test counts: it speaks IPv4 only.
	run({"sh", "-c",
	     "for c in all default; do echo 1 > /proc/sys/net/ipv6/conf/$c/disable_ipv6; done"});
	// Comes after IPv6 is switched off, because bringing vlan2 up is what would start the IPv6
	// messages.
	devices();
	shaping();
	// The link is made much wider than the two limits of 2000 and 20000 kbit/s, so that the
	// clients are held by their own classes and not by a shared uplink.
	nvram_set("wshaper_uplink", "100000");
	lan_clients();
	// One MAC entry takes group 210 and the one address entry then takes 220. Their own leaves are
	// 213 and 223, which are 1:d5 and 1:df.
	nvram_set("svqos_macs", mac_of("lan") + " 2000 0 lan 0 0");
	nvram_set("svqos_ips", "192.168.1.11 20000 0 0 0");
	service("qos", "start");
	ASSERT_TRUE(shaped("vlan2"));

	// 1:d5: lan's group mark (by MAC); 1:df: lan2's (by address). ARP is in no filter's
	// protocol (the default class): the router and the ISP know each other's MAC for good, so
	// that neither probes the other while the classes count.
	on_peer("lan", {"ping", "-c", "1", "-W", "1", "198.51.100.1"});
	// Relies on the ping just before it, which makes the router learn the ISP's MAC. With "set -e"
	// a failing step ends the script, and the assertion stops the test before it counts on a wrong
	// setup.
	ASSERT_EQ(run({"sh", "-c",
	               "set -e; isp=$(ip neigh show 198.51.100.1 dev vlan2 | awk '{print $3}'); "
	               "ip neigh replace 198.51.100.1 dev vlan2 nud permanent lladdr $isp; "
	               "wan=$(ip -4 -o addr show dev vlan2 | awk '{print $4}' | cut -d/ -f1); "
	               "lab-peer isp ip neigh replace $wan dev eth0 nud permanent lladdr "
	               "$(cat /sys/class/net/vlan2/address)"})
	              .status,
	          0);
	// Read after the ping and the address setup, so their packets are not part of the exact counts
	// below.
	long lan = class_packets("vlan2", "1:d5"), lan2 = class_packets("vlan2", "1:df");
	long standard = class_packets("vlan2", "1:30");
	on_peer("lan",
	        {"bash", "-c", "for i in 1 2 3 4 5; do echo x > /dev/udp/198.51.100.1/6000; done"});
	on_peer("lan2",
	        {"bash", "-c", "for i in 1 2 3; do echo x > /dev/udp/198.51.100.1/6000; done"});
	// Port 6000 belongs to no service, so the class can only come from the client's own group
	// mark, by MAC for one and by address for the other.
	EXPECT_EQ(class_packets("vlan2", "1:d5") - lan, 5);
	EXPECT_EQ(class_packets("vlan2", "1:df") - lan2, 3);
	EXPECT_EQ(class_packets("vlan2", "1:30") - standard, 0);

	// Both send as fast as they can for four seconds; the rates are read from the classes'
	// counters over two seconds in the middle.
	on_peer("isp", {"sh", "-c",
	                "busybox nc -l -p 5001 >/dev/null 2>&1 & "
	                "busybox nc -l -p 5002 >/dev/null 2>&1 &"});
	std::vector<pid_t> senders;
	for (auto [peer, port] : {std::pair{"lan", "5001"}, {"lan2", "5002"}}) {
		// The listener may not be ready yet, so the connection is tried up to 50 times, 0.1 s
		// apart. The 200 MB are more than can pass: at 20000 kbit/s four seconds carry about 10
		// MB, so the sender is still busy when the rates are read.
		std::string send =
		    std::string("for i in $(seq 50); do exec 3<>/dev/tcp/198.51.100.1/") + port +
		    " && break; sleep 0.1; done 2>/dev/null; "
		    "head -c 200000000 /dev/zero >&3";
		pid_t pid;
		// Started without waiting so that both clients send at once; the four second limit ends
		// them.
		_evalpid({"lab-peer", peer, "timeout", "4", "bash", "-c", send}, nullptr, 0, &pid);
		senders.push_back(pid);
	}
	// Leaves time for connecting and for the first burst to pass. The 1.2 s here and the 2 s below
	// end before the senders' four seconds do.
	usleep(1200 * 1000);
	auto lan0 = class_sent("vlan2", "1:d5").first, lan20 = class_sent("vlan2", "1:df").first;
	struct timespec t0, t1;
	// The elapsed time is measured, not taken as 2 s, since the sleep and the tc calls take longer
	// on a busy machine. Each clock reading follows its pair of counter readings, so both ends
	// include the same delay.
	clock_gettime(CLOCK_MONOTONIC, &t0);
	usleep(2000 * 1000);
	auto lan1 = class_sent("vlan2", "1:d5").first, lan21 = class_sent("vlan2", "1:df").first;
	clock_gettime(CLOCK_MONOTONIC, &t1);
	for (pid_t pid : senders) waitpid(pid, nullptr, 0);
	double seconds = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
	// Bytes to kbit/s: 500000 bytes in 2 s are 500000 * 8 / 1000 / 2 = 2000.
	double kbit = double(lan1 - lan0) * 8 / 1000 / seconds;
	double kbit2 = double(lan21 - lan20) * 8 / 1000 / seconds;
	printf("lan (limit 2000 kbit/s): %.0f kbit/s; lan2 (limit 20000 kbit/s): %.0f kbit/s\n",
	       kbit, kbit2);
	// A shared machine may be slow to send, never faster than the shaper lets it.
	EXPECT_LE(kbit, 2000 * 1.15);
	// A lower bound as well, because a transfer that never started would also stay under the
	// limit.
	EXPECT_GE(kbit, 2000 * 0.5);
	EXPECT_GE(kbit2, 2000 * 2) << "the other client is not held to the first one's limit";
	// The 15 percent on top allows for bursts and for the timing of the readings: at most 23000
	// kbit/s.
	EXPECT_LE(kbit2, 20000 * 1.15);
}

// Each service has its own bits in the mark: QOS the low 16, FORWARD the four from bit 16, HOTSPOT
// the four from bit 24. So FORWARD 1 is 0x10000 and HOTSPOT 2 is 0x2000000, each printed with the
// mask of its bits.
TEST(Qos, GetNfmarkPrintsTheMarksTheRulesUse)
{
	struct {
		std::vector<std::string> args;
		int status;
		std::string out;
	} cases[] = {
	    {{"QOS", "10"}, 0, "0xa/0xffff\n"},
	    {{"FORWARD", "1"}, 0, "0x10000/0xf0000\n"},
	    {{"HOTSPOT", "2"}, 0, "0x2000000/0xf000000\n"},
	    {{"QOS"}, 1, ""},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv{build_path("service"), "get_nfmark", "main"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		result r = run(argv);
		EXPECT_EQ(r.status, c.status) << c.args[0];
		EXPECT_EQ(r.out, c.out) << c.args[0];
		// With the mark missing, standard output stays empty and the usage text goes to standard
		// error, so a script that captures the output gets no half-made mark.
		if (c.status) {
			EXPECT_TRUE(contains(r.err, "usage: get_nfmark <service> <mark>"));
		}
	}
}

} // namespace
