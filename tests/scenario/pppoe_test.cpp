// PPPoE and the PPP event scripts: the options file (golden text, parsed by Debian's pppd),
// credentials that would add options, the link end to end against the lab ISP's access
// concentrator (real discovery, ip-up, the WAN completion, ip-down), demand dialling, dual
// access, the VDSL VLANs, the multi-unit client, and ipup/ipdown over crafted environments.
#include "scenario.h"

#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "wan/wan.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
using keys = store_keys;

void configure(const keys &extra)
{
	const keys base = {{"wan_ifname", "vlan2"},
	                   {"lan_ifname", "br0"},
	                   {"lan_ipaddr", "192.168.1.1"},
	                   {"lan_netmask", "255.255.255.0"},
	                   {"ppp_username", "lab"},
	                   {"ppp_passwd", "lab-secret"},
	                   {"pppoe_service", "isp-internet"},
	                   {"mtu_enable", "1"},
	                   {"wan_mtu", "1492"}};
	seed_store(base, extra);
}

std::string file(const char *path) { return read_file(path).value_or(""); }

std::string readlink_target(const char *path)
{
	char target[256];
	ssize_t n = readlink(path, target, sizeof(target));
	return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}
std::string out(const std::string &line) { return run({"/bin/sh", "-c", line}).out; }

std::string golden_path(const std::string &name)
{
	std::string here = __FILE__;
	return here.substr(0, here.rfind('/')) + "/../golden/pppoe/" + name + ".options";
}

const struct options_case {
	const char *name;
	bool dual;
	keys extra;
} options_cases[] = {
    {"single", false, {}},
    {"single_bare", false, {{"pppoe_service", ""}, {"mtu_enable", "0"}, {"wan_mtu", ""}}},
    {"single_tuned",
     false,
     {{"pppoe_host_uniq", "0a1b2c"},
      {"ppp_compression", "1"},
      {"ppp_mppe", "mppe required,no40,no56,stateless"},
      {"ppp_mlppp", "1"},
      {"ppp_asyncmap", "1"},
      {"ppp_debug", "1"},
      {"mtu_enable", "0"},
      {"pppoe_ppp_mtu", "1452"},
      {"pppoe_ppp_mru", "-1"}}},
    {"single_demand", false, {{"ppp_demand", "1"}, {"ppp_idletime", "5"}}},
    {"single_ipv6", false, {{"ipv6_enable", "1"}}},
    {"single_demand_ipv6",
     false,
     {{"ppp_demand", "1"}, {"ppp_idletime", "1"}, {"ipv6_enable", "1"}}},
    {"dual", true, {{"ppp_demand", "1"}, {"ppp_idletime", "5"}}},
    {"dual_ipv6", true, {{"ipv6_enable", "1"}, {"mtu_enable", "0"}, {"pppoe_ppp_mru", "1480"}}},
};

TEST(PppoeOptions, FilesAreGoldenAndDebiansPppdTakesThem)
{
	for (const auto &c : options_cases) {
		configure(c.extra);
		auto text = pppoe_options(c.dual, "vlan2");
		ASSERT_TRUE(text) << c.name;
		std::string want = file(golden_path(c.name).c_str());
		EXPECT_TRUE(*text == want)
		    << c.name << ": differs from " << golden_path(c.name) << "\n"
		    << *text;
		if (*text != want) { // for review: LAB_STATE=DIR keeps /lab
			mkdir("/lab/golden", 0755);
			write_file(("/lab/golden/" + std::string(c.name) + ".options").c_str(),
			           *text);
		}
		auto check = pppd_dryrun(*text);
		EXPECT_EQ(check.status, 0) << c.name << "\n" << check.out << check.err;
		EXPECT_NE(check.out.find("vlan2"), std::string::npos) << c.name;
	}
}

