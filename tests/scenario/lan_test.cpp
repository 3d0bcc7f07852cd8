// The LAN against the real kernel: br0 and its ports, the LAN address and MAC, the LAN client's
// reach, default routes, the hosts file, further bridges and ports, queue steering, static
// routes and policy rules; the VLAN and switch commands, which this kernel cannot carry out,
// as the stubs and the command runner's debug log recorded them.
#include "scenario.h"

#include "lan/lan.h"
#include "platform/store.h"
#include "platform/sys.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{
result service(const std::string &name, const std::string &action = "start",
               const std::vector<std::string> &env = {})
{
	std::vector<std::string> argv = {"env"};
	argv.insert(argv.end(), env.begin(), env.end());
	argv.insert(argv.end(), {build_path("service"), name, action});
	return run(argv);
}

std::string out(const std::string &line) { return run({"/bin/sh", "-c", line}).out; }

std::string lower(std::string text)
{
	std::transform(text.begin(), text.end(), text.begin(), ::tolower);
	return text;
}

std::string ports_of(const std::string &bridge)
{
	return out("ls /sys/class/net/" + bridge + "/brif 2>/dev/null | sort | tr '\\n' ' '");
}

std::string sys(const std::string &path)
{
	std::string value = read_file(("/sys/class/net/" + path).c_str()).value_or("?");
	while (!value.empty() && value.back() == '\n') value.pop_back();
	return value;
}

// The system log takes lines once syslogd has made its socket; it may still be starting.
void log_ready()
{
	for (int i = 0; i < 200 && !f_exists("/dev/log"); i++) usleep(10000);
}

// The LAN settings of the factory defaults that these tests rely on.
void lan_defaults()
{
	log_ready();
	nvram_set("lan_ipaddr", "192.168.1.1");
	nvram_set("lan_netmask", "255.255.255.0");
	nvram_set("wan_proto", "dhcp");
	nvram_set("lan_gateway", "0.0.0.0");
}

void make_veth(const std::string &name)
{
	ASSERT_EQ(sh("ip link show " + name + " >/dev/null 2>&1 || ip link add " + name +
	             " type veth peer name " + name + "p"),
	          0);
}

bool client_reaches(const std::string &address)
{
	return on_peer("lan", {"busybox", "ping", "-c", "1", "-W", "2", address}).status == 0;
}

// Every expected line appears in text, in this order.
::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &lines)
{
	size_t at = 0;
	for (const auto &line : lines) {
		size_t found = text.find(line, at);
		if (found == std::string::npos)
			return ::testing::AssertionFailure()
			       << "missing, or out of order: " << line << "\nin:\n"
			       << text;
		at = found + line.size();
	}
	return ::testing::AssertionSuccess();
}

TEST(LanBringUp, BrZeroCarriesTheLanAndARestartLeavesTheSameState)
{
	lan_defaults();
	on_peer("lan", {"ip", "addr", "add", "192.168.1.50/24", "dev", "eth0"});
	for (const char *action : {"start", "restart"}) {
		SCOPED_TRACE(action);
		ASSERT_EQ(service("lan", action).status, 0);
		EXPECT_EQ(ports_of("br0"), "vlan1 ");
		EXPECT_NE(out("ip -4 -o addr show dev br0"), "");
		EXPECT_NE(
		    out("ip -4 -o addr show dev br0").find("inet 192.168.1.1/24 brd 192.168.1.255"),
		    std::string::npos);
		EXPECT_EQ(lower(nvram_safe_get("lan_hwaddr")), sys("br0/address"));
		EXPECT_NE(out("ip -o addr show dev lo").find("127.0.0.1/8"), std::string::npos);
		EXPECT_TRUE(client_reaches("192.168.1.1"));
	}
	EXPECT_EQ(stored("lan_ifname"), "br0");
	EXPECT_EQ(stored("lan_ifnames"), "vlan1 vlan2 ra0 ba0");
	EXPECT_EQ(stored("wan_ifname"), "vlan2");
	EXPECT_EQ(stored("wan_ifnames"), "vlan2");

	// The LAN MAC of the store is the one br0 gets.
	nvram_set("lan_hwaddr", "02:11:22:33:44:55");
	service("lan");
	EXPECT_EQ(sys("br0/address"), "02:11:22:33:44:55");

	service("lan", "stop");
	EXPECT_FALSE(f_exists("/sys/class/net/br0"));
	EXPECT_EQ(sys("vlan1/operstate"), "down");
}

// The flags of an interface as ip shows them ("BROADCAST,MULTICAST,UP,LOWER_UP").
std::string flags_of(const std::string &ifname)
{
	return out("ip -o link show dev " + ifname + " | sed 's/^[^<]*<\\([^>]*\\)>.*/\\1/'");
}

TEST(LanBringUp, ARestartLeavesTheInterfacesAsTheStartDid)
{
	lan_defaults();
	ASSERT_EQ(service("lan").status, 0);
	std::string port = flags_of("vlan1"), bridge = flags_of("br0");
	EXPECT_NE(port.find("MULTICAST"), std::string::npos) << port;
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(service("lan", "restart").status, 0);
		EXPECT_EQ(flags_of("vlan1"), port);
		EXPECT_EQ(flags_of("br0"), bridge);
	}
	// A port the stop took down keeps its other flags.
	service("lan", "stop");
	EXPECT_NE(flags_of("vlan1").find("MULTICAST"), std::string::npos) << flags_of("vlan1");
}

