// PPTP, L2TP and the heartbeat login: their files (golden text, read by Debian's pppd and
// xl2tpd), values that would add to a shell line, a file or a rule, xl2tpd's control pipe, the
// redial daemon and the forced dial, and the links end to end against the lab ISP's L2TP and
// PPTP servers (the tunnel and the call are real, the PPP step is the lab's pppd).
#include "scenario.h"

#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "wan/wan.h"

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
	                   {"wan_ipaddr", "198.51.100.50"},
	                   {"wan_netmask", "255.255.255.0"},
	                   {"wan_dns", "198.51.100.1"},
	                   {"pptp_wan_gateway", "198.51.100.1"},
	                   {"l2tp_wan_gateway", "198.51.100.1"},
	                   {"pptp_server_name", "isp.example"},
	                   {"l2tp_server_name", "isp.example"},
	                   {"debug_mask", "2"}};
	seed_store(base, extra);
}

std::string file(const char *path) { return read_file(path).value_or(""); }
std::string out(const std::string &line) { return run({"/bin/sh", "-c", line}).out; }
bool has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

mode_t mode_of(const char *path)
{
	struct stat st {
	};
	return lstat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

// ---- the files -----------------------------------------------------------------------------

std::string golden(const std::string &name)
{
	std::string here = __FILE__;
	return here.substr(0, here.rfind('/')) + "/../golden/tunnels/" + name;
}

// xl2tpd reads its file at start: it listens on a good one and exits on a field it does not
// know ("Unknown field").
std::string xl2tpd_reads(const std::string &text)
{
	static int check = 0;
	std::string log = "/tmp/check." + std::to_string(++check) + ".log";
	write_file("/tmp/check.conf", text, 0600);
	sh("xl2tpd -D -c /tmp/check.conf -p /tmp/check.pid -C /tmp/check-control >" + log +
	   " 2>&1 & echo $! >/tmp/check.xpid");
	auto gone = [] { return sh("kill -0 $(cat /tmp/check.xpid) 2>/dev/null") != 0; };
	eventually([&] { return has(file(log.c_str()), "Listening") || gone(); }, 5);
	sh("kill $(cat /tmp/check.xpid) 2>/dev/null");
	eventually(gone, 5);
	return file(log.c_str());
}

enum file_kind { pptp_file, l2tp_file, xl2tpd_file, bpalogin_file };

std::optional<std::string> generated(file_kind kind)
{
	switch (kind) {
	case pptp_file:
		return pptp_options(nvram_safe_get("pptp_server_name"), "lab");
	case l2tp_file:
		return l2tp_options("lab");
	case xl2tpd_file:
		return xl2tpd_conf("lab");
	case bpalogin_file:
		return bpalogin_conf(choose_heartbeat_server());
	}
	return std::nullopt;
}

const struct file_case {
	const char *name;
	file_kind kind;
	keys extra;
} file_cases[] = {
    {"pptp_static.options", pptp_file, {{"mtu_enable", "1"}, {"wan_mtu", "1400"}}},
    {"pptp_demand_sync.options",
     pptp_file,
     {{"ppp_demand", "1"},
      {"ppp_idletime", "5"},
      {"pptp_synchronous", "1"},
      {"pptp_encrypt", "1"},
      {"pptp_extraoptions", "lcp-max-configure 12"}}},
    {"pptp_reorder.options",
     pptp_file,
     {{"pptp_reorder", "1"}, {"pptp_server_name", "198.51.100.1"}}},
    {"l2tp.options", l2tp_file, {}},
    {"l2tp_demand.options",
     l2tp_file,
     {{"ppp_demand", "1"},
      {"ppp_idletime", "2"},
      {"mtu_enable", "1"},
      {"wan_mtu", "1400"},
      {"l2tp_encrypt", "1"},
      {"ipv6_enable", "1"}}},
    {"xl2tpd.conf", xl2tpd_file, {{"l2tp_server_ip", "198.51.100.1"}}},
    {"xl2tpd_unresolved.conf",
     xl2tpd_file,
     {{"l2tp_server_ip", "0.0.0.0"},
      {"l2tp_req_chap", "1"},
      {"l2tp_ref_pap", "1"},
      {"l2tp_req_auth", "1"}}},
    {"bpalogin_domain.conf", bpalogin_file, {{"wan_get_domain", "vic.hb.example"}}},
    {"bpalogin_server.conf", bpalogin_file, {{"hb_server_ip", "10.0.0.9"}}},
    {"bpalogin_gateway.conf",
     bpalogin_file,
     {{"hb_server_ip", "0.0.0.0"},
      {"wan_get_domain", "isp.example"},
      {"wan_gateway", "198.51.100.1"}}},
};

TEST(TunnelFiles, AreGoldenAndTheirDaemonsReadThem)
{
	for (const auto &c : file_cases) {
		configure(c.extra);
		auto text = generated(c.kind);
		ASSERT_TRUE(text) << c.name;
		std::string want = file(golden(c.name).c_str());
		EXPECT_TRUE(*text == want) << c.name << ": differs from " << golden(c.name) << "\n"
		                           << *text;
		if (*text != want) { // for review: LAB_STATE=DIR keeps /lab
			mkdir("/lab/golden", 0755);
			write_file(("/lab/golden/" + std::string(c.name)).c_str(), *text);
		}
		if (c.kind == pptp_file || c.kind == l2tp_file) {
			// xl2tpd hands pppd the call's line; pptp is pppd's pty.
			auto check = c.kind == l2tp_file ? pppd_dryrun(*text, {"/dev/null"})
			                                 : pppd_dryrun(*text);
			EXPECT_EQ(check.status, 0) << c.name << "\n" << check.out << check.err;
			EXPECT_TRUE(has(check.out, "user lab")) << c.name << "\n" << check.out;
		}
		if (c.kind == xl2tpd_file) {
			std::string log = xl2tpd_reads(*text);
			EXPECT_TRUE(has(log, "Listening")) << c.name << "\n" << log;
		}
	}
	// The check tells a file xl2tpd refuses.
	std::string refused = xl2tpd_reads("[global]\nport = 1701\nbogus field = 1\n");
	EXPECT_TRUE(has(refused, "Unknown field")) << refused;
}

// The pty line runs through pppd's shell: a server that is neither a host name nor an address,
// or a local address that is none, writes no file.
TEST(TunnelFiles, ValuesThatWouldAddToTheFilesOrThePtyLineAreRefused)
{
	const struct {
		file_kind kind;
		const char *key, *value;
	} refusals[] = {
	    {pptp_file, "pptp_server_name", "isp.example;reboot"},
	    {pptp_file, "pptp_server_name", "isp.example --nolaunchpppd' plugin x"},
	    {pptp_file, "pptp_server_name", "$(reboot)"},
	    {pptp_file, "wan_ipaddr", "198.51.100.50;reboot"},
	    {l2tp_file, "ppp_username", "lab\nplugin /tmp/x.so"},
	    {xl2tpd_file, "l2tp_server_name", "isp]\n[lac x"},
	    {xl2tpd_file, "l2tp_server_name", "isp example"},
	    {bpalogin_file, "ppp_passwd", "secret\nauthserver 10.9.9.9"},
	    {bpalogin_file, "ppp_username", "lab authserver"},
	    {bpalogin_file, "hb_server_ip", "10.0.0.9\nlocalport 1"},
	};
	for (const auto &r : refusals) {
		configure({{r.key, r.value}, {"wan_get_domain", "vic.hb.example"}});
		if (r.kind == l2tp_file) {
			EXPECT_FALSE(l2tp_options(nvram_safe_get(r.key))) << r.key;
		} else {
			EXPECT_FALSE(generated(r.kind)) << r.key << " " << r.value;
		}
		EXPECT_TRUE(logged(r.key)) << r.key;
	}
	// The owner's extra options stay one line; the user name a quoted word.
	configure({{"pptp_extraoptions", "debug\nplugin /tmp/x.so"}});
	auto text = pptp_options("isp.example", "it's \"me\"");
	ASSERT_TRUE(text);
	EXPECT_FALSE(has(*text, "plugin")) << *text;
	EXPECT_TRUE(logged("pptp_extraoptions"));
	auto check = pppd_dryrun(*text);
	EXPECT_TRUE(has(check.out, "user it's \\\"me\\\"\t")) << check.out;
	// A user name xl2tpd would cut at a comment sign leaves its name line out.
	configure({});
	auto conf = xl2tpd_conf("lab;x");
	ASSERT_TRUE(conf);
	EXPECT_FALSE(has(*conf, "name =")) << *conf;
	EXPECT_TRUE(logged("ppp_username"));
}

// ---- xl2tpd's control pipe -----------------------------------------------------------------

TEST(L2tpControl, WrittenDirectlyOnceXl2tpdReadsAndNeverCreated)
{
	configure({});
	// A reader that comes late: the write waits for it.
	sh("mkfifo -m 600 /tmp/control");
	std::thread reader([] { sh("sleep 0.5; cat /tmp/control > /tmp/control.read"); });
	EXPECT_EQ(l2tp_control("/tmp/control", "isp.example", 3), 0);
	reader.join();
	EXPECT_EQ(file("/tmp/control.read"), "c isp.example\n");
	// No reader within the time: logged, not written.
	EXPECT_EQ(l2tp_control("/tmp/control", "isp.example", 1), -1);
	EXPECT_TRUE(logged("control pipe /tmp/control"));
	// No pipe: none is made; a file in its place is no pipe.
	EXPECT_EQ(l2tp_control("/tmp/no-control", "isp.example", 1), -1);
	EXPECT_FALSE(f_exists("/tmp/no-control"));
	write_file("/tmp/plain", "");
	EXPECT_EQ(l2tp_control("/tmp/plain", "isp.example", 1), -1);
	EXPECT_EQ(file("/tmp/plain"), "");
	// A server that is no host name never reaches the pipe.
	EXPECT_EQ(l2tp_control("/tmp/control", "x\nc y", 1), -1);
}

// ---- the links end to end ------------------------------------------------------------------

bool wan_is_up() { return stored("wanup") == "1"; }

void expect_link_up(const char *address_key)
{
	ASSERT_TRUE(eventually(wan_is_up))
	    << file("/lab/pppd.log") << file("/tmp/messages") << traced();
	EXPECT_EQ(file("/tmp/ppp/link"), "ppp0");
	EXPECT_EQ(stored(address_key), "203.0.113.2");
	EXPECT_EQ(stored("wan_gateway"), "203.0.113.1");
	EXPECT_EQ(stored("wan_get_dns"), "198.51.100.1 198.51.100.2");
	EXPECT_EQ(mode_of("/tmp/ppp"), 0700u);
	for (const char *secrets : {"/tmp/ppp/pap-secrets", "/tmp/ppp/chap-secrets"}) {
		EXPECT_EQ(mode_of(secrets), 0600u) << secrets;
		EXPECT_EQ(file(secrets), "\"lab\" * \"lab-secret\" *\n");
	}
	EXPECT_FALSE(has(file("/tmp/messages"), "lab-secret"));
	EXPECT_TRUE(pidof("redial") > 0);
}

void expect_link_down()
{
	ASSERT_EQ(run({"service", "wan", "stop"}).status, 0);
	EXPECT_TRUE(eventually([] { return sh("ip link show ppp0 2>/dev/null") != 0; }));
	EXPECT_FALSE(f_exists("/tmp/ppp/link"));
	EXPECT_EQ(pidof("pppd"), -1);
	EXPECT_EQ(stored("wanup"), "0");
}

TEST(L2tp, TunnelAndCallWithTheIspsLnsThenIpup)
{
	configure({{"wan_proto", "l2tp"}});
	ASSERT_EQ(run({"service", "wan_boot", "start"}).status, 0);
	expect_link_up("l2tp_get_ip");
	// The server's name was asked of the ISP's DNS server over the physical WAN.
	EXPECT_EQ(stored("l2tp_server_ip"), "198.51.100.1");
	EXPECT_TRUE(has(file("/tmp/xl2tpd/xl2tpd.conf"), "lns = 198.51.100.1\n"));
	EXPECT_EQ(mode_of("/tmp/xl2tpd"), 0700u);
	EXPECT_EQ(mode_of("/var/run/xl2tpd"), 0755u);
	// The ISP's xl2tpd had the call and started its pppd; ours ran pppd on the call's line.
	EXPECT_TRUE(has(file("/lab/ppp-sessions"), "isplns ")) << file("/lab/ppp-sessions");
	EXPECT_TRUE(has(traced(), "passive nodetach : name lab file /tmp/ppp/options.l2tp"))
	    << traced();
	EXPECT_TRUE(pidof("xl2tpd") > 0);
	expect_link_down();
	EXPECT_EQ(pidof("xl2tpd"), -1);
}

// The physical WAN under the tunnel faces the ISP: nothing new comes in from it, as from the
// tunnel; the LAN-side interfaces keep their way out.
TEST(L2tp, ThePhysicalWanIsNoLanSideInterface)
{
	configure({{"wan_proto", "l2tp"}});
	ASSERT_EQ(run({"service", "wan_boot", "start"}).status, 0);
	expect_link_up("l2tp_get_ip");
	std::string forward = out("iptables -S FORWARD");
	EXPECT_FALSE(has(forward, "-A FORWARD -i vlan2 -m state --state NEW -j ACCEPT\n"))
	    << forward;
	EXPECT_FALSE(has(forward, "-A FORWARD -i ppp0 -m state --state NEW -j ACCEPT\n"))
	    << forward;
	EXPECT_TRUE(has(forward, "-A FORWARD -i vlan1 -m state --state NEW -j ACCEPT\n"))
	    << forward;
	expect_link_down();
}

TEST(L2tp, OverADhcpLeaseTheServersRouteStaysThroughTheStart)
{
	configure({{"wan_proto", "l2tp"}, {"l2tp_use_dhcp", "1"}, {"wan_ipaddr", ""}});
	sh("ip monitor route > /tmp/routes.log 2>&1 & echo $! > /tmp/monitor.pid");
	ASSERT_EQ(run({"service", "wan_boot", "start"}).status, 0);
	expect_link_up("l2tp_get_ip");
	EXPECT_EQ(stored("l2tp_server_ip"), "198.51.100.1");
	sh("kill $(cat /tmp/monitor.pid)");
	std::string routes = file("/tmp/routes.log");
	// The lease handler replaces the gateway's host route by the server's (here the same
	// route): that deletion is the only one; the L2TP start keeps the route it leads over.
	size_t deletions = 0;
	for (size_t at = 0; (at = routes.find("Deleted 198.51.100.1 via", at)) != std::string::npos;
	     at++)
		deletions++;
	EXPECT_EQ(deletions, 1u) << routes;
	EXPECT_TRUE(has(out("ip route show 198.51.100.1"), "via 198.51.100.1 dev vlan2"));
	expect_link_down();
}

TEST(Pptp, ControlConnectionToTheIspsPptpdThenIpup)
{
	for (const char *dhcp : {"0", "1"}) {
		configure({{"wan_proto", "pptp"}, {"pptp_use_dhcp", dhcp}});
		sh(": > /lab/ppp-sessions");
		ASSERT_EQ(run({"service", "wan_boot", "start"}).status, 0);
		expect_link_up("pptp_get_ip");
		EXPECT_EQ(stored("pptp_server_ip"), "198.51.100.1");
		EXPECT_EQ(mode_of("/tmp/ppp/options.pptp"), 0600u);
		// The ISP's pptpd took the call from our WAN address and started its pppd.
		std::string local = stored("wan_ipaddr");
		EXPECT_TRUE(has(file("/lab/ppp-sessions"), "pptpctrl "))
		    << file("/lab/ppp-sessions");
		EXPECT_TRUE(has(file("/lab/ppp-sessions"), "ipparam " + local)) << local;
		EXPECT_TRUE(has(file("/tmp/ppp/options.pptp"), "--localbind " + local + " "));
		expect_link_down();
		EXPECT_EQ(pidof("pptp"), -1);
	}
}

// The Done-when case: a server name with a ';' or a blank starts nothing and is logged.
TEST(Tunnels, ServerNameWithSemicolonOrBlankStartsNothing)
{
	for (const char *proto : {"pptp", "l2tp"}) {
		for (const char *name : {"isp.example;reboot", "isp example"}) {
			std::string key = std::string(proto) + "_server_name";
			configure({{"wan_proto", proto}, {key, name}});
			ASSERT_EQ(run({"service", "wan_boot", "start"}).status, 0);
			EXPECT_FALSE(has(traced(), "pppd")) << proto << " " << name << traced();
			EXPECT_EQ(pidof("xl2tpd"), -1);
			EXPECT_FALSE(f_exists("/tmp/ppp/options.pptp"));
			EXPECT_FALSE(f_exists("/tmp/xl2tpd/xl2tpd.conf"));
			EXPECT_TRUE(logged(key)) << key;
		}
	}
}

// ---- the heartbeat login -------------------------------------------------------------------

TEST(Heartbeat, LeaseStartsTheLoginAndHbConnectCompletesTheWan)
{
	configure({{"wan_proto", "heartbeat"}, {"wan_ipaddr", ""}});
	ASSERT_EQ(run({"service", "wan_boot", "start"}).status, 0);
	ASSERT_TRUE(eventually([] { return has(traced(), "bpalogin -c /tmp/bpalogin.conf"); }))
	    << traced();
	// The lab ISP's domain is none of the login domains: the gateway is the login server.
	EXPECT_EQ(stored("hb_server_name"), "198.51.100.1");
	EXPECT_EQ(mode_of("/tmp/bpalogin.conf"), 0600u);
	EXPECT_TRUE(has(file("/tmp/bpalogin.conf"), "authserver 198.51.100.1\n"));
	EXPECT_FALSE(has(file("/tmp/bpalogin.conf"), "authdomain"));
	EXPECT_TRUE(pidof("bpalogin") > 0);
	EXPECT_NE(stored("wanup"), "1"); // the login completes the WAN, not the lease

	std::string local = stored("wan_ipaddr");
	ASSERT_EQ(run({"hb_connect", "5050", "hb0", "198.51.100.1"}).status, 1);
	EXPECT_EQ(stored("wanup"), "1");
	EXPECT_EQ(file("/tmp/ppp/link"), "hb0");
	std::string rules = out("iptables-save -t filter");
	EXPECT_TRUE(has(rules, "-A INPUT -s 198.51.100.1/32 -d " + local +
	                           "/32 -i vlan2 -p udp -m udp --dport 5050 -j ACCEPT"))
	    << rules;

	// Logged out with "1": the marker goes, the WAN stays.
	ASSERT_EQ(run({"hb_disconnect", "1"}).status, 0);
	EXPECT_FALSE(f_exists("/tmp/ppp/link"));
	EXPECT_EQ(stored("wanup"), "1");
	ASSERT_EQ(run({"hb_disconnect", "0"}).status, 0);
	EXPECT_EQ(stored("wanup"), "0");
}

// bpalogin's arguments go into the rule as the values they are, or no rule is added.
TEST(Heartbeat, HbConnectRuleTakesCheckedValuesOnly)
{
	configure({{"wan_proto", "heartbeat"}});
	sh("ip addr add 198.51.100.50/24 dev vlan2; ip link set vlan2 up");
	const struct {
		const char *port, *server;
	} hostile[] = {
	    {"5050 -j DROP", "198.51.100.1"}, {"5050;iptables -F", "198.51.100.1"},
	    {"5050", "198.51.100.1 -j DROP"}, {"5050", "0/0"},
	    {"70000", "198.51.100.1"},
	};
	for (const auto &h : hostile) {
		sh(": > /tmp/messages");
		run({"hb_connect", h.port, "hb0", h.server});
		std::string rules = out("iptables-save -t filter");
		EXPECT_FALSE(has(rules, "--dport 5050 ") || has(rules, "-s 0.0.0.0/0 -d"))
		    << h.port << h.server << rules;
		EXPECT_TRUE(logged("hb_connect")) << h.port << " " << h.server;
	}
}

TEST(Redial, ForcedDialRestartsTheLoginAndTheRedialDaemon)
{
	configure({{"wan_proto", "heartbeat"},
	           {"wan_get_domain", "vic.hb.example"},
	           {"ppp_redialperiod", "45"}});
	ASSERT_EQ(run({"service", "force_to_dial", "start"}).status, 0);
	EXPECT_EQ(stored("hb_server_name"), "sm-server.vic.hb.example");
	EXPECT_TRUE(has(file("/tmp/bpalogin.conf"), "authdomain vic.hb.example\n"));
	// The daemon is started in the background: it may come a moment after the handler returns.
	pid_t first = -1;
	ASSERT_TRUE(eventually([&first] { return (first = pidof("redial")) > 0; }));
	EXPECT_TRUE(has(traced(), "redial 45\n")) << traced();
	char target[64] = {};
	ASSERT_GT(readlink("/tmp/ppp/redial", target, sizeof(target) - 1), 0);
	EXPECT_STREQ(target, "/sbin/redial");

	// After a login this boot, bpalogin is told so; the redial daemon is a new one, alone.
	write_file("/tmp/hb_connect_success", "");
	ASSERT_EQ(run({"service", "force_to_dial", "start"}).status, 0);
	EXPECT_TRUE(has(traced(), "bpalogin -c /tmp/bpalogin.conf -t\n")) << traced();
	EXPECT_TRUE(eventually([first] {
		auto now = pidsof("redial");
		return now.size() == 1 && now[0] != first;
	}));
	ASSERT_EQ(run({"service", "redial", "stop"}).status, 0);
	EXPECT_TRUE(eventually([] { return pidof("redial") == -1; }));
}
} // namespace
