// The routing and multicast daemons: the routing daemon's file as the installed bird parses it,
// the IGMP proxy's file as igmpproxy reads it, the DHCP forwarder's, UPnP's and olsrd's starts
// (lab stubs) with their files read line by line, values that would break a file, and the
// restarts of the WAN completion.
#include "scenario.h"

#include "core/core.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "services/services.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace
{

const char bird_conf[] = "/tmp/bird/bird.conf";

mode_t mode_of(const char *path)
{
	struct stat st {
	};
	return lstat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

bool has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// Lines of the trace that begin with one of the names, in order.
std::string traced_of(std::initializer_list<const char *> names)
{
	std::string out;
	for (const std::string &line : words(traced(), "\n"))
		for (const char *name : names)
			if (line.rfind(std::string(name) + " ", 0) == 0 || line == name)
				out += line + "\n";
	return out;
}

bool until(bool (*done)())
{
	for (int i = 0; i < 500; i++) {
		if (done()) return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

void lan_wan_store()
{
	nvram_set("lan_ifname", "br0");
	nvram_set("lan_ipaddr", "192.168.1.1");
	nvram_set("lan_netmask", "255.255.255.0");
	nvram_set("wan_proto", "dhcp");
	nvram_set("wan_ifname", "vlan2");
}

// ---- routing daemon ----------------------------------------------------------------------

// bird's own parse of a file. Debian's bird 1.6 no longer knows RIP's "honor" (the router's
// bird does): that one line is set aside by name.
result bird_parse(const std::string &text)
{
	std::string kept;
	for (const std::string &line : words(text, "\n"))
		if (line != "\thonor always;") kept += line + "\n";
	write_file("/tmp/bird-check.conf", kept);
	return run({"bird", "-p", "-c", "/tmp/bird-check.conf", "-s", "/tmp/bird-check.ctl"});
}

void routing_store()
{
	lan_wan_store();
	nvram_set(ospf_password_key, "s3cret");
	nvram_set("routing_bgp_as", "65001");
	nvram_set("routing_bgp_neighbor_ip", "10.0.0.2");
	nvram_set("routing_bgp_neighbor_as", "65002");
}

TEST(RoutingDaemon, EachModeAndSideGivesAFileBirdParses)
{
	routing_store();
	const std::string rip_lan = "\tinterface \"br0\" { };\n",
	                  rip_wan = "\tinterface \"vlan2\" { };\n";
	const std::string ospf = " { cost 1; authentication simple; password \"s3cret\"; };\n",
	                  ospf_wan = "interface \"vlan2\"" + ospf,
	                  ospf_lan = "interface \"br0\"" + ospf;
	const char *sides[][2] = {{"off", "off"}, {"on", "off"}, {"off", "on"}, {"on", "on"}};
	for (const char *mode : {"router", "ospf", "bgp"}) {
		for (int side = 0; side <= 3; side++) {
			SCOPED_TRACE(std::string(mode) + " dr_setting " + std::to_string(side));
			unlink(bird_conf);
			nvram_set("wk_mode", mode);
			nvram_set("dr_setting", std::to_string(side));
			start_zebra();
			EXPECT_EQ(nvram_safe_get("routing_rip2"),
			          mode == std::string("router") ? "on" : "off");
			EXPECT_EQ(nvram_safe_get("routing_wan"), sides[side][0]);
			EXPECT_EQ(nvram_safe_get("routing_lan"), sides[side][1]);
			std::string text = read_file(bird_conf).value_or("");
			ASSERT_TRUE(text.starts_with("router id 192.168.1.1;\n")) << text;
			EXPECT_EQ(mode_of(bird_conf), 0600u);
			result parse = bird_parse(text);
			EXPECT_EQ(parse.status, 0) << text << parse.err;
			bool wan = side & 1, lan = side & 2;
			if (mode == std::string("router")) {
				EXPECT_EQ(has(text, rip_lan), lan) << text;
				EXPECT_EQ(has(text, rip_wan), wan) << text;
				EXPECT_TRUE(has(text, "\thonor always;\n"));
			} else if (mode == std::string("ospf")) {
				EXPECT_EQ(has(text, "area 0 {\n" +
				                        std::string(wan ? ospf_wan : "") +
				                        (lan ? ospf_lan : "") + "};\n}\n"),
				          true)
				    << text;
			} else {
				EXPECT_TRUE(has(
				    text, "protocol bgp {\nlocal as 65001;\nneighbor 10.0.0.2 as "
				          "65002;\nexport all;\nimport all;\n}\n"))
				    << text;
			}
			stop_zebra();
		}
	}
	// The daemon runs on the file (an OSPF one: Debian's bird cannot read RIP's honor).
	nvram_set("wk_mode", "ospf");
	start_zebra();
	EXPECT_TRUE(until([] { return pidof("bird") > 0; }));
	stop_zebra();
	EXPECT_EQ(pidof("bird"), -1);

	// A gateway, and a mode without routing: no file.
	for (const char *mode : {"gateway", "olsr"}) {
		unlink(bird_conf);
		nvram_set("wk_mode", mode);
		start_zebra();
		EXPECT_FALSE(f_exists(bird_conf)) << mode;
	}
}

TEST(RoutingDaemon, OtherSidesLeaveTheSwitchesAndAFileThatCannotBeWrittenStartsNothing)
{
	routing_store();
	nvram_set("wk_mode", "ospf");
	nvram_set("routing_wan", "on");
	nvram_set("routing_lan", "off");
	for (const char *side : {"4", "", "x"}) {
		nvram_set("dr_setting", side);
		start_zebra();
		stop_zebra();
		EXPECT_EQ(nvram_safe_get("routing_wan") + nvram_safe_get("routing_lan"), "onoff")
		    << side;
	}
	// The file's place is taken: the system's error for the path, and no daemon.
	ASSERT_EQ(sh("rm -rf /tmp/bird/bird.conf && mkdir -p /tmp/bird/bird.conf/kept"), 0);
	result r = run({build_path("service"), "zebra", "start", "-f"});
	EXPECT_TRUE(has(r.err, "/tmp/bird/bird.conf: ")) << r.err;
	EXPECT_EQ(pidof("bird"), -1);
}

TEST(RoutingDaemon, ValuesThatWouldBreakTheFileAreRefused)
{
	struct {
		const char *mode, *key, *value;
		const char *kept; // what the file holds for it; nullptr: the block is left out
	} cases[] = {
	    {"ospf", ospf_password_key, "pa\\ss'w#rd", "password \"pa\\ss'w#rd\";"},
	    {"ospf", ospf_password_key, "x\"; }; }; protocol static { route 0.0.0.0/0 via 10.9.9.9",
	     nullptr},
	    {"ospf", ospf_password_key, "x\nprotocol static { }", nullptr},
	    {"ospf", ospf_password_key, "x\r", nullptr},
	    // An interface name that is none: that interface's line only.
	    {"ospf", "lan_ifname", "br0\" { }; }; protocol static {",
	     "area 0 {\ninterface \"vlan2\" { cost 1; authentication simple; password \"s3cret\"; "
	     "};\n};\n}\n"},
	    {"router", "lan_ifname", "br0\n}\nprotocol static {",
	     "protocol rip Norlo_rip {\n\tinterface \"vlan2\" { };\n\thonor"},
	    {"router", "wan_ifname", "-x",
	     "protocol rip Norlo_rip {\n\tinterface \"br0\" { };\n\thonor"},
	    {"bgp", "routing_bgp_as", "4294967295", "local as 4294967295;"},
	    {"bgp", "routing_bgp_as", "065001", "local as 65001;"},
	    {"bgp", "routing_bgp_as", "0", nullptr},
	    {"bgp", "routing_bgp_as", "4294967296", nullptr},
	    {"bgp", "routing_bgp_as", "65001; neighbor 10.9.9.9 as 1", nullptr},
	    {"bgp", "routing_bgp_as", "", nullptr},
	    {"bgp", "routing_bgp_neighbor_as", "65002;\nimport none", nullptr},
	    {"bgp", "routing_bgp_neighbor_ip", "10.0.0.2 as 1; } protocol bgp { neighbor 10.0.0.3",
	     nullptr},
	    {"bgp", "routing_bgp_neighbor_ip", "224.0.0.1", nullptr},
	    {"bgp", "routing_bgp_neighbor_ip", "0.0.0.0", nullptr},
	    {"bgp", "routing_bgp_neighbor_ip", "fe80::1", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.key) + "=" + c.value);
		nvram_clear();
		routing_store();
		nvram_set("wk_mode", c.mode);
		nvram_set("dr_setting", "3");
		nvram_set(c.key, c.value);
		size_t before = read_file("/tmp/messages").value_or("").size();
		start_zebra();
		stop_zebra();
		std::string text = read_file(bird_conf).value_or("");
		result parse = bird_parse(text);
		EXPECT_EQ(parse.status, 0) << text << parse.err;
		const char *block = c.mode == std::string("ospf")     ? "protocol ospf"
		                    : c.mode == std::string("router") ? "protocol rip"
		                                                      : "protocol bgp";
		if (c.kept) {
			EXPECT_TRUE(has(text, c.kept)) << text;
			continue;
		}
		EXPECT_FALSE(has(text, block)) << text;
		EXPECT_TRUE(logged(c.key)) << "the refusal names the key";
		std::string log = read_file("/tmp/messages").value_or("").substr(before);
		if (c.key == std::string(ospf_password_key)) {
			EXPECT_FALSE(has(log, "x\"")) << "the password is never logged: " << log;
		}
	}
}

// ---- IGMP proxy --------------------------------------------------------------------------

// igmpproxy's own reading of the file: it parses, then stops at the multicast routing this
// kernel lacks (both end with status 255, so the message tells them apart).
void expect_igmpproxy_reads(const std::string &text)
{
	write_file("/tmp/igmp-check.conf", text);
	result r = run({"igmpproxy", "-d", "/tmp/igmp-check.conf"});
	EXPECT_TRUE(has(r.err, "MRT_INIT failed")) << text << r.err;
	EXPECT_FALSE(has(r.err, "Unknown token") || has(r.err, "Unable to load config file"))
	    << text << r.err;
}

TEST(IgmpProxy, FilesOverTheConditionsAreReadByIgmpproxyAndStartItWhenOneServes)
{
	const std::string head = "quickleave\nphyint vlan2 upstream  ratelimit 0  threshold 1\n";
	const std::string lan_down = "phyint br0 downstream  ratelimit 0  threshold 1\n";
	const std::string lan_off = "phyint br0 disabled\nphyint br0:0 disabled\n";
	const std::string tv = "quickleave\nphyint eth0 upstream  ratelimit 0  threshold 1 altnet "
	                       "0.0.0.0/0\nphyint vlan2 disabled\n";
	struct {
		std::vector<std::pair<const char *, const char *>> store;
		std::string starts; // how the file begins
		bool lan_served, vlan1_served;
	} cases[] = {
	    {{}, head + lan_down, true, false},
	    {{{"block_multicast", "1"}}, head + lan_off, false, false},
	    {{{"block_multicast", "1"}, {"vlan1_bridged", "0"}, {"vlan1_multicast", "1"}},
	     head + lan_off,
	     false,
	     true},
	    // A bridged interface is served by the LAN's own line.
	    {{{"vlan1_multicast", "1"}}, head + lan_down, true, false},
	    {{{"wan_proto", "pptp"}, {"tvnicfrom", "eth0"}}, tv + lan_down, true, false},
	    {{{"dtag_vlan8", "1"}, {"wan_vdsl", "1"}, {"tvnicfrom", "eth0"}},
	     tv + lan_down,
	     true,
	     false},
	    // The provider's own PPPoE network carries the TV: one upstream.
	    {{{"dtag_vlan8", "1"},
	      {"wan_vdsl", "1"},
	      {"dtag_bng", "1"},
	      {"wan_proto", "pppoe"},
	      {"wan_ifname", "vlan2"},
	      {"tvnicfrom", "eth0"}},
	     "quickleave\nphyint ppp0 upstream",
	     true,
	     false},
	    // Names that are none: no line of theirs.
	    {{{"wan_proto", "pptp"}, {"tvnicfrom", "eth0 upstream\nphyint x"}},
	     head + lan_down,
	     true,
	     false},
	    {{{"lan_ifname", "br0 upstream"}}, head + "phyint lo disabled\n", false, false},
	};
	for (const auto &c : cases) {
		nvram_clear();
		lan_wan_store();
		std::string label;
		for (const auto &[key, value] : c.store) {
			nvram_set(key, value);
			label += std::string(key) + "=" + value + " ";
		}
		SCOPED_TRACE(label);
		unlink("/lab/trace");
		int downstreams = 0;
		std::string wan = nvram_match("wan_proto", "pppoe") ? "ppp0" : "vlan2";
		std::string text = igmpproxy_config(wan, &downstreams);
		EXPECT_TRUE(text.starts_with(c.starts)) << text;
		EXPECT_TRUE(text.ends_with("phyint lo disabled\n")) << text;
		EXPECT_EQ(has(text, "phyint vlan1 downstream"), c.vlan1_served) << text;
		EXPECT_EQ(downstreams, int(c.lan_served) + int(c.vlan1_served));
		expect_igmpproxy_reads(text);
		if (nvram_match("wan_proto", "dhcp")) {
			start_igmprt();
			EXPECT_EQ(read_file("/tmp/igmpproxy.conf").value_or(""), text);
			EXPECT_EQ(traced_of({"igmprt"}),
			          downstreams ? "igmprt /tmp/igmpproxy.conf\n" : "");
		}
	}
	// No WAN: nothing.
	unlink("/tmp/igmpproxy.conf");
	nvram_set("wan_proto", "disabled");
	start_igmprt();
	EXPECT_FALSE(f_exists("/tmp/igmpproxy.conf"));
}

// ---- DHCP forwarder ----------------------------------------------------------------------

// Every line of the forwarder's file is one of its directives, with the interfaces parsed.
void expect_forwarder_lines(const std::string &text)
{
	for (const std::string &line : words(text, "\n")) {
		std::vector<std::string> fields = words(line, "\t");
		bool ok = !fields.empty() &&
		          one_of(fields[0], {"user", "group", "chroot", "logfile", "loglevel",
		                             "pidfile", "ulimit core", "ulimit stack",
		                             "ulimit data", "ulimit rss", "ulimit nproc",
		                             "ulimit nofile", "ulimit as", "if", "name", "server"});
		if (fields[0] == "if")
			ok = fields.size() == 5 && valid_ifname(fields[1]);
		else if (fields[0] == "name")
			ok = fields.size() == 3 && valid_ifname(fields[1]) && fields[2] == "ws-c";
		else if (fields[0] == "server")
			ok = fields.size() == 3 && fields[1] == "ip" && valid_ipv4(fields[2]);
		EXPECT_TRUE(ok) << line;
	}
}

TEST(DhcpForwarder, ClientAndServerInterfacesByMethodAndPool)
{
	setenv("WIFI_RADIOS_FILE", "/tmp/radios", 1);
	write_file("/tmp/radios", "[wlan0]\nfamily=legacy\n");
	const char conf[] = "/tmp/dhcp-fwd/dhcp-fwd.conf";
	struct {
		std::vector<std::pair<const char *, const char *>> store;
		const char *clients; // the client "if" lines' interfaces, blank-separated
		const char *server;  // the server interface ("" none)
		bool started;
	} cases[] = {
	    {{}, "", "", false},
	    {{{"dhcpfwd_enable", "1"}}, "br0", "vlan2", true},
	    {{{"dhcpfwd_enable", "1"}, {"dhcpfwd_ifname", "eth0"}}, "br0", "eth0", true},
	    {{{"dhcpfwd_enable", "1"}, {"dhcpfwd_ifname", "eth0\ttrue\ttrue\ttrue\nif\tx"}},
	     "br0",
	     "vlan2",
	     true},
	    {{{"dhcpfwd_enable", "1"}, {"wan_proto", "pppoe"}}, "br0", "ppp0", true},
	    {{{"dhcpfwd_enable", "1"}, {"wan_proto", "heartbeat"}}, "br0", "ppp0", true},
	    {{{"dhcpfwd_enable", "1"}, {"wan_proto", "static"}, {"wlan0_mode", "sta"}},
	     "br0",
	     "wlan0",
	     true},
	    // A forwarded pool turns the forwarder on by itself.
	    {{{"mdhcpd_count", "2"}, {"mdhcpd", "br1>fwd>100>50>60 br2>On>100>50>60"}},
	     "br1",
	     "vlan2",
	     true},
	    {{{"mdhcpd_count", "1"}, {"mdhcpd", "br1;reboot>fwd>100>50>60"}}, "", "vlan2", true},
	    // A client bridge forwards nothing itself.
	    {{{"dhcpfwd_enable", "1"}, {"wlan0_mode", "wet"}}, "", "", false},
	};
	for (const auto &c : cases) {
		nvram_clear();
		lan_wan_store();
		nvram_set("lan_proto", "dhcp");
		nvram_set("dhcpfwd_ip", "10.64.0.1");
		std::string label;
		for (const auto &[key, value] : c.store) {
			nvram_set(key, value);
			label += std::string(key) + "=" + value + " ";
		}
		SCOPED_TRACE(label);
		unlink(conf);
		unlink("/lab/trace");
		start_dhcpfwd();
		bool wet = nvram_match("wlan0_mode", "wet");
		EXPECT_EQ(nvram_safe_get("lan_proto"), c.started || wet ? "static" : "dhcp");
		EXPECT_EQ(traced_of({"dhcpfwd"}),
		          c.started ? "dhcpfwd -c /tmp/dhcp-fwd/dhcp-fwd.conf\n" : "");
		if (!c.started) {
			EXPECT_FALSE(f_exists(conf));
			continue;
		}
		EXPECT_EQ(mode_of("/tmp/dhcp-fwd"), 0700u);
		EXPECT_EQ(mode_of("/var/run/dhcp-fwd"), 0700u);
		std::string text = read_file(conf).value_or("");
		expect_forwarder_lines(text);
		std::string want;
		for (const std::string &name : words(c.clients))
			want += "if\t" + name + "\ttrue\tfalse\ttrue\n";
		want += std::string("if\t") + c.server + "\tfalse\ttrue\ttrue\n";
		for (const std::string &name : words(c.clients))
			want += "name\t" + name + "\tws-c\n";
		want += "server\tip\t10.64.0.1\n";
		EXPECT_TRUE(text.ends_with("ulimit as\t0\n" + want)) << text;
		stop_dhcpfwd();
	}
	// A server address that is none leaves its line out.
	nvram_set("wlan0_mode", "ap");
	nvram_set("dhcpfwd_ip", "10.64.0.1\nif\teth0\ttrue\ttrue\ttrue");
	start_dhcpfwd();
	std::string text = read_file(conf).value_or("");
	expect_forwarder_lines(text);
	EXPECT_FALSE(has(text, "server")) << text;
	EXPECT_TRUE(logged("dhcpfwd_ip"));
	stop_dhcpfwd();
}

// ---- UPnP --------------------------------------------------------------------------------

TEST(Upnp, StartsOnceReloadsTheRunningDaemonAndStopsWhenOff)
{
	lan_wan_store();
	nvram_set("upnp_enable", "1");
	start_upnpd();
	ASSERT_TRUE(until([] { return pidof("upnpd") > 0; }));
	pid_t first = pidof("upnpd");
	start_upnpd();
	EXPECT_TRUE(until([] { return has(traced(), "upnpd got SIGUSR1\n"); })) << traced();
	EXPECT_EQ(pidsof("upnpd"), std::vector<pid_t>{first});
	EXPECT_EQ(traced_of({"upnpd"}), "upnpd -D -W vlan2\nupnpd got SIGUSR1\n");
	nvram_set("upnp_enable", "0");
	start_upnpd();
	EXPECT_EQ(pidof("upnpd"), -1);
	// No WAN: not even a stop.
	nvram_set("upnp_enable", "1");
	nvram_set("wan_proto", "disabled");
	start_upnpd();
	EXPECT_EQ(pidof("upnpd"), -1);
}

// ---- olsrd -------------------------------------------------------------------------------

// Our reading of olsrd's format: directives of one line ("Name value..."), blocks opened by a
// line "{" and closed by "}" (or "Hna4{").
void expect_olsrd_lines(const std::string &text)
{
	int depth = 0;
	for (const std::string &line : words(text, "\n")) {
		if (line == "{" || line == "Hna4{") {
			depth++;
		} else if (line == "}") {
			depth--;
		} else {
			std::vector<std::string> fields = words(line, " \t");
			EXPECT_GE(fields.size(), 1u) << line;
			bool directive =
			    depth > 0 ||
			    (!fields.empty() && isupper(static_cast<unsigned char>(fields[0][0])));
			EXPECT_TRUE(directive) << line;
		}
		EXPECT_GE(depth, 0) << text;
	}
	EXPECT_EQ(depth, 0) << text;
}

TEST(Olsrd, FileFromTheStoreWithItsInterfacesAndTheOwnersBlocks)
{
	lan_wan_store();
	nvram_set("wk_mode", "olsr");
	nvram_set("olsrd_pollsize", "0.1");
	nvram_set("olsrd_redundancy", "2");
	nvram_set("olsrd_coverage", "7");
	nvram_set("olsrd_lqfisheye", "1");
	nvram_set("olsrd_lqaging", "0.1\nDebugLevel 9");
	nvram_set("olsrd_lqlevel", "2");
	nvram_set("olsrd_hysteresis", "0");
	nvram_set("olsrd_interfaces", "br0>2.0>20.0>5.0>300.0>5.0>300.0>5.0>300.0>1.0 "
	                              "eth0\">2.0>20.0>5.0>300.0>5.0>300.0>5.0>300.0>1.0 "
	                              "vlan1>2.0>20.0>5.0>300.0>5.0>300.0>5.0>x>1.0 "
	                              "vlan2>2>20>5>300>5>300>5>300");
	nvram_set("olsrd_hna", "10.1.0.0 255.255.0.0\n10.2.0.0 255.255.0.0");
	unlink("/lab/trace");
	start_olsrd();
	std::string text = read_file("/tmp/olsrd.conf").value_or("");
	expect_olsrd_lines(text);
	for (const char *line :
	     {"Pollrate\t0.1\n", "TcRedundancy\t2\n", "MprCoverage\t7\n", "MainIp 192.168.1.1\n",
	      "SmartGateway no\n", "LinkQualityLevel\t2\n", "UseHysteresis\tno\n",
	      "\tPlParam \"Net\"\t\"192.168.1.0 255.255.255.0\"\n",
	      "\tNet\t192.168.1.0 255.255.255.0\n", "\tPlParam \"ping\"\t\"8.8.8.8\"\n",
	      "Interface \"br0\"\n{\n\tHelloInterval\t2.0\n",
	      "\tLinkQualityMult\tdefault\t1.0\n}\n",
	      "Hna4{\n10.1.0.0 255.255.0.0\n10.2.0.0 255.255.0.0\n}\n"})
		EXPECT_TRUE(has(text, line)) << line << "\n" << text;
	// A value that would add a directive, and entries with a field that is none: left out.
	for (const char *line : {"LinkQualityAging", "DebugLevel 9", "eth0", "vlan1", "vlan2"})
		EXPECT_FALSE(has(text, line)) << line << "\n" << text;
	EXPECT_TRUE(logged("olsrd_lqaging"));
	EXPECT_TRUE(logged("olsrd_interfaces"));
	EXPECT_EQ(traced_of({"insmod", "olsrd"}), "insmod ipip\nolsrd\n");
	EXPECT_GT(pidof("olsrd"), 0);

	// The smart gateway turns IPv6 on.
	nvram_set("olsrd_smartgw", "1");
	nvram_set("ipv6_enable", "0");
	start_olsrd();
	text = read_file("/tmp/olsrd.conf").value_or("");
	expect_olsrd_lines(text);
	EXPECT_TRUE(has(text, "SmartGateway yes\nSmartGatewayAllowNAT yes\n")) << text;
	EXPECT_EQ(nvram_safe_get("ipv6_enable"), "1");
	nvram_set("olsrd_smartgw", "0");

	// The owner's whole file is the file.
	nvram_set("olsrd_conf", "DebugLevel 1\nInterface \"br0\"\n{\n}\n");
	start_olsrd();
	EXPECT_EQ(read_file("/tmp/olsrd.conf").value_or(""),
	          "DebugLevel 1\nInterface \"br0\"\n{\n}\n");
	stop_olsrd();
	EXPECT_EQ(pidof("olsrd"), -1);

	// Other modes: nothing.
	unlink("/tmp/olsrd.conf");
	nvram_set("wk_mode", "router");
	start_olsrd();
	EXPECT_FALSE(f_exists("/tmp/olsrd.conf"));
}

// ---- WAN completion ----------------------------------------------------------------------

TEST(RoutingDaemons, WanCompletionRestartsThemInItsOrder)
{
	lan_wan_store();
	nvram_set("wan_proto", "static");
	nvram_set("wan_ipaddr", "10.64.0.7");
	nvram_set("wan_netmask", "255.255.255.0");
	nvram_set("wan_gateway", "10.64.0.1");
	nvram_set("upnp_enable", "1");
	nvram_set("wk_mode", "ospf");
	nvram_set("dr_setting", "1");
	nvram_set("dhcpfwd_enable", "1");
	nvram_set("dhcpfwd_ip", "10.64.0.1");
	EXPECT_EQ(run({build_path("service"), "wan_boot", "start"}).status, 0);
	EXPECT_EQ(traced_of({"upnpd", "dhcpfwd", "igmprt"}),
	          "upnpd -D -W vlan2\ndhcpfwd -c /tmp/dhcp-fwd/dhcp-fwd.conf\n"
	          "igmprt /tmp/igmpproxy.conf\n");
	EXPECT_TRUE(has(read_file(bird_conf).value_or(""), "interface \"vlan2\" { cost 1;"));
	EXPECT_GT(pidof("bird"), 0);
	EXPECT_EQ(nvram_safe_get("wanup"), "1");

	// A second completion reloads UPnP and starts the others again.
	unlink("/lab/trace");
	EXPECT_EQ(run({build_path("service"), "wan_boot", "start"}).status, 0);
	EXPECT_EQ(traced_of({"upnpd", "dhcpfwd", "igmprt"}),
	          "upnpd -D -W vlan2\ndhcpfwd -c /tmp/dhcp-fwd/dhcp-fwd.conf\n"
	          "igmprt /tmp/igmpproxy.conf\n");
}

} // namespace