// How many lines of the system log so far hold text.
size_t times_logged(const std::string &text)
{
	std::string log = read_file("/tmp/messages").value_or("");
	size_t count = 0;
	for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
		count++;
	return count;
}

// times_logged once the log holds at least n such lines (syslog writes them a little later;
// an earlier start's line is no answer), or after five seconds.
size_t times_logged_at_least(const std::string &text, size_t n)
{
	size_t count = times_logged(text);
	for (int i = 0; i < 500 && count < n; i++) {
		usleep(10000);
		count = times_logged(text);
	}
	return count;
}

TEST(LanAddress, ABadValueIsRefusedAndEveryUserKeepsTheLanAddress)
{
	run({build_path("service"), "defaults", "start"});
	lan_defaults();
	nvram_set("router_name", "r1");
	nvram_set("dhcp_start", "10.9.8.100");
	nvram_set("dns_redirect", "1");
	nvram_set("lan_ipaddr", "10.9.8.7");
	nvram_set("lan_netmask", "255.255.0.0");
	ASSERT_EQ(service("lan").status, 0);
	struct {
		const char *addr, *mask, *key;
	} cases[] = {
	    {"10.9.8.300", "255.255.0.0", "lan_ipaddr"},
	    {"0.0.0.0", "255.255.0.0", "lan_ipaddr"},
	    {"", "255.255.0.0", "lan_ipaddr"},
	    {"10.9.0.0", "255.255.0.0", "lan_ipaddr"},
	    {"10.9.8.7", "255.0.255.0", "lan_netmask"},
	    {"10.9.8.7", "0.0.0.0", "lan_netmask"},
	    {"10.9.8.7", "", "lan_netmask"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.addr) + "/" + c.mask);
		nvram_set("lan_ipaddr", c.addr);
		nvram_set("lan_netmask", c.mask);
		std::string refusal = std::string("the value of ") + c.key + " is not valid";
		log_ready();
		size_t before = times_logged(refusal);
		ASSERT_EQ(service("lan", "restart").status, 0);
		std::string shown = out("ip -4 -o addr show dev br0");
		EXPECT_NE(shown.find("inet 10.9.8.7/16 "), std::string::npos) << shown;
		EXPECT_EQ(shown.find("0.0.0.0"), std::string::npos) << shown;
		EXPECT_EQ(read_file("/tmp/hosts").value_or(""),
		          "127.0.0.1\tlocalhost\n10.9.8.7\tr1\n");
		EXPECT_EQ(times_logged_at_least(refusal, before + 1), before + 1)
		    << "once per start";
	}
	// The DNS server and the firewall ask the same reader.
	ASSERT_EQ(service("dnsmasq").status, 0);
	std::string conf = read_file("/tmp/dnsmasq.conf").value_or("");
	EXPECT_NE(conf.find("dhcp-option=br0,3,10.9.8.7\n"), std::string::npos) << conf;
	EXPECT_NE(conf.find(",255.255.0.0,"), std::string::npos) << conf;
	ASSERT_EQ(service("firewall").status, 0);
	std::string rules = read_file("/tmp/.ipt").value_or("");
	EXPECT_NE(rules.find("10.9.8.7"), std::string::npos) << rules;
	EXPECT_EQ(rules.find("0.0.0.0"), std::string::npos) << rules;

	// Only a bridge that carries nothing takes the factory address.
	nvram_set("lan_ipaddr", "10.9.8.");
	service("lan", "stop");
	unlink("/var/run/lan.address");
	ASSERT_EQ(service("lan").status, 0);
	EXPECT_NE(out("ip -4 -o addr show dev br0").find("inet 192.168.1.1/24 "), std::string::npos)
	    << out("ip -4 -o addr show dev br0");
}

TEST(LanBringUp, MembersFollowTheBoardAndTheWanChoice)
{
	lan_defaults();
	for (const char *name : {"eth2", "ra0", "ba0"}) make_veth(name);
	struct {
		const char *brand, *wan_proto, *wan_ifname2;
		const char *wan, *members, *ports;
	} cases[] = {
	    {"0", "dhcp", "", "vlan2", "vlan1 vlan2 ra0 ba0", "ba0 ra0 vlan1 "},
	    {"0", "disabled", "", "", "vlan1 vlan2 ra0 ba0", "ba0 ra0 vlan1 vlan2 "},
	    {"0", "dhcp", "vlan1", "vlan1", "vlan1 vlan2 ra0 ba0", "ba0 ra0 vlan2 "},
	    {"0", "dhcp", "bad/name", "vlan2", "vlan1 vlan2 ra0 ba0", "ba0 ra0 vlan1 "},
	    {"26907", "dhcp", "", "eth2", "eth2 ra0 ba0", "ba0 ra0 "},
	    // The WAN is a VLAN on eth2: eth2 itself is a LAN port.
	    {"26907", "dhcp", "eth2.5", "eth2.5", "eth2 ra0 ba0", "ba0 eth2 ra0 "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.brand) + " " + c.wan_proto + " " + c.wan_ifname2);
		nvram_set("wan_proto", c.wan_proto);
		nvram_set("wan_ifname2", c.wan_ifname2);
		service("lan", "start", {std::string("ROUTER_BRAND=") + c.brand});
		EXPECT_EQ(stored("wan_ifname"), c.wan);
		EXPECT_EQ(stored("wan_ifnames"), c.wan);
		EXPECT_EQ(stored("lan_ifnames"), c.members);
		EXPECT_EQ(ports_of("br0"), c.ports);
	}
	EXPECT_TRUE(logged("the value of wan_ifname2 is not valid"));
}

