// The PPP event scripts as pppd runs them (/tmp/ppp/ip-up and ip-down, links to rc) over crafted
// environments, and the multi-unit client's restart.
#include "scenario.h"

#include "platform/store.h"
#include "platform/sys.h"

#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{
using keys = std::vector<std::pair<std::string, std::string>>;

std::string file(const char *path) { return read_file(path).value_or(""); }
std::string out(const std::string &line) { return run({"/bin/sh", "-c", line}).out; }

// The store for one case; wan_testmode keeps wan_done out of the way where the case is about
// what the script itself stores (the end-to-end test runs the whole completion).
void configure(const keys &extra)
{
	nvram_clear();
	for (const auto &[k, v] :
	     keys{{"wan_ifname", "vlan2"}, {"lan_ifname", "br0"}, {"wan_testmode", "1"}})
		nvram_set(k, v);
	for (const auto &[k, v] : extra) nvram_set(k, v);
	sh("mkdir -p /tmp/ppp && ln -sf /sbin/rc /tmp/ppp/ip-up && ln -sf /sbin/rc "
	   "/tmp/ppp/ip-down && "
	   "rm -f /tmp/ppp/link /tmp/.action_pending; : > /tmp/messages");
}

// The script with pppd's arguments and only the given environment.
result event(const char *script, const keys &env, const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {"env", "-i", "PATH=" + std::string(getenv("PATH"))};
	for (const auto &[k, v] : env) argv.push_back(k + "=" + v);
	argv.push_back(std::string("/tmp/ppp/") + script);
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv);
}

const std::vector<std::string> pppd_args = {"ppp0", "vlan2", "0", "203.0.113.2", "203.0.113.1", ""};

const struct ipup_case {
	const char *name;
	keys store, env;
	keys want; // stored afterwards ("" for empty)
	const char *marker;
} ipup_cases[] = {
    {"pppoe",
     {{"wan_proto", "pppoe"}, {"wan_ipaddr", "0.0.0.0"}},
     {{"IFNAME", "ppp0"},
      {"IPLOCAL", "203.0.113.2"},
      {"IPREMOTE", "203.0.113.1"},
      {"DNS1", "198.51.100.1"},
      {"DNS2", "198.51.100.2"},
      {"AC_NAME", "lab-isp"},
      {"SRV_NAME", "isp-internet"},
      {"MTU", "1492"}},
     {{"wan_iface", "ppp0"},
      {"pppd_pppifname", "ppp0"},
      {"pppoe_ifname", "ppp0"},
      {"wan_ipaddr_buf", "0.0.0.0"},
      {"wan_ipaddr", "203.0.113.2"},
      {"wan_netmask", "255.255.255.255"},
      {"wan_gateway", "203.0.113.1"},
      {"wan_get_dns", "198.51.100.1 198.51.100.2"},
      {"ppp_get_ac", "lab-isp"},
      {"ppp_get_srv", "isp-internet"},
      {"wan_run_mtu", "1492"}},
     "ppp0"},
    // Debian's pppd sets no MTU, AC_NAME or SRV_NAME; blanks are dropped; DNS2 alone.
    {"pppoe_dual without names",
     {{"wan_proto", "pppoe_dual"}},
     {{"IFNAME", "ppp0"}, {"IPLOCAL", " 203.0.113.9 "}, {"DNS2", "198.51.100.2"}},
     {{"pppoe_ifname", "ppp0"},
      {"wan_ipaddr", "203.0.113.9"},
      {"wan_get_dns", "198.51.100.2"},
      {"ppp_get_ac", ""},
      {"wan_run_mtu", ""}},
     "ppp0"},
    {"pptp",
     {{"wan_proto", "pptp"}, {"wan_ipaddr", "10.1.1.2"}},
     {{"IFNAME", "ppp0"}, {"IPLOCAL", "203.0.113.2"}, {"IPREMOTE", "203.0.113.1"}},
     {{"wan_ipaddr_buf", "10.1.1.2"},
      {"pptp_get_ip", "203.0.113.2"},
      {"wan_ipaddr", "10.1.1.2"},
      {"pppoe_ifname", ""}},
     "ppp0"},
    {"l2tp",
     {{"wan_proto", "l2tp"}, {"wan_ipaddr", "10.1.1.2"}},
     {{"IFNAME", "ppp0"}, {"IPLOCAL", "203.0.113.2"}},
     {{"wan_ipaddr_buf", "10.1.1.2"}, {"l2tp_get_ip", "203.0.113.2"}, {"wan_ipaddr", "10.1.1.2"}},
     "ppp0"},
    // The peer's values are outside input: what is no address, no name or no number goes.
    {"hostile peer",
     {{"wan_proto", "pppoe"}, {"wan_ipaddr", "1.1.1.1"}},
     {{"IFNAME", "../etc/x"},
      {"IPLOCAL", "203.0.113.2;reboot"},
      {"IPREMOTE", "gateway"},
      {"DNS1", "1.2.3.4\nnameserver 6.6.6.6"},
      {"DNS2", "198.51.100.2"},
      {"AC_NAME", "ac\x1b[2Jname\x07"},
      {"MTU", "1492x"}},
     {{"wan_iface", "ppp0"},
      {"wan_ipaddr", "1.1.1.1"},
      {"wan_gateway", ""},
      {"wan_get_dns", "198.51.100.2"},
      {"ppp_get_ac", "ac[2Jname"},
      {"wan_run_mtu", ""}},
     "ppp0"},
};

