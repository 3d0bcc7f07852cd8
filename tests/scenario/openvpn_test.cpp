// The OpenVPN client: its configuration as the daemon parses it, its event scripts under the
// router's shell with what a hostile server could push, and a real tunnel to a server in the
// ISP peer that the LAN client reaches through, with the kill switch holding while it is down.
#include "scenario.h"

#include "platform/store.h"
#include "platform/sys.h"
#include "services/openvpn.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using keys = std::vector<std::pair<std::string, std::string>>;

// Adds to what the store already holds: keys not named here keep their earlier values, and a key
// given twice ends with the last one. Nothing is undone, so a caller that needs a fresh start must
// unset the keys itself, as check_configurations does.
void configure(const keys &settings)
{
	for (const auto &[key, value] : settings) nvram_set(key, value);
}

// Debian's build lacks the router's obfuscation option: set aside by name before its parse
// (and "syslog", so that its verdict shows here).
result parsed(const std::string &config)
{
	std::string kept;
	for (const std::string &line : words(config, "\n"))
		if (line.rfind("scramble", 0) != 0 && line != "syslog") kept += line + "\n";
	write_file("/tmp/check.conf", kept);
	// The daemon takes its arguments in order: the file is parsed first, and an option it refuses
	// ends the run with status 1. Only a file that parses gets as far as --show-gateway, which
	// prints the route and exits with 0, so no tunnel is started here.
	return run({"openvpn", "--config", "/tmp/check.conf", "--show-gateway"});
}

// A configuration from a case's keys: the lines it must hold and must not, and the daemon's
// verdict on it.
struct config_case {
	const char *name;
	keys settings;
	// Both lists hold plain substrings, not whole lines. A trailing newline pins the end of a
	// value ("dev tun1\n" does not match "dev tun10"), a leading one pins the start of a line, and
	// a text with a newline inside also fixes the order of two neighbouring lines.
	std::vector<std::string> present, absent;
};

// N is deduced from the array, and build is any callable that returns the configuration text, so
// the client and server tests share this loop. The callable must read the store when it is called,
// since each case's keys are set just before.
template <size_t N, typename Build>
void check_configurations(const config_case (&cases)[N], Build build)
{
	for (const auto &c : cases) {
		configure(c.settings);
		// Built once per case, so the text searches and the daemon's verdict are about the same
		// string.
		std::string config = build();
		for (const std::string &text : c.present)
			EXPECT_NE(config.find(text), std::string::npos)
			    << c.name << ": " << text << config;
		for (const std::string &text : c.absent)
			EXPECT_EQ(config.find(text), std::string::npos)
			    << c.name << ": " << text << config;
		result check = parsed(config);
		EXPECT_EQ(check.status, 0) << c.name << ":\n" << config << check.out << check.err;
		// Removes the case's keys so that they cannot leak into the next one. They are unset, not
		// put back to an earlier value. The checks above are EXPECT, which carry on after a
		// failure, so this cleanup is still reached.
		for (const auto &[key, value] : c.settings) nvram_unset(key);
	}
}

