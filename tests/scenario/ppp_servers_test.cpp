// The PPP servers: the PPPoE server answers the LAN client's discovery (Debian's pppoe -A), the
// PPTP server listens, their pppd options parse in Debian's pppd, the secrets and RADIUS files,
// and the session scripts: the peer records under concurrent sessions of "bob" and "bobby",
// hostile peer names and RADIUS values, and the queues a RADIUS limit sets.
#include "scenario.h"

#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "services/pppservers.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
using keys = store_keys;

void configure(const keys &extra)
{
	const keys base = {{"lan_ifname", "br0"},
	                   {"lan_ipaddr", "192.168.1.1"},
	                   {"lan_netmask", "255.255.255.0"},
	                   {"wan_proto", "dhcp"},
	                   {"pppoeserver_enabled", "1"},
	                   {"pppoeserver_interface", "vlan1"},
	                   {"vlan1_ipaddr", "192.168.1.1"},
	                   {"pppoeserver_chaps", "bob:bob-pw:0.0.0.0:on bobby:x:192.168.1.201:on"},
	                   {"pppoeserver_mtu", "1492"},
	                   {"pppoeserver_mru", "1492"},
	                   {"pppoeserver_lcpechoint", "60"},
	                   {"pppoeserver_lcpechofail", "5"},
	                   {"pppoeserver_idle", "0"},
	                   {"pppoeserver_sessionlimit", "4"},
	                   {"pppoeserver_clcount", "16"},
	                   {"pppoeserver_pool", "192.168.1.200"},
	                   {"pptpd_enable", "1"},
	                   {"pptpd_mtu", "1436"},
	                   {"pptpd_mru", "1436"},
	                   {"pptpd_conn", "16"},
	                   {"pptpd_lip", "192.168.1.1"},
	                   {"pptpd_rip", "192.168.1.220-235"},
	                   {"pptpd_auth", "bob * bob-pw *"}};
	seed_store(base, extra);
	sh("ip link set vlan1 up");
}

std::string file(const char *path) { return read_file(path).value_or(""); }

mode_t mode_of(const char *path)
{
	struct stat st;
	return lstat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

// The argument vector of the running process of that name, blank-separated.
std::string command_line(const char *name)
{
	pid_t pid = pidof(name);
	if (pid < 1) return "";
	std::string args = file(("/proc/" + std::to_string(pid) + "/cmdline").c_str());
	for (char &c : args)
		if (c == '\0') c = ' ';
	return args;
}

// The PPPoE client of the LAN peer asks for access concentrators (an ordinary copy of Debian's
// set-user-id pppoe, in the peer's own /run).
std::string discovery()
{
	return on_peer("lan", {"sh", "-c",
	                       "cp /usr/sbin/pppoe /run/pppoe-client && "
	                       "/run/pppoe-client -I eth0 -A -t 2"})
	    .out;
}

// pppd's call of a session script: its argument vector and a clean environment (plus env,
// "NAME=value" words).
std::string session_line(const std::string &script, const std::string &pid, const std::string &peer,
                         const std::string &ifname, const std::string &env = "")
{
	return "env -i PATH=/sbin:/usr/sbin:/bin:/usr/bin PPPD_PID=" + pid + " PEERNAME='" + peer +
	       "' " + env + " " + script + " " + ifname + " eth0 0 10.0.0.1 10.0.1." + pid +
	       " 198.51.100.7";
}
} // namespace