TEST(PppEvents, IpupStoresWhatThePeerGaveChecked)
{
	for (const auto &c : ipup_cases) {
		configure(c.store);
		auto r = event("ip-up", c.env, pppd_args);
		EXPECT_EQ(r.status, 0) << c.name << r.err;
		for (const auto &[key, value] : c.want)
			EXPECT_EQ(stored(key), value) << c.name << " " << key;
		EXPECT_EQ(file("/tmp/ppp/link"), c.marker) << c.name;
	}
	// A pending action leaves the system to it; the fast path only completes the WAN.
	configure({{"wan_proto", "pppoe"}, {"wan_iface", "vlan2"}});
	sh(": > /tmp/.action_pending");
	EXPECT_EQ(
	    event("ip-up", {{"IFNAME", "ppp0"}, {"IPLOCAL", "203.0.113.2"}}, pppd_args).status,
	    255);
	EXPECT_FALSE(f_exists("/tmp/ppp/link"));
	EXPECT_EQ(stored("wan_ipaddr"), "");
	unlink("/tmp/.action_pending");
	configure({{"wan_proto", "pppoe"}, {"wan_iface", "vlan2"}});
	EXPECT_EQ(event("ip-up", {{"IFNAME", "ppp0"}}, {"wwan0", "fastpath"}).status, 0);
	EXPECT_EQ(stored("wan_iface"), "vlan2");
	EXPECT_FALSE(f_exists("/tmp/ppp/link"));
	// A link planted as the marker is replaced, never written through.
	configure({{"wan_proto", "pppoe"}});
	sh("echo keep > /tmp/victim && ln -s /tmp/victim /tmp/ppp/link");
	event("ip-up", {{"IFNAME", "ppp0"}}, pppd_args);
	EXPECT_EQ(file("/tmp/victim"), "keep\n");
	EXPECT_EQ(file("/tmp/ppp/link"), "ppp0");
}

const struct counter_case {
	const char *stored_in, *rcvd, *want_in;
} counter_cases[] = {
    {"100", "50", "150"},
    {"2147483600", "100", "2147483700"},        // past 2^31
    {"4294967290", "4294967290", "8589934580"}, // past 2^32, the link's count too
    {"", "", "0"},
    {"junk", "7", "7"},
};