TEST(OpenvpnClient, ConfigurationsTheDaemonParses)
{
	// Some values are there to be left out. In the first case dc1 and dc3 without dc2 join with a
	// single colon. In the second, server 3 has an address and port and gets a remote line, while
	// server 4 has no port and gets none; the CA is stored but static key mode does not name it.
	// In the third, a newline would smuggle in "up /bin/sh": the whole value is refused, so not
	// even "remote " remains, its trailing space keeping "remote-cert-tls" from counting as a
	// match.
	const config_case cases[] = {
	    {"certificates over UDP",
	     {{"openvpncl_tuntap", "tun"},
	      {"openvpncl_proto", "udp"},
	      {"openvpncl_remoteip", "vpn.example.net"},
	      {"openvpncl_remoteport", "1194"},
	      {"openvpncl_ca", "x"},
	      {"openvpncl_key", "x"},
	      {"openvpncl_certtype", "1"},
	      {"openvpncl_dc1", "AES-256-GCM"},
	      {"openvpncl_dc3", "CHACHA20-POLY1305"},
	      {"openvpncl_lzo", "compress lz4-v2"},
	      {"openvpncl_fragment", "1300"},
	      {"openvpncl_mssfix", "1"},
	      {"openvpncl_tlsauth", "x"},
	      {"openvpncl_tls_btn", "1"}},
	     {"dev tun1\n", "remote vpn.example.net 1194\n",
	      "data-ciphers AES-256-GCM:CHACHA20-POLY1305\n", "compress lz4-v2\n",
	      "fragment 1300\nmssfix\n", "tls-crypt /tmp/openvpncl/ta.key\n", "client\n",
	      "ca /tmp/openvpncl/ca.crt\n", "remote-cert-tls server\n", "fast-io\n"},
	     {"cert /tmp", "scramble", "disable-dco", "mtu-disc"}},
	    {"static key over TCP, several servers, obfuscation",
	     {{"openvpncl_tuntap", "tap"},
	      {"openvpncl_proto", "tcp-client"},
	      {"openvpncl_remoteip", "192.0.2.1"},
	      {"openvpncl_remoteport", "443"},
	      {"openvpncl_tls_btn", "2"},
	      {"openvpncl_static", "x"},
	      {"openvpncl_ca", "x"},
	      {"openvpncl_multirem", "1"},
	      {"openvpncl_remoteip3", "192.0.2.3"},
	      {"openvpncl_remoteport3", "1194"},
	      {"openvpncl_remoteip4", "192.0.2.4"},
	      {"openvpncl_scramble", "obfuscate"},
	      {"openvpncl_scrmblpw", "pw"},
	      {"openvpncl_lzo", "adaptive"},
	      {"openvpncl_nobind", "0"},
	      {"openvpncl_mtu", "1400"}},
	     {"secret /tmp/openvpncl/static.key\n", "dev tap1\n", "proto tcp-client\n",
	      "server-poll-timeout 20\n", "remote 192.0.2.3 1194\n", "disable-dco\n",
	      "scramble obfuscate pw\n", "comp-lzo adaptive\n", "tun-mtu 1400\n", "mtu-disc yes\n"},
	     {"\nclient\n", "ca /tmp", "nobind", "192.0.2.4", "fast-io"}},
	    {"policy routing through the tunnel, credentials, hostile values refused",
	     {{"openvpncl_remoteip", "192.0.2.1\nup /bin/sh"},
	      {"openvpncl_remoteport", "1194"},
	      {"openvpncl_route", "192.168.1.0/24\n"},
	      {"openvpncl_spbr", "1"},
	      {"openvpncl_upauth", "1"},
	      {"openvpncl_cipher", "AES-128-CBC\nup /bin/sh"},
	      {"openvpncl_scramble", ""},
	      {"openvpncl_config", "verb 4\nping 10"}},
	     {"auth-user-pass /tmp/openvpncl/credentials\n",
	      "redirect-private def1\npull-filter ignore \"redirect-gateway\"\n",
	      "route-up /tmp/openvpncl/route-up.sh\n", "verb 4\nping 10\n"},
	     {"up /bin/sh", "remote ", "cipher", "scramble", "disable-dco"}},
	};
	// The daemon checks that its event scripts are there.
	ASSERT_EQ(sh("mkdir -p /tmp/openvpncl && cd /tmp/openvpncl && : >route-up.sh && "
	             ": >route-down.sh && chmod 700 route-up.sh route-down.sh"),
	          0);
	// The empty scripts made above must exist by now, because the generated text names them.
	check_configurations(cases, [] { return openvpn_client_config(); });
	// The check catches an unknown option.
	EXPECT_EQ(parsed("no-such-option\n").status, 1);
}

TEST(OpenvpnClient, PolicyLinesAreCheckedWords)
{
	using rule = std::optional<std::vector<std::string>>;
	struct {
		const char *line;
		// Three outcomes: the selector words for a good line, an empty list for a blank one, which
		// is accepted but asks for nothing, and nullopt for a refused one. A /33 prefix and an
		// octet of 256 are out of range; a trailing comment and carriage return are cut off, while
		// extra words after a good address refuse the line.
		rule expected;
	} cases[] = {
	    {"192.168.1.0/24", std::vector<std::string>{"from", "192.168.1.0/24"}},
	    {"192.168.1.0/33", std::nullopt},
	    {"192.168.1.256", std::nullopt},
	    {"iif br1", std::vector<std::string>{"iif", "br1"}},
	    {"10.0.0.5 # the NAS\r", std::vector<std::string>{"from", "10.0.0.5"}},
	    {"   ", std::vector<std::string>{}},
	    {"from 10.0.0.1 -j x", std::nullopt},
	};
	for (const auto &c : cases) EXPECT_EQ(policy_rule(c.line), c.expected) << c.line;
}

