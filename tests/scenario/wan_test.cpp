// The WAN end to end: a virtual ISP of the test's own (a network namespace behind vlan2 with a
// real DHCP server), the router's real DHCP client, the WAN completion; and a static WAN.
#include "scenario.h"

#include "platform/store.h"
#include "platform/sys.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
const std::string isp = "nsenter --net=/run/netns/isp ";

// vlan2 leads to the namespace "isp" (address 10.64.0.1/24). Whatever vlan2 the sandbox had
// is replaced: the test relies on its own ISP only.
void make_isp_link()
{
	ASSERT_EQ(sh("ip link del vlan2 2>/dev/null; ip netns add isp && "
	             "ip link add vlan2 type veth peer name isp0 netns isp && " +
	             isp + "ip addr add 10.64.0.1/24 dev isp0 && " + isp + "ip link set isp0 up"),
	          0);
}

// The ISP's DHCP server. It runs under a name of its own: the router stops its daemons by
// name ("dnsmasq", "udhcpc") and must not find the ISP's.
void start_isp_dhcp(const std::string &extra = "")
{
	ASSERT_EQ(sh("mkdir -p /tmp/isp && ln -sf $(command -v dnsmasq) /tmp/isp/ispdhcpd && " +
	             isp +
	             "/tmp/isp/ispdhcpd --keep-in-foreground --port=0 --no-resolv --no-hosts "
	             "--user=root --no-ping --interface=isp0 --bind-interfaces "
	             "--dhcp-range=10.64.0.100,10.64.0.150,255.255.255.0,1h "
	             "--dhcp-option=3,10.64.0.1 --dhcp-option=6,10.64.0.53,10.64.0.54 "
	             "--domain=isp.example --dhcp-leasefile=/tmp/isp/leases "
	             "--pid-file=/tmp/isp/dhcpd.pid " +
	             extra + " >/dev/null 2>&1 &"),
	          0);
	for (int i = 0; i < 100 && !f_exists("/tmp/isp/dhcpd.pid"); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool becomes(const std::string &key, const std::string &value)
{
	for (int i = 0; i < 750; i++) { // 15 s: a loaded machine runs many labs at once
		if (nvram_safe_get(key) == value) return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

std::string out(const std::string &line) { return run({"/bin/sh", "-c", line}).out; }

// A hook that records that it ran.
void ipup_hook()
{
	sh("mkdir -p /tmp/etc/config");
	write_file("/tmp/etc/config/mark.ipup", "#!/bin/sh\necho ran >>/tmp/ipup-ran\n", 0755);
}

void wan_store(const char *proto)
{
	nvram_set("wan_proto", proto);
	nvram_set("wan_ifname", "vlan2");
	nvram_set("lan_ifname", "br0");
	nvram_set("lan_ipaddr", "192.168.1.1");
	nvram_set("lan_netmask", "255.255.255.0");
}

TEST(WanDhcp, LeaseFromTheIspCompletesTheWanRenewKeepsItReleaseEndsIt)
{
	make_isp_link();
	start_isp_dhcp();
	wan_store("dhcp");
	ipup_hook();
	// Someone else's file where the event script goes is replaced, never run.
	write_file("/tmp/dhcpc", "#!/bin/sh\ntouch /tmp/planted-ran\n", 0755);

	run({build_path("service"), "wan_boot", "start"});
	ASSERT_TRUE(becomes("wanup", "1"));
	std::string addr = nvram_safe_get("wan_ipaddr");
	EXPECT_EQ(addr.rfind("10.64.0.1", 0), 0u) << addr; // from the range .100 to .150
	EXPECT_EQ(nvram_safe_get("wan_netmask"), "255.255.255.0");
	EXPECT_EQ(nvram_safe_get("wan_gateway"), "10.64.0.1");
	EXPECT_EQ(nvram_safe_get("wan_get_dns"), "10.64.0.53 10.64.0.54");
	EXPECT_EQ(nvram_safe_get("wan_get_domain"), "isp.example");
	EXPECT_EQ(nvram_safe_get("wan_lease"), "3600");
	EXPECT_EQ(nvram_safe_get("wan_iface"), "vlan2");
	EXPECT_NE(out("ip -4 -o addr show dev vlan2").find("inet " + addr + "/24"),
	          std::string::npos);
	EXPECT_EQ(out("ip route show default"), "default via 10.64.0.1 dev vlan2 \n");
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq"),
	          "nameserver 10.64.0.53\nnameserver 10.64.0.54\n");
	EXPECT_EQ(read_file("/tmp/resolv.conf"),
	          "search isp.example\nnameserver 10.64.0.53\nnameserver 10.64.0.54\n");
	EXPECT_TRUE(f_exists("/tmp/.wanuptime"));
	EXPECT_EQ(read_file("/tmp/ipup-ran"), "ran\n");
	EXPECT_EQ(run({build_path("service"), "get_wanip", "main"}).out, addr);
	EXPECT_EQ(run({build_path("service"), "get_wanface", "main"}).out, "vlan2");
	EXPECT_EQ(run({build_path("service"), "checkwanip", "main"}).out, addr + "\n");

	char link[256] = "";
	ssize_t n = readlink("/tmp/dhcpc", link, sizeof(link) - 1);
	EXPECT_EQ(std::string(link, n > 0 ? static_cast<size_t>(n) : 0), "/sbin/rc");
	EXPECT_FALSE(f_exists("/tmp/planted-ran"));

	// A renewal with the same lease changes nothing and completes nothing again (the lease
	// expiry is all it writes). The client goes to the background once its first lease is
	// applied: a signal that reaches it before that is lost, so it is asked until it renews.
	unlink("/tmp/ipup-ran");
	unlink("/tmp/udhcpc.expires");
	nvram_set("dhcpc_done", "1");
	pid_t client = -1;
	for (int i = 0; i < 50 && !f_exists("/tmp/udhcpc.expires"); i++) {
		client = pidof("udhcpc");
		if (client > 1) kill(client, SIGUSR1);
		for (int j = 0; j < 10 && !f_exists("/tmp/udhcpc.expires"); j++)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	ASSERT_TRUE(f_exists("/tmp/udhcpc.expires"));
	EXPECT_TRUE(becomes("dhcpc_done", ""));
	EXPECT_EQ(read_file("/var/run/udhcpc.pid").value_or(""), std::to_string(client) + "\n");
	EXPECT_EQ(nvram_safe_get("wan_ipaddr"), addr);
	EXPECT_FALSE(f_exists("/tmp/ipup-ran"));

	// A release deconfigures the interface and the lease keys.
	kill(client, SIGUSR2);
	EXPECT_TRUE(becomes("wan_ipaddr", "0.0.0.0"));
	EXPECT_EQ(nvram_safe_get("wan_gateway"), "0.0.0.0");
	EXPECT_EQ(nvram_safe_get("wan_get_dns"), "");
	EXPECT_EQ(nvram_safe_get("wan_lease"), "0");
	EXPECT_EQ(out("ip -4 -o addr show dev vlan2"), "");

	// The WAN's stop takes the client down and the WAN with it.
	run({build_path("service"), "wan", "stop"});
	EXPECT_EQ(nvram_safe_get("wanup"), "0");
	EXPECT_FALSE(f_exists("/tmp/.wanuptime"));
	for (int i = 0; i < 100 && pidof("udhcpc") > 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(pidof("udhcpc"), -1);
	EXPECT_GT(pidof("ispdhcpd"), 0) << "the ISP's server is not the router's to stop";
}

TEST(WanDhcp, ClasslessRoutesOfTheServerAreInstalledAndTheStopLeavesNothingBehind)
{
	make_isp_link();
	start_isp_dhcp("--dhcp-option=121,10.99.0.0/16,10.64.0.254,0.0.0.0/0,10.64.0.1");
	wan_store("dhcp");
	run({build_path("service"), "wan_boot", "start"});
	ASSERT_TRUE(becomes("wanup", "1"));
	for (int i = 0; i < 100 && out("ip route show 10.99.0.0/16").empty(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(out("ip route show 10.99.0.0/16"), "10.99.0.0/16 via 10.64.0.254 dev vlan2 \n");
	EXPECT_EQ(out("ip route show default"), "default via 10.64.0.1 dev vlan2 \n");
	EXPECT_NE(read_file("/tmp/resolv.dnsmasq").value_or(""), "");

	// A stopped WAN: no lease address on the port, no servers in the resolver files, and the
	// store says so.
	run({build_path("service"), "wan", "stop"});
	EXPECT_EQ(nvram_safe_get("wanup"), "0");
	EXPECT_EQ(out("ip -4 -o addr show dev vlan2"), "");
	EXPECT_EQ(out("ip route show 10.99.0.0/16"), "");
	EXPECT_EQ(nvram_safe_get("wan_ipaddr"), "0.0.0.0");
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq").value_or("(none)"), "");
}

TEST(WanStatic, StaticAddressReachesTheSameStateWithoutAServer)
{
	make_isp_link();
	wan_store("static");
	nvram_set("wan_ipaddr", "10.64.0.7");
	nvram_set("wan_netmask", "255.255.255.0");
	nvram_set("wan_gateway", "10.64.0.1");
	nvram_set("wan_dns", "10.64.0.53");
	ipup_hook();

	run({build_path("service"), "wan_boot", "start"});
	EXPECT_EQ(nvram_safe_get("wanup"), "1");
	EXPECT_NE(out("ip -4 -o addr show dev vlan2").find("inet 10.64.0.7/24"), std::string::npos);
	EXPECT_EQ(out("ip route show default"), "default via 10.64.0.1 dev vlan2 \n");
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq"), "nameserver 10.64.0.53\n");
	EXPECT_EQ(read_file("/tmp/ipup-ran"), "ran\n");
	EXPECT_EQ(run({build_path("service"), "get_wanip", "main"}).out, "10.64.0.7");
	EXPECT_EQ(pidof("udhcpc"), -1);

	// A refused address (or mask) is no WAN: the old address goes, the WAN is not up.
	for (const auto &[addr, mask] :
	     {std::pair{"10.64.0.300", "255.255.255.0"}, std::pair{"10.64.0.7", "255.0.255.0"},
	      std::pair{"0.0.0.0", "255.255.255.0"}}) {
		SCOPED_TRACE(std::string(addr) + "/" + mask);
		run({build_path("service"), "wan_boot", "start"});
		ASSERT_EQ(nvram_safe_get("wanup"), "1");
		nvram_set("wan_ipaddr", addr);
		nvram_set("wan_netmask", mask);
		sh(": > /tmp/messages");
		run({build_path("service"), "wan_boot", "start"});
		EXPECT_EQ(nvram_safe_get("wanup"), "0");
		EXPECT_EQ(out("ip -4 -o addr show dev vlan2"), "");
		EXPECT_EQ(read_file("/tmp/messages").value_or("").find("WAN is up"),
		          std::string::npos);
		nvram_set("wan_ipaddr", "10.64.0.7");
		nvram_set("wan_netmask", "255.255.255.0");
	}
}

// The link interface's MTU and MAC before the method starts.
TEST(WanLink, MtuAndMacRules)
{
	make_isp_link();
	struct {
		const char *proto, *mtu_enable, *wan_mtu, *clone;
		const char *stored_mtu, *stored_enable, *link_mtu;
		const char *mac; // nullptr: derived from the system MAC
	} cases[] = {
	    {"static", "0", "1400", "0", "1500", "0", "1500", nullptr},
	    {"static", "1", "1400", "0", "1400", "1", "1400", nullptr},
	    {"static", "1", "100", "0", "576", "1", "576", nullptr},
	    {"static", "1", "1500", "0", "1500", "1", "1500", nullptr},
	    {"pppoe", "0", "1500", "0", "1492", "1", "1500", nullptr},
	    {"pptp", "0", "1500", "0", "1460", "0", "1500", nullptr},
	    {"static", "0", "1500", "1", "1500", "0", "1500", "02:11:22:33:44:55"},
	};
	nvram_set("et0macaddr_safe", "02:00:00:00:00:FF");
	for (const auto &c : cases) {
		wan_store(c.proto);
		nvram_set("mtu_enable", c.mtu_enable);
		nvram_set("wan_mtu", c.wan_mtu);
		nvram_set("mac_clone_enable", c.clone);
		nvram_set("def_hwaddr", c.mac ? c.mac : "00:00:00:00:00:00");
		run({build_path("service"), "wan_boot", "start"});
		std::string what = std::string(c.proto) + " " + c.mtu_enable + " " + c.wan_mtu;
		EXPECT_EQ(nvram_safe_get("wan_mtu"), c.stored_mtu) << what;
		EXPECT_EQ(nvram_safe_get("mtu_enable"), c.stored_enable) << what;
		EXPECT_EQ(read_file("/sys/class/net/vlan2/mtu"), std::string(c.link_mtu) + "\n")
		    << what;
		// The system MAC plus one (carried into the next byte), or the clone.
		EXPECT_EQ(read_file("/sys/class/net/vlan2/address"),
		          std::string(c.mac ? "02:11:22:33:44:55" : "02:00:00:00:01:00") + "\n")
		    << what;
	}
}

// The completion's own decisions, on a static WAN.
TEST(WanDone, TestModeSubnetConflictAndNativeIpv6)
{
	make_isp_link();
	wan_store("static");
	nvram_set("wan_netmask", "255.255.255.0");
	nvram_set("wan_gateway", "10.64.0.1");
	write_file("/tmp/bin/ledtool", "#!/bin/sh\necho \"$*\" >>/tmp/ledtool-calls\n", 0755);

	nvram_set("wan_ipaddr", "10.64.0.7");
	nvram_set("wan_testmode", "1");
	result r = run({build_path("service"), "wan_boot", "start"});
	EXPECT_NE(r.err.find("[WAN IF] testmode: skipping wan_done\n"), std::string::npos);
	EXPECT_EQ(nvram_safe_get("wanup"), "");
	EXPECT_EQ(out("ip route show default"), "");
	nvram_unset("wan_testmode");

	struct {
		const char *wan;
		bool conflict;
	} cases[] = {{"10.64.0.7", false}, {"192.168.1.50", true}};
	for (const auto &c : cases) {
		unlink("/tmp/ledtool-calls");
		nvram_set("wan_ipaddr", c.wan);
		run({build_path("service"), "wan_boot", "start"});
		EXPECT_EQ(read_file("/tmp/ledtool-calls").value_or(""), c.conflict ? "5\n" : "")
		    << c.wan;
	}

	// Native IPv6 without an address or prefix of its own: router advertisements accepted and
	// the default route, nothing more.
	nvram_set("wan_ipaddr", "10.64.0.7");
	nvram_set("ipv6_enable", "1");
	nvram_set("ipv6_typ", "ipv6native");
	run({build_path("service"), "wan_boot", "start"});
	EXPECT_EQ(read_file("/proc/sys/net/ipv6/conf/vlan2/accept_ra"), "2\n");
	EXPECT_NE(out("ip -6 route show default").find("default dev vlan2 metric 2048"),
	          std::string::npos)
	    << out("ip -6 route show");
}
} // namespace