TEST(PppoeServer, AnswersTheLanClientsDiscoveryAndStopsClean)
{
	configure({});
	EXPECT_EQ(run({"service", "pppoeserver", "start"}).status, 0);
	ASSERT_TRUE(eventually([] { return pidof("pppoe-server") > 0; }));
	std::string found = discovery();
	EXPECT_NE(found.find("Access-Concentrator:"), std::string::npos) << found;

	std::string args = command_line("pppoe-server");
	EXPECT_NE(args.find("-I vlan1 -L 192.168.1.1 -i -x 4 -N 16 -R 192.168.1.200 -X "
	                    "/var/run/pppoeserver.pid -O /tmp/pppoeserver/pppoe-server-options"),
	          std::string::npos)
	    << args;
	// Debian's server has no kernel-mode sessions: the option is left out, logged.
	EXPECT_EQ(args.find(" -k"), std::string::npos) << args;
	EXPECT_TRUE(logged("the installed server has no -k: left out"));
	EXPECT_EQ(mode_of("/tmp/pppoeserver"), 0700u);
	EXPECT_EQ(mode_of("/tmp/pppoeserver/chap-secrets"), 0600u);
	EXPECT_EQ(mode_of("/tmp/pppoeserver/ip-up.sh"), 0700u);
	std::string rules = run({"iptables", "-S", "FORWARD"}).out;
	EXPECT_NE(rules.find("-A FORWARD -i ppp+ -j ACCEPT"), std::string::npos) << rules;
	EXPECT_NE(rules.find("-A FORWARD -o ppp+ -j ACCEPT"), std::string::npos) << rules;

	// A second start adds no second pair of rules.
	run({"service", "pppoeserver", "start"});
	rules = run({"iptables", "-S", "FORWARD"}).out;
	EXPECT_EQ(rules.find("-i ppp+"), rules.rfind("-i ppp+")) << rules;

	EXPECT_EQ(run({"service", "pppoeserver", "stop"}).status, 0);
	EXPECT_LT(pidof("pppoe-server"), 1);
	EXPECT_FALSE(f_exists("/tmp/pppoeserver/pppoe-server-options"));
	EXPECT_FALSE(f_exists("/tmp/pppoeserver/ip-up.sh"));
	rules = run({"iptables", "-S", "FORWARD"}).out;
	EXPECT_EQ(rules.find("ppp+"), std::string::npos) << rules;
}

// The firewall's start loads its rule set, then restarts the server, whose rules come back.
TEST(PppoeServer, FirewallStartRestartsTheServer)
{
	configure({});
	run({"service", "pppoeserver", "start"});
	ASSERT_TRUE(eventually([] { return pidof("pppoe-server") > 0; }));
	pid_t before = pidof("pppoe-server");
	EXPECT_EQ(run({"service", "firewall", "start"}).status, 0);
	ASSERT_TRUE(eventually([] { return pidof("pppoe-server") > 0; }));
	EXPECT_NE(pidof("pppoe-server"), before);
	std::string rules = run({"iptables", "-S", "FORWARD"}).out;
	EXPECT_NE(rules.find("-A FORWARD -i ppp+ -j ACCEPT"), std::string::npos) << rules;
	EXPECT_NE(discovery().find("Access-Concentrator:"), std::string::npos);
}

TEST(PppServers, OptionsParseInDebiansPppd)
{
	const struct {
		const char *name;
		keys extra;
		std::string (*options)();
	} cases[] = {
	    {"pppoe local users", {}, pppoeserver_options},
	    {"pppoe br0 tuned",
	     {{"pppoeserver_interface", "br0"},
	      {"pppoeserver_bsdcomp", "1"},
	      {"pppoeserver_deflate", "1"},
	      {"pppoeserver_lzs", "1"},
	      {"pppoeserver_mppc", "1"},
	      {"pppoeserver_encryption", "1"},
	      {"wan_wins", "192.168.1.5"},
	      {"wan_dns", "198.51.100.1"}},
	     pppoeserver_options},
	    {"pppoe radius", {{"pppoeradius_enabled", "1"}}, pppoeserver_options},
	    {"pptp", {}, pptpd_options},
	    {"pptp tuned",
	     {{"pptpd_forcemppe", "1"},
	      {"dnsmasq_enable", "1"},
	      {"pptpd_wins1", "192.168.1.5"},
	      {"pptpd_dns1", "192.168.1.6"},
	      {"pptpd_dns2", "192.168.1.7"},
	      {"ipv6_enable", "1"}},
	     pptpd_options},
	    {"pptp radius", {{"pptpd_radius", "1"}}, pptpd_options},
	};
	for (const auto &c : cases) {
		configure(c.extra);
		std::string text = c.options();
		// The RADIUS plug-in reads its configuration as it loads.
		if (text.find("radius-config-file") != std::string::npos) {
			sh("mkdir -p /tmp/pppoeserver/radius /tmp/pptpd/radius");
			write_file("/tmp/pppoeserver/radius/radiusclient.conf",
			           pppoeserver_radiusclient());
			write_file("/tmp/pptpd/radius/radiusclient.conf", pptpd_radiusclient());
		}
		// The users' secrets, where Debian's pppd looks for them (its chap-secrets option
		// is the router's).
		write_file("/etc/ppp/chap-secrets",
		           text.find("pptpd") != std::string::npos
		               ? nvram_safe_get("pptpd_auth") + "\n"
		               : pppoeserver_chap_secrets(),
		           0600);
		// The servers hand each session its device on pppd's command line.
		auto check = pppd_dryrun(text + "pty /bin/true\n");
		EXPECT_EQ(check.status, 0) << c.name << "\n" << text << check.out << check.err;
		EXPECT_EQ(text.find("\ndebug\n"), std::string::npos) << c.name;
	}
}