// The script as the daemon runs it: the router's shell, the tunnel's facts in the environment.
result event_script(const std::string &path, const std::vector<std::string> &tunnel)
{
	// env -i empties the environment, so the script sees only the variables listed here and
	// nothing inherited from the test process can make it pass.
	std::vector<std::string> argv = {"/usr/bin/env", "-i"};
	// A variable the test itself does not have is left out, which also keeps a null pointer out of
	// the string.
	for (const char *variable : {"PATH", "NVRAM_DIR", "NVRAM_IMAGE"})
		if (const char *value = getenv(variable))
			argv.push_back(std::string(variable) + "=" + value);
	// Each entry is one argument of the form name=value, so spaces, newlines and $( ) stay inside
	// the value. The entries must come before the command, because env takes the first argument
	// without an equals sign as the program to run.
	argv.insert(argv.end(), tunnel.begin(), tunnel.end());
	argv.insert(argv.end(), {"busybox", "sh", path});
	return run(argv);
}
result route_script(const char *script, const std::vector<std::string> &tunnel)
{
	return event_script(std::string("/tmp/openvpncl/") + script, tunnel);
}

TEST(OpenvpnClient, EventScriptsTakeOnlyAddressesFromTheServer)
{
	// The blank line in the middle of the route list is deliberate: turned into a rule without a
	// selector, it would send all traffic to the tunnel's table, which is checked further down.
	configure({{"openvpncl_enable", "1"},
	           {"openvpncl_nat", "1"},
	           {"wan_ifname", "vlan2"},
	           {"wan_proto", "dhcp"},
	           {"openvpncl_route", "192.168.1.0/24\n\niif br1\n"},
	           {"openvpncl_spbr", "1"},
	           {"openvpncl_splitdns", "0"},
	           {"wan_gateway", "198.51.100.1"}});
	ASSERT_EQ(
	    sh("ip link add tun1 type veth peer name tun1peer && ip link set tun1 up && "
	       "ip addr add 10.8.0.2/24 dev tun1 && ip rule add from all lookup 100 pref 100"),
	    0);
	// The service start has to come first, since the event scripts run below are what it leaves in
	// /tmp/openvpncl.
	run({build_path("service"), "openvpn", "start"});
	// Stands for the ISP's list of name servers, which route-up has to set aside and route-down
	// has to bring back.
	write_file("/tmp/resolv.dnsmasq", "nameserver 198.51.100.1\n");
	// Of the four pushed name servers only the last is a plain address. The first is a glob, the
	// second has a good address followed by a newline and a command, and the third is a command
	// substitution. The second is refused whole, not cut back to 10.8.0.9.
	std::vector<std::string> tunnel = {"dev=tun1",
	                                   "ifconfig_local=10.8.0.2",
	                                   "ifconfig_netmask=255.255.255.0",
	                                   "route_vpn_gateway=10.8.0.1",
	                                   "foreign_option_1=dhcp-option DNS *",
	                                   "foreign_option_2=dhcp-option DNS 10.8.0.9\nreboot",
	                                   "foreign_option_3=dhcp-option DNS $(reboot)",
	                                   "foreign_option_4=dhcp-option DNS 10.8.0.53"};
	result up = route_script("route-up.sh", tunnel);
	EXPECT_EQ(up.status, 0) << up.err;
	EXPECT_EQ(stored("openvpn_get_dns"), "10.8.0.53");
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq").value_or(""), "nameserver 10.8.0.53\n");
	// The ISP's list is kept under a second name while the tunnel's server is in use; the check
	// after route-down shows it restored.
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq_isp").value_or(""), "nameserver 198.51.100.1\n");
	struct stat st {
	};
	ASSERT_EQ(stat("/tmp/openvpncl_fw.sh", &st), 0);
	EXPECT_EQ(st.st_uid, 0u);
	// The mask covers the setuid, setgid and sticky bits as well as the permissions, so 0700 here
	// means exactly that.
	EXPECT_EQ(st.st_mode & 07777, 0700u);
	EXPECT_TRUE(trusted_root_file("/tmp/openvpncl_fw.sh", "test"));
	EXPECT_NE(
	    run({"iptables-save", "-t", "nat"}).out.find("-A POSTROUTING -o tun1 -j MASQUERADE"),
	    std::string::npos);
	std::string rules = run({"ip", "rule", "show"}).out;
	EXPECT_NE(rules.find("from 192.168.1.0/24 lookup 10"), std::string::npos) << rules;
	EXPECT_NE(rules.find("iif br1"), std::string::npos) << rules;
	EXPECT_NE(rules.find("from all lookup 100"), std::string::npos)
	    << "a rule of table 100 is no rule of table 10: " << rules;
	// The newline ends the table number; without it the bystander rule "from all lookup 100" would
	// match and fail the test.
	EXPECT_EQ(rules.find("from all lookup 10\n"), std::string::npos)
	    << "the blank line sends nothing into the tunnel: " << rules;
	std::string table = run({"ip", "route", "show", "table", "10"}).out;
	EXPECT_NE(table.find("0.0.0.0/1 via 10.8.0.1"), std::string::npos) << table;

	// Run with the same variables as route-up, so that it undoes what was done for this very
	// device: name servers, stored DNS value and NAT row.
	result down = route_script("route-down.sh", tunnel);
	EXPECT_EQ(down.status, 0) << down.err;
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq").value_or(""), "nameserver 198.51.100.1\n");
	EXPECT_EQ(stored("openvpn_get_dns"), "");
	EXPECT_EQ(run({"iptables-save", "-t", "nat"}).out.find("tun1"), std::string::npos);

	// A device name that is no name writes no firewall script.
	unlink("/tmp/openvpncl_fw.sh");
	route_script("route-up.sh", {"dev=tun1;reboot", "route_vpn_gateway=10.8.0.1"});
	// The file was unlinked just before, so finding it here would mean that this run wrote it.
	EXPECT_FALSE(f_exists("/tmp/openvpncl_fw.sh"));
}