TEST(LanBringUp, AnUnbridgedPortGetsItsOwnAddress)
{
	lan_defaults();
	make_veth("ra0");
	nvram_set("ra0_bridged", "0");
	nvram_set("ra0_ipaddr", "192.168.5.1");
	nvram_set("ra0_netmask", "255.255.255.0");
	nvram_set("ra0_hwaddr", "02:00:00:00:05:01");
	service("lan");
	EXPECT_EQ(ports_of("br0"), "vlan1 ");
	EXPECT_NE(out("ip -4 -o addr show dev ra0").find("inet 192.168.5.1/24"), std::string::npos);
	EXPECT_EQ(sys("ra0/address"), "02:00:00:00:05:01");
}

TEST(LanBringUp, DefaultRoutesOfTheLanSide)
{
	lan_defaults();
	// A default route of the WAN side that the LAN's settings must leave alone.
	ASSERT_EQ(sh("ip link set vlan2 up && ip addr add 198.51.100.7/24 dev vlan2"), 0);
	struct {
		const char *lan_gateway, *lan_dhcpgw, *wan_gateway;
		const char *routes; // ip route show default
	} cases[] = {
	    {"", "", "", "default via 198.51.100.1 dev vlan2 \n"},
	    {"0.0.0.0", "0.0.0.0", "0.0.0.0", "default via 198.51.100.1 dev vlan2 \n"},
	    {"192.168.1.254", "", "", "default via 192.168.1.254 dev br0 \n"},
	    {"192.168.1.254", "192.168.1.253", "", "default via 192.168.1.253 dev br0 \n"},
	    {"", "", "198.51.100.1", "default via 198.51.100.1 dev vlan2 \n"},
	    {"1.2.3.4 dev lo", "", "", "default via 198.51.100.1 dev vlan2 \n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.lan_gateway) + "/" + c.lan_dhcpgw + "/" + c.wan_gateway);
		sh("ip route flush exact 0.0.0.0/0; ip route add default via 198.51.100.1 dev "
		   "vlan2");
		nvram_set("lan_gateway", c.lan_gateway);
		nvram_set("lan_dhcpgw", c.lan_dhcpgw);
		nvram_set("wan_gateway", c.wan_gateway);
		service("lan");
		// br0's carrier may lag behind its new port on a loaded machine ("linkdown").
		EXPECT_EQ(out("ip route show default | sed 's/ linkdown//'"), c.routes);
	}
	EXPECT_TRUE(logged("the value of lan_gateway is not valid"));
}

TEST(LanBringUp, HostsFileNamesTheRouter)
{
	lan_defaults();
	struct {
		const char *router_name, *wan_hostname, *lan_domain;
		const char *hosts;
	} cases[] = {
	    {"r1", "", "home", "127.0.0.1\tlocalhost\n192.168.1.1\tr1\n192.168.1.1\tr1.home\n"},
	    {"r1", "gate", "", "127.0.0.1\tlocalhost\n192.168.1.1\tgate\n"},
	    {"", "", "home", "127.0.0.1\tlocalhost\n"},
	    // dnsmasq reads the file: a name that is none stays out of it.
	    {"r1\n10.0.0.1\tevil", "", "", "127.0.0.1\tlocalhost\n"},
	    {"r1", "", "home\tx", "127.0.0.1\tlocalhost\n192.168.1.1\tr1\n"},
	};
	for (const auto &c : cases) {
		nvram_set("router_name", c.router_name);
		nvram_set("wan_hostname", c.wan_hostname);
		nvram_set("lan_domain", c.lan_domain);
		service("lan");
		EXPECT_EQ(read_file("/tmp/hosts").value_or("(none)"), c.hosts) << c.router_name;
	}
	EXPECT_TRUE(logged("the value of router_name is not valid"));
	EXPECT_TRUE(logged("the value of lan_domain is not valid"));
}

TEST(LanBridges, BridgesPortsAndTheirSettings)
{
	lan_defaults();
	for (const char *name : {"ra0", "ba0"}) make_veth(name);
	nvram_set("lan_hwaddr", "02:11:22:33:44:55");
	nvram_set("br1_hwaddr", "02:aa:bb:cc:dd:01");
	nvram_set("bridges", "br0>On>>>4>10 br1>On>32768>1500 br2>Off");
	nvram_set("bridgesif", "br1>ra0>10>1>1>50 EOP1>ba0>10");
	// In the order of the boot.
	service("bridging");
	service("lan");
	service("bridgesif");

	struct {
		const char *file, *value;
	} settings[] = {
	    {"br0/bridge/stp_state", "1"},
	    {"br0/bridge/max_age", "1000"}, // centiseconds
	    {"br0/bridge/forward_delay", "400"},
	    {"br1/bridge/stp_state", "1"},
	    {"br1/bridge/priority", "32768"},
	    {"br1/bridge/forward_delay", "1500"},
	    {"br1/bridge/max_age", "2000"},
	    {"br1/address", "02:aa:bb:cc:dd:01"},
	    {"br2/bridge/stp_state", "0"},
	    {"br2/bridge/priority", "32768"}, // the kernel's own
	    {"br2/address", "02:11:22:33:44:55"},
	    {"br1/brif/ra0/priority", "10"},
	    {"br1/brif/ra0/hairpin_mode", "1"},
	    {"br1/brif/ra0/path_cost", "50"},
	};
	for (const auto &s : settings) EXPECT_EQ(sys(s.file), s.value) << s.file;
	EXPECT_EQ(stored("br1_mtu"), "1500");
	EXPECT_EQ(ports_of("br1"), "ra0 ");
	EXPECT_FALSE(f_exists("/sys/class/net/EOP1")) << "an EOP entry makes no bridge port";

	EXPECT_EQ(service("getbridge", "main").status, 255);
	EXPECT_EQ(run({build_path("service"), "getbridge", "main", "ra0"}).out, "br1\n");
	EXPECT_EQ(run({build_path("service"), "getbridge", "main", "vlan1"}).out, "br0\n");
	nvram_set("bridgesif", "br1>ra0>20");
	EXPECT_EQ(run({build_path("service"), "setportprio", "main", "br1", "ra0"}).status, 0);
	EXPECT_EQ(sys("br1/brif/ra0/priority"), "20");

	service("bridgesif", "stop");
	EXPECT_EQ(ports_of("br1"), "");
	service("bridging", "stop");
	EXPECT_FALSE(f_exists("/sys/class/net/br1"));
	EXPECT_FALSE(f_exists("/sys/class/net/br2"));
}

TEST(LanBridges, HotplugSteersQueuesAndBridgesStations)
{
	lan_defaults();
	// This kernel refuses queue steering inside the sandbox; the files the handler writes are
	// stand-ins on a tmpfs over the interface's queues.
	ASSERT_EQ(
	    sh("q=$(readlink -f /sys/class/net/vlan1)/queues && mount -t tmpfs none $q && "
	       "for i in 0 1 2; do mkdir $q/rx-$i $q/tx-$i && "
	       ": > $q/rx-$i/rps_cpus && : > $q/rx-$i/rps_flow_cnt && : > $q/tx-$i/xps_cpus; done"),
	    0);
	service("hotplug_net", "start", {"INTERFACE=vlan1", "ACTION=add"});
	long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	for (int i = 0; i < 3; i++) {
		// Queue i steers to CPU i, when there is one; a single CPU is left alone.
		char mask[8] = "";
		if (cpus > 1) snprintf(mask, sizeof(mask), "%x", i < cpus ? 1 << i : 0);
		std::string q = "vlan1/queues/", n = std::to_string(i);
		EXPECT_EQ(sys(q + "rx-" + n + "/rps_cpus"), mask) << i;
		EXPECT_EQ(sys(q + "tx-" + n + "/xps_cpus"), mask) << i;
		EXPECT_EQ(sys(q + "rx-" + n + "/rps_flow_cnt"), cpus > 1 ? "256" : "") << i;
	}
	service("hotplug_net", "start", {"INTERFACE=../../../tmp/x", "ACTION=add"});
	EXPECT_TRUE(logged("an interface name that is not valid was ignored"));

	ASSERT_EQ(
	    sh("ip link add br0 type bridge && ip link add wlan0.sta1 type veth peer name ws1"), 0);
	service("hotplug_net", "start", {"INTERFACE=wlan0.sta1", "ACTION=add"});
	EXPECT_EQ(std::stoi(sys("wlan0.sta1/flags"), nullptr, 16) & 1, 1) << "brought up";
	EXPECT_EQ(ports_of("br0"), "") << "wlan0_bridged unset: not bridged";

	nvram_set("lan_ifname", "br0");
	nvram_set("wlan0_bridged", "1");
	nvram_set("bridgesif", "br0>wlan0>7>1");
	service("hotplug_net", "start", {"INTERFACE=wlan0.sta1", "ACTION=add"});
	EXPECT_EQ(ports_of("br0"), "wlan0.sta1 ");
	EXPECT_EQ(sys("br0/brif/wlan0.sta1/priority"), "7");
	EXPECT_EQ(sys("br0/brif/wlan0.sta1/hairpin_mode"), "1");
	service("hotplug_net", "start", {"INTERFACE=wlan0.sta1", "ACTION=remove"});
	EXPECT_EQ(ports_of("br0"), "");
}

TEST(LanVlans, TaggingAndSwitchCommandsAsRecorded)
{
	log_ready();
	nvram_set("debug_mask", "2");
	nvram_set("wan_ifname", "vlan2");
	struct {
		const char *service;
		std::vector<std::pair<const char *, const char *>> keys;
		const char *trace;             // the stubs' record, whole
		std::vector<std::string> runs; // the runner's debug log, in order
	} cases[] = {
	    {"vlantagging",
	     {{"vlan_tags", "eth2>10>3 eth2>20>0>1 eth2>30>1>0"},
	      {"eth2.30_bridged", "0"},
	      {"eth2.30_ipaddr", "10.30.0.1"},
	      {"eth2.30_netmask", "255.255.255.0"}},
	     "vconfig set_name_type DEV_PLUS_VID_NO_PAD\n"
	     "vconfig add eth2 10\n"
	     "vconfig set_egress_map eth2.10 0 3\nvconfig set_egress_map eth2.10 1 3\n"
	     "vconfig set_egress_map eth2.10 2 3\nvconfig set_egress_map eth2.10 3 3\n"
	     "vconfig set_egress_map eth2.10 4 3\nvconfig set_egress_map eth2.10 5 3\n"
	     "vconfig set_egress_map eth2.10 6 3\nvconfig set_egress_map eth2.10 7 3\n"
	     "vconfig set_name_type DEV_PLUS_VID_NO_PAD\n"
	     "vconfig add eth2 30\n"
	     "vconfig set_egress_map eth2.30 0 1\nvconfig set_egress_map eth2.30 1 1\n"
	     "vconfig set_egress_map eth2.30 2 1\nvconfig set_egress_map eth2.30 3 1\n"
	     "vconfig set_egress_map eth2.30 4 1\nvconfig set_egress_map eth2.30 5 1\n"
	     "vconfig set_egress_map eth2.30 6 1\nvconfig set_egress_map eth2.30 7 1\n",
	     {"run ip link add link eth2 name eth2.20 type vlan proto 802.1ad id 20 egress-qos-map "
	      "0:0 1:0 2:0 3:0 4:0 5:0 6:0 7:0: status",
	      "run ifconfig eth2.20 0.0.0.0 up: status", "run ifconfig eth2.10 0.0.0.0 up: status",
	      "run ifconfig eth2.30 10.30.0.1 netmask 255.255.255.0 up: status"}},
	    // The worked example: WAN port 4, LAN ports 3 2 1 0, CPU port 6 tagged in VLANs 1
	    // and 2; VLAN index 0 has no member.
	    {"setup_vlans",
	     {{"sw_cpuport", "6"},
	      {"sw_wan", "4"},
	      {"sw_lan1", "3"},
	      {"sw_lan2", "2"},
	      {"sw_lan3", "1"},
	      {"sw_lan4", "0"},
	      {"vlans", "1"},
	      {"portvlan_count", "3"},
	      {"port0vlans", "2"},
	      {"port1vlans", "1"},
	      {"port2vlans", "1"},
	      {"port3vlans", "1"},
	      {"port4vlans", "1"},
	      {"port5vlans", "1 2 16000"}},
	     "swconfig dev switch0 set leds 1\n"
	     "swconfig dev switch0 set reset 1\n"
	     "swconfig dev switch0 set igmp_v3 1\n"
	     "swconfig dev switch0 port 4 set link 'autoneg on'\n"
	     "swconfig dev switch0 port 4 set disable 0\n"
	     "swconfig dev switch0 port 3 set link 'autoneg on'\n"
	     "swconfig dev switch0 port 3 set disable 0\n"
	     "swconfig dev switch0 port 2 set link 'autoneg on'\n"
	     "swconfig dev switch0 port 2 set disable 0\n"
	     "swconfig dev switch0 port 1 set link 'autoneg on'\n"
	     "swconfig dev switch0 port 1 set disable 0\n"
	     "swconfig dev switch0 port 0 set link 'autoneg on'\n"
	     "swconfig dev switch0 port 0 set disable 0\n"
	     "vconfig set_name_type VLAN_PLUS_VID_NO_PAD\n"
	     "vconfig add eth0 1\n"
	     "vconfig set_name_type VLAN_PLUS_VID_NO_PAD\n"
	     "vconfig add eth0 2\n"
	     "swconfig dev switch0 vlan 0 set port_based 1\n"
	     "swconfig dev switch0 vlan 0 set ports ''\n"
	     "swconfig dev switch0 vlan 1 set port_based 0\n"
	     "swconfig dev switch0 vlan 1 set ports '3 2 1 0 6t'\n"
	     "swconfig dev switch0 vlan 2 set port_based 0\n"
	     "swconfig dev switch0 vlan 2 set ports '4 6t'\n"
	     "swconfig dev switch0 set enable_vlan 1\n"
	     "swconfig dev switch0 set apply\n",
	     {"run ifconfig vlan1 0.0.0.0 up: status 0"}}, // vlan2 is the WAN: left alone
	    // Link options; two VLAN indexes handled, so VLAN 2 stays unprogrammed.
	    {"setup_vlans",
	     {{"portvlan_count", "2"},
	      {"switch_leds", "0"},
	      {"port1vlans", "1 17000 18000 19000 20000"},
	      {"port2vlans", "1 17000"},
	      {"port3vlans", "1 21000 22000 23000"},
	      {"port5vlans", "1 2 16000 23000"}},
	     "swconfig dev switch0 set leds 0\n"
	     "swconfig dev switch0 set reset 1\n"
	     "swconfig dev switch0 set igmp_v3 1\n"
	     "swconfig dev switch0 port 4 set link 'autoneg on'\n"
	     "swconfig dev switch0 port 4 set disable 0\n"
	     "swconfig dev switch0 port 3 set link 'duplex half speed 10 autoneg off'\n"
	     "swconfig dev switch0 port 3 set disable 0\n"
	     "swconfig dev switch0 port 2 set link 'duplex full speed 1000 autoneg on'\n"
	     "swconfig dev switch0 port 2 set disable 0\n"
	     "swconfig dev switch0 port 1 set igmp_snooping 1\n"
	     "swconfig dev switch0 port 1 set enable_eee 1\n"
	     "swconfig dev switch0 port 1 set link 'autoneg on'\n"
	     "swconfig dev switch0 port 1 set disable 1\n"
	     "swconfig dev switch0 port 0 set link 'autoneg on'\n"
	     "swconfig dev switch0 port 0 set disable 0\n"
	     "vconfig set_name_type VLAN_PLUS_VID_NO_PAD\n"
	     "vconfig add eth0 1\n"
	     "vconfig set_name_type VLAN_PLUS_VID_NO_PAD\n"
	     "vconfig add eth0 2\n"
	     "swconfig dev switch0 vlan 0 set port_based 1\n"
	     "swconfig dev switch0 vlan 0 set ports ''\n"
	     "swconfig dev switch0 vlan 1 set port_based 0\n"
	     "swconfig dev switch0 vlan 1 set ports '3 2 1 0 6t'\n"
	     "swconfig dev switch0 set enable_vlan 1\n"
	     "swconfig dev switch0 set apply\n",
	     {}},
	    {"setup_vlans", {{"vlans", "0"}}, "swconfig dev switch0 set leds 0\n", {}},
	    {"setup_vlans", {{"dsa", "1"}}, "", {}},
	};
	for (const auto &c : cases) {
		for (const auto &[key, value] : c.keys) nvram_set(key, value);
		sh(": > /lab/trace");
		service(c.service);
		EXPECT_EQ(traced(), c.trace);
		if (!c.runs.empty()) {
			logged(c.runs.back());
			EXPECT_TRUE(in_order(read_file("/tmp/messages").value_or(""), c.runs));
		}
	}

	// Taking the tags away: what exists goes, an 802.1ad interface through ip.
	ASSERT_EQ(sh("ip link add eth2.10 type veth peer name t10 && "
	             "ip link add eth2.20 type veth peer name t20"),
	          0);
	sh(": > /lab/trace");
	service("vlantagging", "stop");
	EXPECT_EQ(traced(), "vconfig set_name_type DEV_PLUS_VID_NO_PAD\nvconfig rem eth2.10\n");
	EXPECT_FALSE(f_exists("/sys/class/net/eth2.20"));

	// The older switch driver: a VLAN's interface is the Ethernet device with the MAC of its
	// hardware name.
	nvram_set("vlan3hwname", "et0");
	nvram_set("et0macaddr",
	          read_file("/sys/class/net/vlan1/address").value_or("").substr(0, 17));
	sh(": > /lab/trace");
	service("config_vlan");
	EXPECT_EQ(traced(), "vconfig set_name_type VLAN_PLUS_VID_NO_PAD\nvconfig add vlan1 3\n");
}

TEST(LanRoutes, StaticRoutesAndPolicyRulesReachTheKernel)
{
	log_ready();
	ASSERT_EQ(sh("ip link set vlan1 up && ip addr add 192.168.1.1/24 dev vlan1 && "
	             "ip link set vlan2 up && ip addr add 10.0.0.2/24 dev vlan2"),
	          0);
	nvram_set("static_route", "10.1.0.0:255.255.0.0:192.168.1.2:0:any "
	                          "0.0.0.0>0.0.0.0>10.0.0.1>5>vlan2>>4>>>100 "
	                          "0.0.0.0:0.0.0.0:0.0.0.0:0:any "
	                          "10.2.0.0:255.255.0.0:192.168.1.2:0:vlan1;reboot");
	nvram_set("pbr_rule", "82>192.168.1.0/24>>>>>>100 82>1.2.3.4/40>>>>>>100");
	// A rule of the previous settings (its first entry, added with its priority), to be taken
	// away; one of someone else with the same selectors stays.
	ASSERT_EQ(sh("ip rule add from 10.9.0.0/16 table 100 priority 20000 && "
	             "ip rule add from 10.9.0.0/16 table 100 priority 5"),
	          0);
	ASSERT_EQ(write_file("/tmp/pbr_old", "82>10.9.0.0/16>>>>>>100\n"), 0);

	service("set_routes");
	service("set_routes"); // a second run doubles nothing
	std::string routes = out("ip route show table all");
	EXPECT_NE(routes.find("10.1.0.0/16 via 192.168.1.2 dev vlan1"), std::string::npos)
	    << routes;
	EXPECT_NE(routes.find("default via 10.0.0.1 dev vlan2 table 100 metric 5"),
	          std::string::npos)
	    << routes;
	EXPECT_EQ(out("ip route show default"), "") << "the table bit keeps the main default";
	EXPECT_EQ(routes.find("10.2.0.0"), std::string::npos) << "a refused entry is no route";
	std::string rules = out("ip rule");
	EXPECT_NE(rules.find("from 192.168.1.0/24 lookup 100"), std::string::npos) << rules;
	EXPECT_EQ(rules.find("from 192.168.1.0/24 lookup 100"),
	          rules.rfind("from 192.168.1.0/24 lookup 100"))
	    << rules;
	EXPECT_EQ(rules.find("20000:\tfrom 10.9.0.0/16"), std::string::npos) << rules;
	EXPECT_NE(rules.find("5:\tfrom 10.9.0.0/16 lookup 100"), std::string::npos) << rules;
	EXPECT_EQ(rules.find("1.2.3.4"), std::string::npos) << rules;
	EXPECT_FALSE(f_exists("/tmp/pbr_old"));
	EXPECT_TRUE(logged("the value of static_route (entry 4) is not valid"));
	EXPECT_TRUE(logged("the value of pbr_rule (entry 2) is not valid"));

	// The table of the VPN client is emptied with its rules.
	ASSERT_EQ(sh("ip route add 10.5.0.0/16 dev vlan2 table 10 && ip rule add table 10 && "
	             "ip rule add table 10"),
	          0);
	clear_table10();
	EXPECT_EQ(out("ip route show table 10"), "");
	EXPECT_EQ(out("ip rule").find("lookup 10\n"), std::string::npos) << out("ip rule");
	EXPECT_NE(out("ip rule").find("lookup 100\n"), std::string::npos) << "other tables stay";
}

// The kernel's own rules, as a fresh namespace has them.
const char kernel_rules[] = "0:\tfrom all lookup local\n"
                            "32766:\tfrom all lookup main\n"
                            "32767:\tfrom all lookup default\n";

TEST(LanRoutes, PolicyRulesNeverTouchTheKernelsRulesAndGoWhenUnset)
{
	log_ready();
	ASSERT_EQ(out("ip rule"), kernel_rules);
	// Broad selectors, priorities of the kernel's rules, and one ordinary rule.
	nvram_set("pbr_rule", "1 2>all 8>>>0 8>>>32766 80>>>>>>>local 88>>>32767>>>>main "
	                      "82>192.168.1.0/24>>>>>>100");
	ASSERT_EQ(sh("ip rule add from 10.7.0.0/16 table 7"), 0); // someone else's
	for (int round = 0; round < 3; round++) service("set_routes");
	std::string rules = out("ip rule");
	for (const char *kept : {"0:\tfrom all lookup local\n", "32766:\tfrom all lookup main\n",
	                         "32767:\tfrom all lookup default\n", "from 10.7.0.0/16 lookup 7"})
		EXPECT_NE(rules.find(kept), std::string::npos) << kept << " in\n" << rules;
	EXPECT_NE(rules.find("20006:\tfrom 192.168.1.0/24 lookup 100"), std::string::npos) << rules;
	EXPECT_EQ(rules.find("from 192.168.1.0/24"), rules.rfind("from 192.168.1.0/24")) << rules;
	for (const char *entry : {"(entry 3)", "(entry 4)", "(entry 6)"})
		EXPECT_TRUE(logged(std::string("the value of pbr_rule ") + entry)) << entry;

	// Rules the settings no longer name go; nothing else does.
	nvram_set("pbr_rule", "");
	service("set_routes");
	EXPECT_EQ(out("ip rule | grep -v 'lookup 7'"), kernel_rules);
	EXPECT_NE(out("ip rule").find("from 10.7.0.0/16 lookup 7"), std::string::npos);
}

TEST(LanRoutes, DestinationsWithHostBitsGoToTheirNetworkLoggedOncePerStart)
{
	log_ready();
	ASSERT_EQ(sh("ip link set vlan1 up && ip addr add 192.168.1.1/24 dev vlan1"), 0);
	nvram_set("static_route", "10.1.2.3:255.255.0.0:192.168.1.2:0:any "
	                          "10.3.0.0:255.255.0.0:192.168.1.2:0:any "
	                          "10.4.5.6:0.0.0.0:192.168.1.2:0:any");
	const std::string host_bits = "static_route (entry 1): the destination has host bits set";
	const std::string refusal = "the value of static_route (entry 3) is not valid";
	for (size_t start = 1; start <= 2; start++) {
		service("set_routes");
		EXPECT_EQ(times_logged_at_least(host_bits, start), start) << "once per start";
		EXPECT_EQ(times_logged_at_least(refusal, start), start) << "once per start";
	}
	std::string routes = out("ip route show");
	EXPECT_NE(routes.find("10.1.0.0/16 via 192.168.1.2"), std::string::npos) << routes;
	EXPECT_NE(routes.find("10.3.0.0/16 via 192.168.1.2"), std::string::npos) << routes;
	EXPECT_EQ(out("ip route show default"), "") << "no default route out of a /0 entry";
}

TEST(LanBridges, RefusedEntriesAreNamedByPositionOncePerStart)
{
	log_ready();
	nvram_set("vlan_tags", "vlan1>10>0 vlan1>5000>0 vlan1>11>0>1");
	nvram_set("bridges", "br5>Off>0 bad/name>Off>0");
	nvram_set("bridgesif", "br5>vlan1>99");
	sh(": > /tmp/messages");
	for (const char *name : {"vlantagging", "bridging", "bridgesif"}) service(name);
	for (const char *line :
	     {"the value of vlan_tags (entry 2) is not valid", "the value of bridges (entry 2)",
	      "the value of bridgesif (entry 1) is not valid for a bridge setting"}) {
		EXPECT_TRUE(logged(line)) << line;
		EXPECT_EQ(times_logged(line), 1u) << line;
	}
}

TEST(LanRoutes, DuallinkSplitsTheLanBetweenTwoUplinks)
{
	ASSERT_EQ(sh("ip link add wlan0 type veth peer name w0 && ip link add wlan1 type veth peer "
	             "name w1 && ip link set w0 up && ip link set w1 up && "
	             "ip link set wlan0 up && ip addr add 192.168.5.7/24 dev wlan0 && "
	             "ip link set wlan1 up && ip addr add 192.168.6.7/24 dev wlan1"),
	          0);
	nvram_set("wlan0_ipaddr", "192.168.5.7");
	nvram_set("wlan0_netmask", "255.255.255.0");
	nvram_set("wlan0_duallink_parent", "192.168.5.1");
	nvram_set("wlan1_ipaddr", "192.168.6.7");
	nvram_set("wlan1_netmask", "255.255.255.0");
	nvram_set("wlan1_duallink_parent", "192.168.6.1");
	nvram_set("duallink", "slave");
	service("duallink");
	service("duallink"); // a restart replaces what the first run made
	EXPECT_EQ(out("ip route show table 100"),
	          "default via 192.168.5.1 dev wlan0 \n"
	          "192.168.5.0/24 dev wlan0 scope link src 192.168.5.7 \n");
	EXPECT_EQ(out("ip route show table 200"),
	          "default via 192.168.6.1 dev wlan1 \n"
	          "192.168.6.0/24 dev wlan1 scope link src 192.168.6.7 \n");
	std::string rules = out("ip rule");
	EXPECT_NE(rules.find("from all fwmark 0x1 lookup 100"), std::string::npos) << rules;
	EXPECT_EQ(rules.find("lookup 200"), std::string::npos) << rules;
	std::string mangle = out("iptables-save -t mangle");
	EXPECT_NE(mangle.find("-A PREROUTING -i br0 -j MARK --set-xmark 0x1/0xffffffff"),
	          std::string::npos)
	    << mangle;
	EXPECT_EQ(mangle.find("-A PREROUTING"), mangle.rfind("-A PREROUTING")) << mangle;
}

TEST(LanRoutes, ScriptsOfTheDhcpClientsRunOnlyWhenRootOwnsThem)
{
	struct {
		const char *setup;
		bool runs;
	} cases[] = {
	    {"printf 'touch /tmp/ran\\n' > /tmp/tvrouting && chmod 644 /tmp/tvrouting", true},
	    {"printf 'touch /tmp/ran\\n' > /tmp/tvrouting && chmod 666 /tmp/tvrouting", false},
	    {"printf 'touch /tmp/ran\\n' > /tmp/tvrouting && chown 1000 /tmp/tvrouting", false},
	    {"printf 'touch /tmp/ran\\n' > /tmp/real && ln -s /tmp/real /tmp/tvrouting", false},
	    {"printf 'touch /tmp/ran\\n' > /tmp/udhcpstaticroutes", true},
	};
	for (const auto &c : cases) {
		sh("rm -f /tmp/tvrouting /tmp/udhcpstaticroutes /tmp/real /tmp/ran");
		ASSERT_EQ(sh(c.setup), 0) << c.setup;
		service("set_routes");
		EXPECT_EQ(f_exists("/tmp/ran"), c.runs) << c.setup;
	}
}
// A FIFO planted where the old policy rules are kept is refused, not waited on for a writer.
TEST(LanRoutes, AFifoAtTheOldRulesFileDoesNotBlock)
{
	ASSERT_EQ(sh("rm -f /tmp/pbr_old && mkfifo /tmp/pbr_old"), 0);
	result r = run({"timeout", "20", build_path("service"), "set_routes", "start"});
	EXPECT_NE(r.status, 124) << "set_routes waited on the FIFO";
	EXPECT_FALSE(f_exists("/tmp/pbr_old"));
}

// A radio in station mode carries the WAN: the LAN bring-up gives the WAN its station MAC.
TEST(LanBringUp, AStationRadioGivesTheWanItsMac)
{
	lan_defaults();
	ASSERT_EQ(write_file("/tmp/radios", "[wlan0]\nfamily=legacy\n"), 0);
	for (const char *mode : {"ap", "sta"}) {
		SCOPED_TRACE(mode);
		nvram_unset("wan_hwaddr");
		nvram_set("wlan0_mode", mode);
		service("lan", "start", {"WIFI_RADIOS_FILE=/tmp/radios"});
		std::string expected = std::string(mode) == "sta" ? get_sta_wan_hwaddr() : "";
		EXPECT_EQ(stored("wan_hwaddr"), expected);
	}
	EXPECT_NE(stored("wan_hwaddr"), "");
}
} // namespace