TEST(PppServers, SecretsAndRadiusFiles)
{
	// Entries: only whole ones that are on; 0.0.0.0 is any address; quotes and backslashes stay
	// inside their quoted word; an entry without a usable address is left out (logged).
	configure(
	    {{"pppoeserver_chaps",
	      "bob:pw:0.0.0.0:on eve:x:0.0.0.0:off short:x:0.0.0.0 it's:a\\b'\":192.168.1.9:on "
	      "mal:x:1.2.3.4\";plugin:on"}});
	EXPECT_EQ(pppoeserver_chap_secrets(),
	          "'bob' * 'pw' *\n'it\\'s' * 'a\\\\b\\'\"' 192.168.1.9\n");
	EXPECT_TRUE(logged("pppoeserver_chaps"));

	const struct {
		const char *backup;
		bool two;
	} backups[] = {{"", false}, {"0.0.0.0", false}, {"192.0.2.11", true}};
	for (const auto &b : backups) {
		configure({{"pppoeradius_enabled", "1"},
		           {"pppoeserver_authserverip", "192.0.2.10"},
		           {"pppoeserver_authserverport", "1812"},
		           {"pppoeserver_acctserverport", "1813"},
		           {"pppoeserver_sharedkey", "key-one"},
		           {"pppoeserver_authserverip_backup", b.backup},
		           {"pppoeserver_authserverport_backup", "1814"},
		           {"pppoeserver_acctserverport_backup", "1815"},
		           {"pppoeserver_sharedkey_backup", "key-two"}});
		std::string conf = pppoeserver_radiusclient(),
		            servers = pppoeserver_radius_servers();
		if (b.two) {
			EXPECT_NE(conf.find("\nauthserver 192.0.2.10:1812, 192.0.2.11:1814\n"
			                    "acctserver 192.0.2.10:1813, 192.0.2.11:1815\n"),
			          std::string::npos)
			    << conf;
			EXPECT_EQ(servers, "192.0.2.10 key-one\n192.0.2.11 key-two\n");
		} else {
			EXPECT_NE(
			    conf.find("\nauthserver 192.0.2.10:1812\nacctserver 192.0.2.10:1813\n"),
			    std::string::npos)
			    << b.backup << conf;
			EXPECT_EQ(servers, "192.0.2.10 key-one\n") << b.backup;
		}
	}
	// A shared key that would end its word is left out, never written.
	configure({{"pppoeradius_enabled", "1"},
	           {"pppoeserver_authserverip", "192.0.2.10"},
	           {"pppoeserver_sharedkey", "two words"}});
	EXPECT_EQ(pppoeserver_radius_servers(), "");
	EXPECT_TRUE(logged("pppoeserver_sharedkey"));

	// The start writes the RADIUS files root's only.
	configure({{"pppoeradius_enabled", "1"},
	           {"pppoeserver_authserverip", "192.0.2.10"},
	           {"pppoeserver_authserverport", "1812"},
	           {"pppoeserver_acctserverport", "1813"},
	           {"pppoeserver_sharedkey", "key-one"}});
	run({"service", "pppoeserver", "start"});
	EXPECT_EQ(mode_of("/tmp/pppoeserver/radius"), 0700u);
	EXPECT_EQ(mode_of("/tmp/pppoeserver/radius/servers"), 0600u);
	EXPECT_EQ(mode_of("/tmp/pppoeserver/radius/radiusclient.conf"), 0600u);
	run({"service", "pppoeserver", "stop"});
	configure({{"pptpd_radius", "1"},
	           {"pptpd_radserver", "radius.example"},
	           {"pptpd_radpass", "key-one"},
	           {"pptpd_acctport", "1813"}});
	EXPECT_NE(pptpd_radiusclient().find("\nauthserver radius.example:radius\n"
	                                    "acctserver radius.example:1813\n"),
	          std::string::npos);
	run({"service", "pptpd", "start"});
	EXPECT_EQ(file("/tmp/pptpd/radius/servers"), "radius.example\tkey-one\n");
	EXPECT_EQ(mode_of("/tmp/pptpd/radius/servers"), 0600u);
	EXPECT_EQ(mode_of("/tmp/pptpd/chap-secrets"), 0600u);
	EXPECT_EQ(file("/tmp/pptpd/chap-secrets"), "bob * bob-pw *\n");
	run({"service", "pptpd", "stop"});
}