// Test certificates made in dir (a directory both the router and the ISP peer see).
void make_certificates(const std::string &dir)
{
	// A configuration of the test's own, so the result does not depend on the system's
	// openssl.cnf. The two extension sections give each certificate its role; serverAuth is what
	// "remote-cert-tls server" looks for in the peer's certificate.
	write_file(
	    (dir + "/openssl.cnf").c_str(),
	    "[req]\ndistinguished_name=dn\n[dn]\n"
	    "[server]\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyAgreement\n"
	    "[client]\nextendedKeyUsage=clientAuth\nkeyUsage=digitalSignature,keyAgreement\n");
	// -nodes leaves the private keys without a passphrase, so a daemon started in the background
	// has nothing to ask for.
	std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
	// The steps are joined with &&, so the first failure stops the chain and shows in its status.
	// The CA comes first because both certificates below are signed with its key.
	std::string line = "cd " + dir + " && export OPENSSL_CONF=" + dir + "/openssl.cnf && " +
	                   "openssl req -x509" + ec +
	                   " -keyout ca.key -out ca.crt -subj /CN=ca -days 2";
	// The name picks the file names, the subject and the extension section at once: "server" gives
	// server.key, server.csr and server.crt, CN=server and the section [server].
	for (const char *name : {"server", "client"})
		line += std::string(" && openssl req") + ec + " -keyout " + name + ".key -out " +
		        name + ".csr -subj /CN=" + name + " && openssl x509 -req -in " + name +
		        ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out " + name +
		        ".crt -extfile openssl.cnf -extensions " + name;
	ASSERT_EQ(sh("(" + line + ") >/dev/null 2>&1"), 0);
}

// One echo request with a one-second wait. A false result means only that no reply came, whatever
// the reason, so the tests pair it with a case where the same path is expected to work.
bool lan_reaches(const char *address)
{
	return on_peer("lan", {"busybox", "ping", "-c", "1", "-W", "1", address}).status == 0;
}

// The router's WAN and LAN addresses with forwarding on, and the LAN client behind it.
void lab_network()
{
	// Sets addresses and forwarding only. A default route and NAT are left to the caller: the
	// client test adds both, the server test needs neither.
	ASSERT_EQ(sh("ip link set vlan2 up && ip addr add 198.51.100.50/24 dev vlan2 && "
	             "ip link set vlan1 up && ip addr add 192.168.1.1/24 dev vlan1 && "
	             "echo 1 >/proc/sys/net/ipv4/ip_forward"),
	          0);
	// With the router as its default gateway, whatever the LAN client sends beyond its own subnet
	// passes through the router's forwarding rules.
	ASSERT_EQ(on_peer("lan", {"sh", "-c",
	                          "ip addr add 192.168.1.10/24 dev eth0 && "
	                          "ip route add default via 192.168.1.1"})
	              .status,
	          0);
}

// Keys whose values are the certificates and keys made for the test.
void store_files(const std::string &dir,
                 std::initializer_list<std::pair<const char *, const char *>> files)
{
	// A file that cannot be read is stored as an empty value, so make_certificates must have
	// filled the directory before this is called.
	for (const auto &[key, file] : files)
		nvram_set(key, read_file((dir + "/" + file).c_str()).value_or(""));
}