// A value that would end its quoted word stays inside it: pppd reads back exactly the value,
// and the file has no option it did not have. A line break refuses the whole file.
TEST(PppoeOptions, CredentialsNeverAddOptions)
{
	configure({});
	int clean_options = 0;
	auto clean = pppd_dryrun(*pppoe_options(false, "vlan2"));
	for (const auto &line : words(clean.out, "\n"))
		clean_options += line.find("# (") != std::string::npos;
	const char *hostile[] = {
	    "it's", "back\\slash", "two words", "q'\" plugin /tmp/x.so", "end\\", "'"};
	for (const char *value : hostile) {
		for (const char *key : {"ppp_username", "ppp_passwd"}) {
			configure({{key, value}});
			auto text = pppoe_options(false, "vlan2");
			ASSERT_TRUE(text) << key << " " << value;
			auto check = pppd_dryrun(*text);
			ASSERT_EQ(check.status, 0) << value << check.err;
			int options = 0;
			for (const auto &line : words(check.out, "\n"))
				options += line.find("# (") != std::string::npos;
			EXPECT_EQ(options, clean_options) << key << " " << value << "\n"
			                                  << check.out;
			EXPECT_EQ(check.out.find("\nplugin /tmp/x.so"), std::string::npos)
			    << check.out;
			if (std::string(key) == "ppp_username") {
				// pppd shows the value it read with backslash and double quote
				// escaped.
				std::string shown;
				for (char c : std::string(value))
					shown += c == '\\' || c == '"' ? std::string("\\") + c
					                               : std::string(1, c);
				EXPECT_NE(check.out.find("\nuser " + shown + "\t"),
				          std::string::npos)
				    << check.out;
			}
		}
	}
	for (const char *value : {"a\nplugin /tmp/x.so", "a\rb", "x'\nnoauth"}) {
		for (const char *key : {"ppp_username", "ppp_passwd"}) {
			configure({{key, value}});
			EXPECT_FALSE(pppoe_options(false, "vlan2")) << key;
			EXPECT_TRUE(logged(key)) << key;
		}
	}
	// A service name is one word, a host-unique tag hexadecimal: others are left out (logged).
	for (const auto &[key, value] : keys{{"pppoe_service", "isp plugin"},
	                                     {"pppoe_service", "a#b"},
	                                     {"pppoe_host_uniq", "xyz1"},
	                                     {"pppoe_host_uniq", "abc"}}) {
		configure({{key, value}});
		auto text = pppoe_options(false, "vlan2");
		ASSERT_TRUE(text);
		EXPECT_EQ(words(*text, "\n")[1].find(value), std::string::npos) << value;
		EXPECT_TRUE(logged(key)) << key;
	}
}

// The Done-when case: a password with a quote and a line break starts nothing.
TEST(Pppoe, PasswordWithQuoteAndLineBreakStartsNoPppd)
{
	configure({{"wan_proto", "pppoe"},
	           {"ppp_passwd", "x'\nplugin /tmp/evil.so"},
	           {"debug_mask", "2"}});
	run({"service", "wan_boot", "start"});
	EXPECT_FALSE(f_exists("/tmp/ppp/options.pppoe"));
	EXPECT_EQ(traced().find("pppd"), std::string::npos) << traced();
	EXPECT_TRUE(logged("ppp_passwd"));
	EXPECT_EQ(file("/tmp/messages").find("evil"), std::string::npos);
}

bool wan_is_up() { return stored("wanup") == "1"; }

