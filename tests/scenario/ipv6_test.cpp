// IPv6 in the lab: the router's DHCPv6 client takes a delegated prefix from the virtual ISP
// (lab-ipv6), advertises it on br0 and serves addresses from it to the LAN client (lab-lan6);
// the event script's checks of what the server hands it; the files the daemons read, checked
// by those daemons; the tunnel commands as the command log shows them.
#include "scenario.h"

#include "platform/store.h"
#include "platform/sys.h"
#include "wan/wan.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace
{
std::string service(const std::string &name, const std::string &action = "start")
{
	return run({build_path("service"), name, action}).err;
}

// Waits up to `seconds` for the key to be set; its value.
std::string await_key(const char *key, int seconds)
{
	for (int i = 0; i < seconds * 20 && nvram_safe_get(key).empty(); i++) usleep(50 * 1000);
	return nvram_safe_get(key);
}

// The address of lab-lan6's "address A/L" line, "" without one.
std::string lan_address(const std::string &out)
{
	size_t at = ("\n" + out).find("\naddress ");
	if (at == std::string::npos) return "";
	std::string address = out.substr(at + 8);
	return address.substr(0, address.find('/'));
}

void lan_and_wan_store()
{
	nvram_set("lan_ifname", "br0");
	nvram_set("lan_ifnames", "vlan1");
	nvram_set("lan_ipaddr", "192.168.1.1");
	nvram_set("lan_netmask", "255.255.255.0");
	nvram_set("wan_proto", "dhcp");
	nvram_set("wan_ifname", "vlan2");
	nvram_set("ipv6_enable", "1");
}

TEST(Ipv6Lab, DelegatedPrefixIsAdvertisedAndServedToTheLanClient)
{
	ASSERT_EQ(sh("lab-ipv6"), 0);
	lan_and_wan_store();
	nvram_set("ipv6_typ", "ipv6pd");
	nvram_set("ipv6_pf_len", "56");
	nvram_set("radvd_enable", "1");
	service("lan");
	service("ipv6");
	service("wan_boot");

	// The ISP delegates a /56 of 2001:db8:100::/40; the client's script stores its first /64.
	std::string prefix = await_key("ipv6_prefix", 15);
	ASSERT_FALSE(prefix.empty()) << read_file("/tmp/messages").value_or("");
	EXPECT_EQ(ipv6_prefix_of(prefix, 40), "2001:db8:100::") << prefix;
	EXPECT_EQ(ipv6_prefix_of(prefix, 56), prefix);
	EXPECT_EQ(ipv6_prefix_of(nvram_safe_get("ipv6_rtr_addr"), 56), prefix);
	EXPECT_EQ(nvram_safe_get("ipv6_get_dns"), "2001:db8:ffff::53");
	EXPECT_NE(
	    read_file("/tmp/resolv.dnsmasq").value_or("").find("nameserver 2001:db8:ffff::53\n"),
	    std::string::npos);
	EXPECT_EQ(run({"radvd", "-c", "-C", "/tmp/radvd.conf"}).status, 0);

	// The LAN client hears the prefix and forms an address in it.
	// (The script stores the prefix just before it restarts radvd: the radvd before it may
	// be the one that answers first.)
	result ra;
	for (int i = 0; i < 3 && ra.out.find(prefix + "/64") == std::string::npos; i++)
		ra = run({"lab-lan6", "ra", "10"});
	EXPECT_EQ(ra.status, 0) << ra.out << ra.err;
	EXPECT_NE(ra.out.find(prefix + "/64"), std::string::npos) << ra.out;
	std::string slaac = lan_address(ra.out);
	EXPECT_EQ(ipv6_prefix_of(slaac, 64), prefix) << ra.out;

	// With the DHCPv6 server on, the client's own DHCPv6 client gets the pool's first address.
	nvram_set("dhcp6s_enable", "1");
	nvram_set("dhcp6s_seq_ips", "1");
	service("dhcp6s");
	service("radvd", "restart");
	EXPECT_NE(read_file("/tmp/dhcp6s.conf").value_or("").find("range " + prefix + "1000 to"),
	          std::string::npos);
	result dhcp = run({"lab-lan6", "dhcp", "10"});
	EXPECT_EQ(dhcp.status, 0) << dhcp.out << dhcp.err
	                          << read_file("/tmp/messages").value_or("");
	EXPECT_EQ(lan_address(dhcp.out), prefix + "1000") << dhcp.out;
	EXPECT_NE(read_file("/tmp/radvd.conf").value_or("").find("AdvManagedFlag on;"),
	          std::string::npos);
}

// The script as the client runs it: its own variables only.
result event(const std::vector<std::string> &variables)
{
	std::vector<std::string> argv = {"/usr/bin/env", "-i"};
	argv.insert(argv.end(), variables.begin(), variables.end());
	argv.push_back("/sbin/dhcp6c-state");
	return run(argv);
}

TEST(Ipv6Lab, EventScriptStoresCheckedValuesAndRestartsOnlyOnChange)
{
	ASSERT_EQ(sh("ip link add br0 type bridge && ip link set br0 up && "
	             "ip -6 addr add 2001:db8:1:2:3:4:5:6/64 dev br0 nodad"),
	          0);
	nvram_set("lan_ifname", "br0");
	nvram_set("ipv6_enable", "1");
	nvram_set("ipv6_pf_len", "48");
	nvram_set("radvd_enable", "1");
	const std::vector<std::string> good = {"new_domain_name_servers=2001:db8::53 2001:db8::54 ",
	                                       "new_domain_name=isp.example. "};
	ASSERT_EQ(event(good).status, 0);
	EXPECT_EQ(nvram_safe_get("ipv6_rtr_addr"), "2001:db8:1:2:3:4:5:6");
	EXPECT_EQ(nvram_safe_get("ipv6_prefix"), "2001:db8:1::");
	EXPECT_EQ(nvram_safe_get("ipv6_get_dns"), "2001:db8::53 2001:db8::54");
	EXPECT_EQ(nvram_safe_get("ipv6_get_domain"), "isp.example");
	for (int i = 0; i < 100 && pidof("radvd") < 0; i++) usleep(20 * 1000);
	pid_t radvd = pidof("radvd");
	ASSERT_GT(radvd, 0);
	EXPECT_NE(read_file("/tmp/radvd.conf").value_or("").find("prefix 2001:db8:1::/64"),
	          std::string::npos);

	// The same values again: nothing restarts.
	ASSERT_EQ(event(good).status, 0);
	EXPECT_EQ(pidof("radvd"), radvd);

	// Values with line breaks are no values; a list keeps only its addresses.
	nvram_set("dhcp6s_enable", "1");
	ASSERT_EQ(event({"new_domain_name_servers=2001:db8::55 2001:db8::53;reboot fe80::1%br0",
	                 "new_domain_name=evil.example\nserver=/x/6.6.6.6",
	                 "new_sip_servers=2001:db8::56\nnameserver 6.6.6.6", "new_sip_name=a..b"})
	              .status,
	          0);
	EXPECT_EQ(nvram_safe_get("ipv6_get_dns"), "2001:db8::55");
	for (const char *key : {"ipv6_get_domain", "ipv6_get_sip_servers", "ipv6_get_sip_name"})
		EXPECT_FALSE(nvram_exists(key)) << key;
	EXPECT_EQ(sh("grep -rlE '6\\.6\\.6\\.6|evil|reboot' /tmp/resolv.dnsmasq /tmp/resolv.conf "
	             "/tmp/radvd.conf /tmp/dhcp6s.conf"),
	          1);
	EXPECT_NE(read_file("/tmp/resolv.dnsmasq").value_or("").find("nameserver 2001:db8::55\n"),
	          std::string::npos);
	EXPECT_TRUE(logged("invalid new_domain_name from the DHCPv6 server dropped"));
}

TEST(Ipv6Lab, GeneratedFilesPassTheirDaemons)
{
	ASSERT_EQ(sh("ip link add br0 type bridge && ip link set br0 up && "
	             "ip -6 addr add 2001:db8:1ff::1/64 dev br0 nodad"),
	          0);
	nvram_set("lan_ifname", "br0");
	nvram_set("wan_ifname", "vlan2");
	nvram_set("ipv6_enable", "1");
	nvram_set("radvd_enable", "1");
	nvram_set("ipv6_prefix", "2001:db8:1ff::");
	nvram_set("ipv6_get_dns", "2001:db8::53 2001:db8::54");
	struct {
		const char *type, *dhcp6s, *wan_mtu;
	} cases[] = {{"ipv6pd", "0", ""},
	             {"ipv6pd", "1", "1200"},
	             {"ipv6native", "0", "1500"},
	             {"ipv6to4", "0", ""}};
	for (const auto &c : cases) {
		nvram_set("ipv6_typ", c.type);
		nvram_set("dhcp6s_enable", c.dhcp6s);
		nvram_set("dhcp6s_seq_ips", c.dhcp6s);
		nvram_set("wan_mtu", c.wan_mtu);
		service("radvd", "stop");
		service("radvd");
		result check = run({"radvd", "-c", "-C", "/tmp/radvd.conf"});
		EXPECT_EQ(check.status, 0)
		    << c.type << check.err << read_file("/tmp/radvd.conf").value_or("");
	}

	// The server's file with every part: the server takes it and stays.
	nvram_set("dnsmasq_enable", "0");
	nvram_set("ipv6_get_domain", "isp.example");
	nvram_set("dhcp6s_enable", "1");
	nvram_set("dhcp6s_seq_ips", "1");
	nvram_set("lan_hwaddr", "02:00:00:00:01:01");
	service("dhcp6s");
	usleep(300 * 1000);
	EXPECT_GT(pidof("dhcp6s"), 0) << read_file("/tmp/dhcp6s.conf").value_or("")
	                              << read_file("/tmp/messages").value_or("");
	EXPECT_EQ(read_file("/var/lib/dhcpv6/dhcp6s_duid").value_or("").substr(2),
	          std::string("\x00\x03\x00\x01\x02\x00\x00\x00\x01\x01", 10));
	service("dhcp6s", "stop");

	// A client that cannot use its file does not start, and the start says so.
	nvram_set("ipv6_typ", "ipv6pd");
	nvram_set("dhcp6c_custom", "1");
	nvram_set("dhcp6c_conf", "interface vlan2 {\n bogus statement;\n};\n");
	ASSERT_EQ(sh("ip link set vlan2 up"), 0);
	result start = run({build_path("service"), "dhcp6c", "start"});
	EXPECT_NE(start.status, 0);
	EXPECT_EQ(pidof("dhcp6c"), -1);
	EXPECT_EQ(read_file("/tmp/dhcp6c.conf").value_or(""), nvram_safe_get("dhcp6c_conf"));
}

TEST(Ipv6Lab, KernelSwitchAndTunnelCommands)
{
	nvram_set("lan_ifname", "br0");
	nvram_set("wan_proto", "dhcp");
	nvram_set("wan_ifname", "vlan2");
	struct {
		const char *enable, *action, *accept_ra, *disabled;
	} cases[] = {{"1", "start", "2\n", "0\n"},
	             {"1", "stop", "1\n", "1\n"},
	             {"0", "start", "1\n", "1\n"}};
	for (const auto &c : cases) {
		nvram_set("ipv6_enable", c.enable);
		service("ipv6", c.action);
		EXPECT_EQ(read_file("/proc/sys/net/ipv6/conf/vlan2/accept_ra"), c.accept_ra)
		    << c.enable << c.action;
		EXPECT_EQ(read_file("/proc/sys/net/ipv6/conf/all/disable_ipv6"), c.disabled)
		    << c.enable << c.action;
	}

	// The 6in4 tunnel (this kernel has no sit devices): its commands in the command log.
	nvram_set("ipv6_enable", "1");
	nvram_set("debug_mask", "2");
	nvram_set("ipv6_typ", "ipv6in4");
	nvram_set("wan_ipaddr", "198.51.100.7");
	nvram_set("wan_mtu", "1500");
	nvram_set("ipv6_tun_end_ipv4", "192.0.2.1");
	nvram_set("ipv6_tun_client_addr", "2001:db8:f::2");
	nvram_set("ipv6_tun_client_addr_pref", "64");
	nvram_set("ipv6_prefix", "2001:db8:10::");
	nvram_set("ipv6_pf_len", "48");
	nvram_set("ipv6_tun_upd_url", "https://user:s3cret@192.0.2.9:1/update?key=s3cret");
	ipv6in4_tunnel_setup("vlan2");
	ipv6_tunnel_broker_update();
	for (const char *line :
	     {"run ip tunnel del ip6tun: status",
	      "run ip tunnel add ip6tun mode sit ttl 64 local 198.51.100.7 "
	      "remote 192.0.2.1: status",
	      "run ip link set ip6tun mtu 1480: status", "run ip link set ip6tun up: status",
	      "run ip -6 addr add 2001:db8:f::2/64 dev ip6tun: status",
	      "run ip -6 addr add 2001:db8:10::/48 dev br0: status",
	      "run ip -6 route add 2000::/3 dev ip6tun: status",
	      "run wget -i /tmp/.tunnel_broker_url -O -: status"})
		EXPECT_TRUE(logged(line)) << line;
	EXPECT_EQ(read_file("/tmp/messages").value_or("").find("s3cret"), std::string::npos);
	EXPECT_FALSE(f_exists("/tmp/.tunnel_broker_url"));

	// End points that are no addresses make no tunnel; 6rd and 6to4 flush the LAN's prefix.
	sh(": >/tmp/messages");
	nvram_set("ipv6_tun_end_ipv4", "192.0.2.1 dev lo");
	ipv6in4_tunnel_setup("vlan2");
	EXPECT_TRUE(logged("ipv6_tun_end_ipv4"));
	EXPECT_EQ(read_file("/tmp/messages").value_or("").find("tunnel add"), std::string::npos);
	nvram_set("ipv6_typ", "ipv6rd");
	ipv6_tunnel_teardown("vlan2");
	EXPECT_TRUE(logged("run ip tunnel del vlan2: status"));
	EXPECT_TRUE(logged("run ip -6 addr flush dev br0 scope global: status"));
}
} // namespace