TEST(OpenvpnClient, LanClientReachesTheVpnAndTheKillSwitchHolds)
{
	const std::string pki = "/lab/pki";
	ASSERT_EQ(sh("mkdir -p " + pki), 0);
	make_certificates(pki);
	// The VPN server in the ISP peer; its tunnel address is the host behind it, which the ISP
	// does not answer for on its WAN side.
	ASSERT_EQ(on_peer("isp", {"openvpn",
	                          "--daemon",
	                          "--dev",
	                          "tun0",
	                          "--topology",
	                          "subnet",
	                          "--server",
	                          "10.8.0.0",
	                          "255.255.255.0",
	                          "--ca",
	                          pki + "/ca.crt",
	                          "--cert",
	                          pki + "/server.crt",
	                          "--key",
	                          pki + "/server.key",
	                          "--dh",
	                          "none",
	                          "--proto",
	                          "udp",
	                          "--port",
	                          "1194",
	                          "--push",
	                          "dhcp-option DNS 10.8.0.1",
	                          "--writepid",
	                          "/tmp/vpn.pid"})
	              .status,
	          0);
	ASSERT_EQ(on_peer("isp", {"iptables", "-I", "INPUT", "-i", "eth0", "-d", "10.8.0.0/24",
	                          "-j", "DROP"})
	              .status,
	          0);
	// The router: the WAN, the LAN, forwarding with NAT to the ISP.
	lab_network();
	ASSERT_EQ(sh("ip route add default via 198.51.100.1 && "
	             "iptables -t nat -A POSTROUTING -o vlan2 -j MASQUERADE"),
	          0);
	// These two results are the baseline: the ISP answers and the VPN's host does not. Without
	// them, a later failure to reach the ISP could come from a broken lab instead of the kill
	// switch.
	EXPECT_TRUE(lan_reaches("198.51.100.1")) << "the ISP, before the kill switch";
	EXPECT_FALSE(lan_reaches("10.8.0.1")) << "the VPN's host, before the tunnel";

	configure({{"wan_proto", "static"},
	           {"wan_ifname", "vlan2"},
	           {"wan_gateway", "198.51.100.1"},
	           {"openvpncl_enable", "1"},
	           {"openvpncl_tuntap", "tun"},
	           {"openvpncl_proto", "udp"},
	           {"openvpncl_remoteip", "198.51.100.1"},
	           {"openvpncl_remoteport", "1194"},
	           {"openvpncl_nat", "1"},
	           {"openvpncl_certtype", "1"},
	           {"openvpncl_killswitch", "1"},
	           {"openvpncl_spbr", "0"}});
	store_files(pki, {{"openvpncl_ca", "ca.crt"},
	                  {"openvpncl_client", "client.crt"},
	                  {"openvpncl_key", "client.key"}});
	run({build_path("service"), "openvpn", "start"});
	bool up = false;
	// route-up.sh writes this file, so its appearance marks the tunnel as up. Fifty tries of 100
	// ms give it about five seconds, and the loop ends as soon as the file is there.
	for (int i = 0; i < 50 && !up; i++) {
		up = f_exists("/tmp/openvpncl_fw.sh");
		if (!up) usleep(100000);
	}
	ASSERT_TRUE(up) << "the tunnel came up";
	struct stat st {
	};
	EXPECT_EQ(stat("/tmp/openvpncl/client.key", &st), 0);
	// The private key may be read and written by its owner and by nobody else.
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	// The address the server pushed with --push, as route-up.sh stored it.
	EXPECT_EQ(stored("openvpn_get_dns"), "10.8.0.1");
	EXPECT_TRUE(lan_reaches("10.8.0.1"))
	    << "the host behind the VPN server, through the tunnel";
	EXPECT_FALSE(lan_reaches("198.51.100.1")) << "the kill switch keeps the LAN off the WAN";

	// The tunnel goes down: still nothing leaves over the WAN.
	on_peer("isp", {"sh", "-c", "kill $(cat /tmp/vpn.pid)"});
	EXPECT_FALSE(lan_reaches("10.8.0.1"));
	// Only the server has been killed; the router's client is not stopped until the next step. The
	// block therefore has to hold while the service still counts as started.
	EXPECT_FALSE(lan_reaches("198.51.100.1")) << "the kill switch holds with the tunnel down";
	run({build_path("service"), "openvpn", "stop"});
	// Stopping the service removes the generated configuration and clears the stored name server.
	EXPECT_FALSE(f_exists("/tmp/openvpncl/openvpn.conf"));
	EXPECT_EQ(stored("openvpn_get_dns"), "");
}
} // namespace