// The main routine pptpd shares the daemon's name: the daemon is started by its path, and the
// routine's words are start, stop and restart.
TEST(Pptpd, ListensAndTheRoutineStartsTheDaemonByPath)
{
	// pptpd refuses to start unless it can run /usr/sbin/pppd (Debian's is set-user-id root,
	// which the lab cannot run): the lab's pppd stub is there.
	configure({{"pptpd_bcrelay", "1"}, {"lan_ifname", "vlan1"}});
	EXPECT_EQ(run({"/sbin/pptpd", "restart"}).status, 0);
	auto listening = [] { return run({"ss", "-ltn"}).out.find(":1723 ") != std::string::npos; };
	ASSERT_TRUE(eventually(listening)) << run({"ss", "-ltn"}).out;
	EXPECT_NE(command_line("pptpd").find(
	              "/usr/sbin/pptpd -c /tmp/pptpd/pptpd.conf -o /tmp/pptpd/options.pptpd"),
	          std::string::npos)
	    << command_line("pptpd");
	EXPECT_EQ(
	    file("/tmp/pptpd/pptpd.conf"),
	    "bcrelay vlan1\nconnections 16\nlocalip 192.168.1.1\nremoteip 192.168.1.220-235\n");
	EXPECT_TRUE(eventually([] { return pidof("bcrelay") > 0; }));
	auto reload = run({"/sbin/pptpd", "reload"});
	EXPECT_EQ(reload.status, 22);
	EXPECT_EQ(reload.err, "usage: poptop [start|stop|restart]\n");
	EXPECT_TRUE(listening()) << "a wrong word stops nothing";
	EXPECT_EQ(run({"/sbin/pptpd", "stop"}).status, 0);
	EXPECT_FALSE(eventually([] { return pidof("pptpd") > 0; }, 1));
	EXPECT_FALSE(listening());
	EXPECT_LT(pidof("bcrelay"), 1);
	EXPECT_TRUE(logged("daemon successfully stopped"));
}

// Sessions of bob and bobby come and go at once: every session's line appears, every ended
// session's line goes, and each peer's totals add up, whatever the order.
TEST(PppServers, PeerRecordsSurviveConcurrentSessions)
{
	configure({});
	run({"service", "pppoeserver", "start"});
	run({"service", "pptpd", "start"});
	const struct {
		const char *up, *down, *connected, *peers, *bob, *bobby;
	} servers[] = {
	    {"/tmp/pppoeserver/ip-up.sh", "/tmp/pppoeserver/ip-down.sh", "/tmp/pppoe_connected",
	     "/tmp/pppoe_peer.db", "150\t\t30720\t\t307200\t\tbob",
	     "150\t\t30720\t\t307200\t\tbobby"},
	    {"/tmp/pptpd/ip-up", "/tmp/pptpd/ip-down", "/tmp/pptp_connected", "/tmp/pptp_peer.db",
	     "bob 150 30 300", "bobby 150 30 300"},
	};
	const std::string counts = "CONNECT_TIME=10 BYTES_SENT=2048 BYTES_RCVD=20480";
	for (const auto &s : servers) {
		// Fifteen sessions of each peer start at once, then all end at once: pids 1NN for
		// bob, 2NN for bobby.
		std::string ups, downs;
		for (int i = 10; i < 25; i++) {
			std::string n = std::to_string(i);
			ups += session_line(s.up, "1" + n, "bob", "ppp1" + n) + " & " +
			       session_line(s.up, "2" + n, "bobby", "ppp2" + n) + " & ";
			downs += session_line(s.down, "1" + n, "bob", "ppp1" + n, counts) + " & " +
			         session_line(s.down, "2" + n, "bobby", "ppp2" + n, counts) + " & ";
		}
		sh(ups + "wait");
		auto lines = words(file(s.connected), "\n");
		EXPECT_EQ(lines.size(), 30u) << s.connected << "\n" << file(s.connected);
		sh(downs + "wait");
		EXPECT_EQ(file(s.connected), "") << s.connected;
		auto peers = words(file(s.peers), "\n");
		std::sort(peers.begin(), peers.end());
		EXPECT_EQ(peers, (std::vector<std::string>{s.bob, s.bobby})) << file(s.peers);

		// One peer's session ends while the other's stays, either way round: the other's
		// record is untouched (pid 30 is a prefix of 301, bob of bobby).
		for (const auto &[ends, stays] :
		     {std::pair{"bob", "bobby"}, std::pair{"bobby", "bob"}}) {
			write_file(s.connected, "");
			sh(session_line(s.up, "301", stays, "ppp7") + "; " +
			   session_line(s.up, "30", ends, "ppp8") + "; " +
			   session_line(s.down, "30", ends, "ppp8", counts));
			lines = words(file(s.connected), "\n");
			ASSERT_EQ(lines.size(), 1u) << file(s.connected);
			EXPECT_EQ(lines[0].rfind("301", 0), 0u) << lines[0];
			auto fields = words(lines[0], " \t");
			EXPECT_EQ(fields.back(), stays) << lines[0];
		}
	}
}