TEST(PppEvents, IpdownUndoesTheLinkAndKeepsCounters)
{
	for (const auto &c : counter_cases) {
		configure({{"wan_proto", "pppoe"},
		           {"ppp_traffic", "1"},
		           {"ppp_byte_in", c.stored_in},
		           {"ppp_byte_out", "5"},
		           {"pppoe_ifname", "ppp0"},
		           {"pppd_pppifname", "ppp0"}});
		sh("echo -n ppp0 > /tmp/ppp/link");
		auto r = event("ip-down",
		               {{"IFNAME", "ppp0"}, {"BYTES_RCVD", c.rcvd}, {"BYTES_SENT", "1"}},
		               pppd_args);
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_EQ(stored("ppp_byte_in"), c.want_in) << c.stored_in << "+" << c.rcvd;
		EXPECT_EQ(stored("ppp_byte_out"), "6");
		EXPECT_GT(std::stoll(stored("ppp_byte_stamp")), 1087818159LL);
		EXPECT_EQ(stored("pppoe_ifname"), "");
		EXPECT_EQ(stored("pppd_pppifname"), "");
		EXPECT_FALSE(f_exists("/tmp/ppp/link"));
	}
	// PPTP: the physical gateway back as the default route, and the tunnel masqueraded.
	sh("ip link add pptpwan type veth peer name pptpwanp && ip addr add 10.9.0.2/24 dev "
	   "pptpwan "
	   "&& ip link set pptpwan up");
	configure(
	    {{"wan_proto", "pptp"}, {"wan_gateway_buf", "10.9.0.1"}, {"pptp_ifname", "pptpwan"}});
	EXPECT_EQ(event("ip-down", {{"IFNAME", "ppp0"}}, pppd_args).status, 1);
	EXPECT_EQ(stored("wan_gateway"), "10.9.0.1");
	EXPECT_NE(out("ip route show default").find("via 10.9.0.1"), std::string::npos);
	EXPECT_NE(out("iptables-save -t nat").find("-A POSTROUTING -o pptpwan -j MASQUERADE"),
	          std::string::npos);
	// L2TP: the host route to the server goes, the physical gateway is the default again.
	configure({{"wan_proto", "l2tp"},
	           {"wan_ifname", "pptpwan"},
	           {"wan_gateway_buf", "10.9.0.1"},
	           {"l2tp_server_ip", "10.9.0.50"},
	           {"wan_get_dns", "10.9.0.53"}});
	sh("ip route del default; ip route add 10.9.0.50/32 via 10.9.0.1 dev pptpwan");
	EXPECT_EQ(event("ip-down", {{"IFNAME", "ppp0"}}, pppd_args).status, 1);
	EXPECT_EQ(stored("wan_gateway"), "10.9.0.1");
	EXPECT_EQ(stored("wan_get_dns"), "");
	EXPECT_EQ(out("ip route show 10.9.0.50"), "");
	EXPECT_NE(out("ip route show default").find("via 10.9.0.1 dev pptpwan"), std::string::npos);
	sh("ip link del pptpwan");
	// A pending action: nothing is undone.
	configure({{"wan_proto", "pppoe"}, {"pppoe_ifname", "ppp0"}});
	sh(": > /tmp/.action_pending");
	EXPECT_EQ(event("ip-down", {{"IFNAME", "ppp0"}}, pppd_args).status, 255);
	EXPECT_EQ(stored("pppoe_ifname"), "ppp0");
	unlink("/tmp/.action_pending");
}

// The multi-unit client: a pid from the store is signalled only when it is the client's, the
// restart hands the password on its command line and the command log masks it.
TEST(PppEvents, DisconnectedPppoeRestartsTheUnitClient)
{
	configure({{"ppp_demand", "1"},
	           {"ppp_username", "unit0"},
	           {"ppp_passwd", "s3cret-pw"},
	           {"wan_mtu", "1492"},
	           {"ppp_redialperiod", "30"},
	           {"ppp_idletime", "2"},
	           {"debug_mask", "2"},
	           {"wan_get_dns", "1.1.1.1"}});
	sh("sleep 60 & echo $! > /tmp/victim.pid");
	std::string victim = file("/tmp/victim.pid");
	victim.pop_back();
	nvram_set("pppoe_pid0", victim);
	sh(": > /lab/trace");
	EXPECT_EQ(run({"service", "disconnected_pppoe", "main", "0"}).status, 0);
	EXPECT_EQ(kill(std::stoi(victim), 0), 0) << "a process that is no PPPoE client lives on";
	EXPECT_TRUE(logged("pppoe_pid0"));
	// The client is left running: its call reaches the trace a moment later.
	for (int i = 0; i < 200 && traced().find("pppoecd") == std::string::npos; i++)
		usleep(10000);
	std::string trace = traced();
	EXPECT_NE(
	    trace.find("pppoecd vlan2 -u unit0 -p s3cret-pw -r 1492 -t 1492 -i 120 -I 10 -T 20 "
	               "-P 0 -N 5 -C disconnected_pppoe -R -k\n"),
	    std::string::npos)
	    << trace;
	EXPECT_EQ(stored("wan_get_dns"), "");
	EXPECT_EQ(sh("test -L /tmp/ppp/set-pppoepid"), 0);
	EXPECT_TRUE(logged("pppoecd vlan2 -u unit0 -p *** -r 1492"));
	EXPECT_EQ(file("/tmp/messages").find("s3cret-pw"), std::string::npos);

	// The running client's pid is its own: signalled.
	pid_t client = pidof("pppoecd");
	ASSERT_GT(client, 1);
	nvram_set("pppoe_pid0", std::to_string(client));
	run({"service", "disconnected_pppoe", "main", "0"});
	waitfordead("pppoecd", 1);
	EXPECT_NE(kill(client, 0), 0) << "the old client was stopped";
	killall("pppoecd", SIGTERM);
	kill(std::stoi(victim), SIGKILL);
}
} // namespace