namespace
{
// Every file the server's configuration names as a script, so that the daemon's parse passes.
void server_scripts()
{
	// Empty files are enough because the scripts are only named in the parsed text; they are made
	// executable as the real ones are.
	ASSERT_EQ(
	    sh("mkdir -p /tmp/openvpn && cd /tmp/openvpn && for f in route-up.sh "
	       "route-down.sh clcon.sh cldiscon.sh quickAuth.sh; do : >$f; chmod 700 $f; done"),
	    0);
}

TEST(OpenvpnServer, ConfigurationsTheDaemonParses)
{
	server_scripts();
	const config_case cases[] = {
	    {"routed, users and passwords, the LAN pushed",
	     {{"openvpn_switch", "1"},
	      {"openvpn_port", "1194"},
	      {"openvpn_proto", "udp"},
	      {"openvpn_tuntap", "tun"},
	      {"openvpn_net", "10.9.0.0"},
	      {"openvpn_tunmask", "255.255.255.0"},
	      {"openvpn_ca", "x"},
	      {"openvpn_crt", "x"},
	      {"openvpn_key", "x"},
	      {"openvpn_dh_btn", "1"},
	      {"openvpn_redirgate", "2"},
	      {"lan_ipaddr", "10.1.130.1"},
	      {"lan_netmask", "255.255.254.0"},
	      {"openvpn_enuserpass", "1"},
	      {"openvpn_userpassnum", "2"},
	      {"openvpn_dc1", "AES-256-GCM"},
	      {"openvpn_dc3", "AES-128-GCM"},
	      {"openvpn_dupcn", "0"},
	      {"openvpn_proxy", "0"},
	      {"openvpn_fragment", "1300"}},
	     {"server 10.9.0.0 255.255.255.0\ndev tun2\n", "port 1194\nproto udp\n",
	      "push \"route 10.1.130.0 255.255.254.0 vpn_gateway\"\n",
	      "data-ciphers AES-256-GCM:AES-128-GCM\n", "dh none\necdh-curve secp384r1\n",
	      "auth-user-pass-verify /tmp/openvpn/quickAuth.sh via-env\n", "tls-server\n",
	      "ifconfig-pool-persist /tmp/openvpn/ip-pool 86400\n", "fast-io\n", "fragment 1300\n"},
	     {"scramble", "disable-dco", "dh /tmp"}},
	    {"TCP, bridged pool, static key",
	     {{"openvpn_switch", "1"},
	      {"openvpn_port", "443"},
	      {"openvpn_proto", "tcp-server"},
	      {"openvpn_tuntap", "tap"},
	      {"openvpn_proxy", "0"},
	      {"openvpn_gateway", "192.168.1.1"},
	      {"openvpn_mask", "255.255.255.0"},
	      {"openvpn_startip", "192.168.1.200"},
	      {"openvpn_endip", "192.168.1.220"},
	      {"openvpn_tls_btn", "2"},
	      {"openvpn_static", "x"},
	      {"openvpn_fragment", "1300"},
	      {"openvpn_scramble", "xormask 5"}},
	     {"secret /tmp/openvpn/static.key\n", "tcp-nodelay\n", "mtu-disc yes\n",
	      "server-bridge 192.168.1.1 255.255.255.0 192.168.1.200 192.168.1.220\ndev tap2\n",
	      "disable-dco\n"},
	     {"fragment", "ca /tmp"}},
	    {"only the key lines without the switch",
	     {{"openvpn_switch", "0"}, {"openvpn_ca", "x"}, {"openvpn_config", "dev tun2\nverb 4"}},
	     {"ca /tmp/openvpn/ca.crt\n", "dev tun2\nverb 4\n"},
	     {"port", "route-up"}},
	};
	check_configurations(cases, [] { return openvpn_server_config("/tmp/openvpn/ccd"); });
}

// The check the daemon runs, under the router's shell, with what a client could send.
TEST(OpenvpnServer, PasswordCheckComparesExactText)
{
	// The list is split at spaces and each entry at its equals sign. The count of 9 is more than
	// the six entries given, and the surplus must add no lines.
	configure({{"openvpn_enable", "1"},
	           {"openvpn_switch", "1"},
	           {"openvpn_tuntap", "tun"},
	           {"openvpn_enuserpass", "1"},
	           {"openvpn_userpassnum", "9"},
	           {"openvpn_userpass", "alice=s3cr*t bob=p$(reboot) carol= =nouser dave=x"}});
	run({build_path("service"), "openvpnserver", "start"});
	// "carol=" has no password and "=nouser" has no name, so neither reaches the file. The text
	// $(reboot) is stored as it stands, not run.
	EXPECT_EQ(read_file("/tmp/openvpn/openvpn-auth").value_or(""),
	          "alice s3cr*t\nbob p$(reboot)\ndave x\n");
	// Status 0 lets the client in and 1 turns it away. "s3cr**t" would pass if the stored password
	// were used as a shell pattern, "*" and "da*" if the client's text were. "alice s3cr*t" as a
	// user name and the password with a newline imitate whole lines of the file.
	struct {
		const char *user, *password;
		int status;
	} cases[] = {
	    {"alice", "s3cr*t", 0},   {"alice", "s3cr", 1},    {"alice", "s3cr**t", 1},
	    {"alice", "*", 1},        {"alice", "s3cr?t", 1},  {"bob", "p$(reboot)", 0},
	    {"bob", "p", 1},          {"carol", "", 1},        {"", "x", 1},
	    {"alice s3cr*t", "x", 1}, {"da*", "x", 1},         {"dave", "x", 0},
	    {"dave", "x\ndave x", 1}, {"nobody", "s3cr*t", 1},
	};
	for (const auto &c : cases) {
		// Only the two variables a client controls are set, not even PATH, and each is a single
		// argument, so no shell touches the text before the script does.
		result check = run({"/usr/bin/env", "-i", std::string("username=") + c.user,
		                    std::string("password=") + c.password, "busybox", "sh",
		                    "/tmp/openvpn/quickAuth.sh"});
		EXPECT_EQ(check.status, c.status) << c.user << " / " << c.password << check.err;
	}
	run({build_path("service"), "openvpnserver", "stop"});
}

// A bridged server: the event scripts put the tunnel into br0 and take it out, with the
// routed masquerade rows only for tun, their deletions for both.
TEST(OpenvpnServer, BridgedTunnelJoinsTheLan)
{
	configure({{"openvpn_enable", "1"},
	           {"openvpn_tuntap", "tap"},
	           {"openvpn_fw", "1"},
	           {"openvpn_allowcnlan", "1"},
	           {"openvpn_net", "10.9.0.0"},
	           {"openvpn_tunmask", "255.255.255.0"}});
	// No client connects here, so the bridge and the tap device are made by hand for the event
	// scripts to work on.
	ASSERT_EQ(sh("ip link add br0 type bridge && ip tuntap add tap2 mode tap"), 0);
	run({build_path("service"), "openvpnserver", "start"});
	// The device name is the only thing these scripts are told about the tunnel.
	auto event = [](const char *script, const char *dev) {
		return event_script(std::string("/tmp/openvpn/") + script,
		                    {std::string("dev=") + dev});
	};
	EXPECT_EQ(event("route-up.sh", "tap2").status, 0);
	EXPECT_NE(run({"ip", "-o", "link", "show", "tap2"}).out.find("master br0"),
	          std::string::npos);
	std::string script = read_file("/tmp/openvpnsrv_fw.sh").value_or("");
	EXPECT_NE(script.find("iptables -t filter -I INPUT -i tap2 -m state --state NEW -j DROP\n"),
	          std::string::npos)
	    << script;
	EXPECT_EQ(script.find("MASQUERADE"), std::string::npos) << "route-up: tun only\n" << script;
	// The rule is looked for twice, in the script file above and in the live table here, to show
	// that it was applied as well as written.
	EXPECT_NE(run({"iptables-save", "-t", "filter"}).out.find("-A INPUT -i tap2"),
	          std::string::npos);

	EXPECT_EQ(event("route-down.sh", "tap2").status, 0);
	EXPECT_EQ(run({"ip", "-o", "link", "show", "tap2"}).out.find("master br0"),
	          std::string::npos);
	EXPECT_EQ(run({"iptables-save", "-t", "filter"}).out.find("tap2"), std::string::npos);
	// Unquoted, this name would add "-j ACCEPT" to an iptables command. The script still ends with
	// 0: a bad name is passed over, not reported as a failure.
	EXPECT_EQ(event("route-up.sh", "tap2 -j ACCEPT").status, 0);
	EXPECT_EQ(run({"iptables-save", "-t", "filter"}).out.find("-j ACCEPT"), std::string::npos)
	    << "a device that is no name adds no rule";
	run({build_path("service"), "openvpnserver", "stop"});
}

TEST(OpenvpnServer, IspClientReachesTheLanWithPasswordAndCertificate)
{
	const std::string pki = "/lab/pki";
	ASSERT_EQ(sh("mkdir -p " + pki), 0);
	make_certificates(pki);
	lab_network();
	configure({{"wan_proto", "static"},
	           {"wan_ifname", "vlan2"},
	           {"openvpn_enable", "1"},
	           {"openvpn_switch", "1"},
	           {"openvpn_port", "1194"},
	           {"openvpn_proto", "udp"},
	           {"openvpn_tuntap", "tun"},
	           {"openvpn_net", "10.9.0.0"},
	           {"openvpn_tunmask", "255.255.255.0"},
	           {"openvpn_dh_btn", "1"},
	           {"openvpn_redirgate", "2"},
	           {"lan_ipaddr", "192.168.1.1"},
	           {"lan_netmask", "255.255.255.0"},
	           {"openvpn_enuserpass", "1"},
	           {"openvpn_userpassnum", "1"},
	           {"openvpn_userpass", "alice=s3cr*t"}});
	// Goes before the service start, which works from the values stored by then.
	store_files(pki, {{"openvpn_ca", "ca.crt"},
	                  {"openvpn_crt", "server.crt"},
	                  {"openvpn_key", "server.key"}});
	run({build_path("service"), "openvpnserver", "start"});
	// pidof gives -1 when there is no such process; the same call after the stop expects exactly
	// that.
	EXPECT_NE(pidof("openvpnserver"), -1);

	// The client in the ISP peer: the server's certificate checked, its own and a password.
	auto connect = [&](const char *password) {
		// The login file holds the user name on its first line and the password on its second. It
		// is written in the directory that both sides see.
		write_file("/lab/pki/login", std::string("alice\n") + password + "\n", 0600);
		// Ends the client of an earlier call and removes its pid file, and the pause after it
		// gives tun9 time to go away. Otherwise the next check could find the old tunnel's
		// address.
		on_peer("isp", {"sh", "-c",
		                "[ -f /tmp/c.pid ] && kill $(cat /tmp/c.pid); rm -f /tmp/c.pid"});
		usleep(200000);
		on_peer("isp", {"openvpn",
		                "--daemon",
		                "--client",
		                "--dev",
		                "tun9",
		                "--proto",
		                "udp",
		                "--remote",
		                "198.51.100.50",
		                "1194",
		                "--nobind",
		                "--ca",
		                pki + "/ca.crt",
		                "--cert",
		                pki + "/client.crt",
		                "--key",
		                pki + "/client.key",
		                "--remote-cert-tls",
		                "server",
		                "--auth-user-pass",
		                pki + "/login",
		                "--writepid",
		                "/tmp/c.pid"});
		for (int i = 0; i < 40; i++) {
			if (on_peer("isp", {"sh", "-c", "ip -o addr show tun9 | grep -q 10.9.0."})
			        .status == 0)
				return true;
			usleep(100000);
		}
		return false;
	};
	// The wrong password goes first, when no tunnel has been up yet, so no leftover address can be
	// taken for success.
	EXPECT_FALSE(connect("s3cr")) << "a wrong password gets no tunnel";
	ASSERT_TRUE(connect("s3cr*t")) << "the right one does";
	// The echo reply finds its way back without NAT, because the LAN client's default route
	// already leads to the router, which holds the tunnel.
	EXPECT_EQ(on_peer("isp", {"ping", "-c", "1", "-W", "2", "192.168.1.10"}).status, 0)
	    << "the ISP's client reaches the LAN client through the tunnel";
	EXPECT_NE(on_peer("isp", {"ip", "route"}).out.find("192.168.1.0/24 via 10.9.0.1"),
	          std::string::npos)
	    << "the LAN's route was pushed";
	EXPECT_TRUE(trusted_root_file("/tmp/openvpnsrv_fw.sh", "test"));

	run({build_path("service"), "openvpnserver", "stop"});
	EXPECT_EQ(pidof("openvpnserver"), -1);
	EXPECT_FALSE(f_exists("/tmp/openvpn/openvpn.conf"));
	// The file with the users' passwords must not outlive the service.
	EXPECT_FALSE(f_exists("/tmp/openvpn/openvpn-auth"));
}
} // namespace