// Hostile peer names never reach a shell or a pattern, and touch no other peer's record; a
// record file with two lines for one peer still lets the down script remove the session's
// rules; a RADIUS limit that is no number sets no queue.
TEST(PppServers, SessionScriptsResistInjection)
{
	configure({{"filter", "on"}, {"pppoeradius_enabled", "1"}, {"pptpd_radius", "1"}});
	run({"service", "pppoeserver", "start"});
	run({"service", "pptpd", "start"});
	const char *names[] = {"$(touch /tmp/pwned)",
	                       "`touch /tmp/pwned`",
	                       "bob;touch /tmp/pwned",
	                       "b.b",
	                       "bob bobby",
	                       ".*",
	                       "-x",
	                       "bob\\",
	                       "bob/d"};
	const struct {
		const char *up, *down, *connected, *peers, *records;
	} servers[] = {
	    {"/tmp/pppoeserver/ip-up.sh", "/tmp/pppoeserver/ip-down.sh", "/tmp/pppoe_connected",
	     "/tmp/pppoe_peer.db", "5\t\t6\t\t7\t\tbob\n8\t\t9\t\t10\t\tbobby\n"},
	    {"/tmp/pptpd/ip-up", "/tmp/pptpd/ip-down", "/tmp/pptp_connected", "/tmp/pptp_peer.db",
	     "bob 5 6 7\nbobby 8 9 10\n"},
	};
	for (const auto &s : servers) {
		for (const char *name : names) {
			write_file(s.peers, s.records);
			write_file(s.connected, "");
			sh("rm -f /tmp/pwned");
			std::string peer = name;
			std::string quoted; // for the single-quoted PEERNAME of session_line
			for (char c : peer)
				quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
			sh(session_line(s.up, "41", quoted, "ppp4") + "; " +
			   session_line(s.down, "41", quoted, "ppp4", "CONNECT_TIME=1"));
			EXPECT_FALSE(f_exists("/tmp/pwned")) << name;
			EXPECT_EQ(file(s.peers).substr(0, strlen(s.records)), s.records) << name;
			EXPECT_EQ(file(s.connected), "") << name;
		}
		// Two lines for bob (an older writer's leftovers): the script goes on to the end.
		std::string twice = std::string(s.records) + s.records;
		write_file(s.peers, twice);
		sh(session_line(s.up, "42", "bob", "ppp4"));
		EXPECT_NE(run({"iptables", "-S", "INPUT"}).out.find("-i ppp4"), std::string::npos);
		sh(session_line(s.down, "42", "bob", "ppp4", "CONNECT_TIME=1"));
		EXPECT_EQ(run({"iptables", "-S", "INPUT"}).out.find("-i ppp4"), std::string::npos)
		    << s.down;
		auto peers = words(file(s.peers), "\n");
		EXPECT_EQ(std::count_if(peers.begin(), peers.end(),
		                        [](const std::string &l) {
			                        auto f = words(l, " \t");
			                        return std::find(f.begin(), f.end(), "bob") !=
			                               f.end();
		                        }),
		          1)
		    << file(s.peers);
	}

	// The RADIUS limits: a number shapes the session's root queue and the down script removes
	// it; text that is no number sets nothing and runs nothing.
	sh("ip link add ppp5 type veth peer name ppp5peer && ip link set ppp5 up");
	for (const auto &s : servers) {
		write_file("/var/run/radattr.ppp5",
		           "RP-Downstream-Speed-Limit 256\n"
		           "rp-upstream-speed-limit 100;touch /tmp/pwned\n");
		sh(session_line(s.up, "43", "bob", "ppp5"));
		std::string queues = run({"tc", "qdisc", "show", "dev", "ppp5"}).out;
		EXPECT_NE(queues.find("tbf"), std::string::npos) << s.up << queues;
		EXPECT_NE(queues.find("rate 256Kbit"), std::string::npos) << queues;
		EXPECT_EQ(queues.find("ingress"), std::string::npos) << queues;
		EXPECT_FALSE(f_exists("/tmp/pwned"));
		sh(session_line(s.down, "43", "bob", "ppp5"));
		queues = run({"tc", "qdisc", "show", "dev", "ppp5"}).out;
		EXPECT_EQ(queues.find("tbf"), std::string::npos) << s.down << queues;
	}
}