TEST(Pppoe, LinkThroughTheIspsAccessConcentratorAndBack)
{
	configure({{"wan_proto", "pppoe"},
	           {"ppp_traffic", "1"},
	           {"ppp_byte_in", "4294967290"},
	           {"debug_mask", "2"}});
	sh("mkdir -p /tmp/ppp && chmod 777 /tmp/ppp && ln -s /etc/passwd /tmp/ppp/link");
	ASSERT_EQ(run({"service", "wan_boot", "start"}).status, 0);
	ASSERT_TRUE(eventually(wan_is_up)) << file("/lab/pppd.log") << file("/tmp/messages");
	// /tmp/ppp is root's own, the options file too; the planted link was replaced.
	struct stat st;
	ASSERT_EQ(stat("/tmp/ppp", &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0700u);
	ASSERT_EQ(stat("/tmp/ppp/options.pppoe", &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(file("/tmp/ppp/link"), "ppp0");
	EXPECT_NE(file("/etc/passwd").find("root"), std::string::npos);
	// Discovery found the ISP's concentrator; ip-up completed the WAN over ppp0.
	EXPECT_EQ(stored("ppp_get_ac"), "lab-isp");
	EXPECT_EQ(stored("ppp_get_srv"), "isp-internet");
	EXPECT_EQ(stored("pppoe_ifname"), "ppp0");
	EXPECT_EQ(stored("wan_ipaddr"), "203.0.113.2");
	EXPECT_EQ(stored("wan_gateway"), "203.0.113.1");
	EXPECT_EQ(stored("wan_get_dns"), "198.51.100.1 198.51.100.2");
	EXPECT_EQ(out("ip route show default"), "default via 203.0.113.1 dev ppp0 \n");
	EXPECT_NE(file("/tmp/resolv.dnsmasq").find("198.51.100.1"), std::string::npos);
	EXPECT_EQ(sh("ping -c 1 -W 2 198.51.100.1 >/dev/null"), 0);
	EXPECT_EQ(file("/tmp/messages").find("lab-secret"), std::string::npos);

	ASSERT_EQ(run({"service", "wan", "stop"}).status, 0);
	EXPECT_TRUE(eventually([] { return sh("ip link show ppp0 2>/dev/null") != 0; }));
	EXPECT_TRUE(eventually([] { return stored("pppoe_ifname").empty(); }));
	EXPECT_FALSE(f_exists("/tmp/ppp/link"));
	EXPECT_EQ(stored("wanup"), "0");
	// ip-down added the link's bytes to the counter past 2^32.
	EXPECT_GT(std::stoll(stored("ppp_byte_in")), 4294967290LL);
	EXPECT_FALSE(stored("ppp_byte_stamp").empty());
	EXPECT_EQ(file("/tmp/messages").find("lab-secret"), std::string::npos);
}

TEST(Pppoe, DemandLinkIsUpAtOnceWithThePlaceholderAddresses)
{
	configure({{"wan_proto", "pppoe"}, {"ppp_demand", "1"}, {"ppp_idletime", "5"}});
	ASSERT_EQ(run({"service", "wan_boot", "start"}).status, 0);
	EXPECT_EQ(stored("wan_ipaddr"), "10.112.112.112");
	EXPECT_EQ(stored("wan_netmask"), "255.255.255.255");
	EXPECT_EQ(stored("wan_gateway"), "10.112.112.113");
	EXPECT_EQ(stored("wanup"), "1");
	EXPECT_NE(file("/tmp/ppp/options.pppoe").find("idle 300\n"), std::string::npos);
	run({"service", "wan", "stop"});
}

// Dual access: the physical WAN takes its DHCP lease, the lease handler connects PPPoE, and
// ip-up completes the WAN over ppp0 (not over an interface not yet known).
TEST(Pppoe, DualAccessCompletesFromIpup)
{
	configure({{"wan_proto", "pppoe_dual"}, {"pptp_use_dhcp", "1"}});
	ASSERT_EQ(run({"service", "wan_boot", "start"}).status, 0);
	ASSERT_TRUE(eventually(wan_is_up)) << file("/lab/pppd.log") << file("/tmp/messages");
	EXPECT_EQ(stored("pppoe_ifname"), "ppp0");
	EXPECT_EQ(out("ip route show default"), "default via 203.0.113.1 dev ppp0 \n");
	EXPECT_NE(out("ip -4 -o addr show dev vlan2").find("198.51.100."), std::string::npos);
	EXPECT_NE(file("/tmp/ppp/options.pppoe").find("nic-vlan2\n"), std::string::npos);
	run({"service", "wan", "stop"});
}

// A radio in station mode carries the WAN: dual access takes its address and dials on it.
TEST(Pppoe, DualAccessOverAStationDialsOnTheStation)
{
	ASSERT_EQ(write_file("/tmp/radios", "[wlan0]\nfamily=legacy\n"), 0);
	setenv("WIFI_RADIOS_FILE", "/tmp/radios", 1);
	ASSERT_EQ(sh("ip link add wlan0 type veth peer name wlan0p"), 0);
	configure({{"wan_proto", "pppoe_dual"},
	           {"pptp_use_dhcp", "0"},
	           {"wlan0_mode", "sta"},
	           {"wan_ipaddr_static", "192.0.2.20"},
	           {"wan_netmask_static", "255.255.255.0"}});
	run({"service", "wan_boot", "start"});
	EXPECT_NE(file("/tmp/ppp/options.pppoe").find("nic-wlan0\n"), std::string::npos)
	    << file("/tmp/ppp/options.pppoe");
	EXPECT_NE(out("ip -4 -o addr show dev wlan0").find("192.0.2.20/24"), std::string::npos);
	run({"service", "wan", "stop"});
	unsetenv("WIFI_RADIOS_FILE");
	sh("ip link del wlan0");
}

// VDSL: the VLAN subinterfaces are made on the base (eth2 for a switch VLAN) and used; the stop
// removes them by name and leaves the base alone.
TEST(Pppoe, VdslVlansAreMadeAndRemovedByName)
{
	configure(
	    {{"wan_proto", "pppoe"}, {"wan_vdsl", "1"}, {"dtag_vlan8", "1"}, {"dtag_bng", "0"}});
	ASSERT_EQ(run({"service", "wan_boot", "start"}).status, 0);
	std::string trace = traced();
	EXPECT_NE(trace.find("vconfig set_name_type DEV_PLUS_VID\nvconfig add eth2 8\n"),
	          std::string::npos)
	    << trace;
	EXPECT_NE(trace.find("vconfig add eth2 7\n"), std::string::npos) << trace;
	EXPECT_EQ(stored("tvnicfrom"), "eth2.0008");
	EXPECT_EQ(readlink_target("/tmp/dhcpc_tv"), "/sbin/rc");
	EXPECT_NE(file("/tmp/ppp/options.pppoe").find("nic-eth2.0007\n"), std::string::npos);
	// The lab's kernel has no VLANs: the subinterfaces stand in as veths.
	sh("ip link add eth2 type veth peer name eth2p && ip link set eth2 up && "
	   "ip link add eth2.0007 type veth peer name v7p && ip link add eth2.0008 type veth peer "
	   "name v8p");
	nvram_set("wan_iface", "eth2");
	sh(": > /lab/trace");
	run({"service", "pppoe", "stop"});
	trace = traced();
	EXPECT_NE(trace.find("vconfig rem eth2.0007\n"), std::string::npos) << trace;
	EXPECT_NE(trace.find("vconfig rem eth2.0008\n"), std::string::npos) << trace;
	EXPECT_EQ(trace.find("vconfig rem eth2\n"), std::string::npos) << trace;
	EXPECT_NE(out("ip -br link show eth2"), "");
	EXPECT_NE(out("ip -br link show eth2").find("UP"), std::string::npos);
	// Without VDSL the plain interface carries PPPoE and the subinterfaces go.
	configure({{"wan_proto", "pppoe"}, {"wan_vdsl", "0"}});
	run({"service", "wan_boot", "start"});
	trace = traced();
	EXPECT_NE(trace.find("vconfig rem eth2.0007\n"), std::string::npos) << trace;
	EXPECT_NE(file("/tmp/ppp/options.pppoe").find("nic-vlan2\n"), std::string::npos);
	run({"service", "wan", "stop"});
}
} // namespace