// The two servers take their queues down in the same order: the ingress queue before the
// policing filter, the root queue before its shaper.
TEST(PppServers, QueueChangesInTheSameOrder)
{
	configure({{"pppoeradius_enabled", "1"}, {"pptpd_radius", "1"}});
	for (const std::string &text : {pppoeserver_ip_up(), pptpd_ip_up()}) {
		size_t ingress_del = text.find("tc qdisc del dev \"$1\" ingress");
		size_t ingress_add = text.find("tc qdisc add dev \"$1\" handle ffff: ingress");
		size_t root_del = text.find("tc qdisc del root dev \"$1\"");
		size_t root_add = text.find("tc qdisc add dev \"$1\" root tbf");
		ASSERT_NE(root_add, std::string::npos) << text;
		EXPECT_LT(ingress_del, ingress_add) << text;
		EXPECT_LT(ingress_add, root_del) << text;
		EXPECT_LT(root_del, root_add) << text;
	}
}

// The relay forwards discovery between the WAN side (wan_ifname without a client radio) and
// br0; its stop ends it.
TEST(PppoeRelay, StartsBetweenTheWanAndTheBridge)
{
	configure({{"pppoerelay_enable", "1"}, {"wan_ifname", "vlan2"}});
	sh("ip link add br0 type bridge && ip link set br0 up");
	EXPECT_EQ(run({"service", "pppoerelay", "start"}).status, 0);
	ASSERT_TRUE(eventually([] { return pidof("pppoe-relay") > 0; }));
	EXPECT_NE(command_line("pppoe-relay").find("pppoe-relay -S vlan2 -C br0"),
	          std::string::npos)
	    << command_line("pppoe-relay");
	run({"service", "pppoerelay", "stop"});
	EXPECT_LT(pidof("pppoe-relay"), 1);
	nvram_set("pppoerelay_enable", "0");
	run({"service", "pppoerelay", "start"});
	EXPECT_FALSE(eventually([] { return pidof("pppoe-relay") > 0; }, 1));
}

// With persistent storage the peer records come back from flash at the start and go there at
// the stop; a link planted in place of the records is replaced, never followed.
TEST(PppServers, PeerRecordsKeptOnFlash)
{
	configure({{"jffs_mounted", "1"}});
	sh("mkdir -p /jffs/etc/pppoeserver && chmod 700 /jffs/etc/pppoeserver");
	write_file("/jffs/etc/pppoeserver/pppoe_peer.db", "5\t\t6\t\t7\t\tbob\n", 0600);
	write_file("/tmp/victim", "keep\n");
	sh("ln -sf /tmp/victim /tmp/pppoe_peer.db");
	run({"service", "pppoeserver", "start"});
	EXPECT_EQ(file("/tmp/pppoe_peer.db"), "5\t\t6\t\t7\t\tbob\n");
	EXPECT_EQ(file("/tmp/victim"), "keep\n");
	run({"addpppoetime", "bobby", "1", "2", "3"});
	ASSERT_TRUE(eventually([] { return pidof("pppoe-server") > 0; }));
	run({"service", "pppoeserver", "stop"});
	EXPECT_EQ(file("/jffs/etc/pppoeserver/pppoe_peer.db"),
	          "5\t\t6\t\t7\t\tbob\n1\t\t2\t\t3\t\tbobby\n");
	EXPECT_EQ(mode_of("/jffs/etc/pppoeserver"), 0700u);

	write_file("/tmp/pptp_peer.db", "bob 1 2 3\n");
	run({"service", "pptpd", "stop"});
	EXPECT_EQ(file("/jffs/etc/pptpd/pptp_peer.db"), "bob 1 2 3\n");
	sh("rm /tmp/pptp_peer.db");
	run({"service", "pptpd", "start"});
	EXPECT_EQ(file("/tmp/pptp_peer.db"), "bob 1 2 3\n");
	run({"service", "pptpd", "stop"});
}
