// The DNS and DHCP server: its configuration file, checked by the daemon's own parser, its
// resolver files, and a LAN client that gets its lease and its answers from it.
#include "scenario.h"

#include "platform/store.h"
#include "platform/sys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using keys = std::vector<std::pair<std::string, std::string>>;

// The fixed files the configuration names, from the firmware root of this tree.
void install_root_files()
{
	// The root is what precedes the last "/tests/scenario/", so
	// /src/tests/scenario/dnsmasq_test.cpp gives /src. The compiler has to be given a path with a
	// directory in front of that part.
	std::string file = __FILE__;
	std::string top = file.substr(0, file.rfind("/tests/scenario/"));
	// The "/." copies the contents into the existing /etc instead of making /etc/etc. When this
	// assertion fails under SetUp, the test body is skipped.
	ASSERT_EQ(sh("cp -af " + top + "/rootfs/etc/. /etc/"), 0);
}

// The factory defaults, then the case's own keys.
void configure(const keys &settings)
{
	run({build_path("service"), "defaults", "start"});
	nvram_set("dhcp_start", "192.168.1.100"); // as the boot's clean-up completes it
	for (const auto &[key, value] : settings) nvram_set(key, value);
}

// The exit status is dropped; the tests judge an action by the files, keys, log lines and
// processes it leaves.
std::string service(const std::string &name, const std::string &action)
{
	return run({build_path("service"), name, action}).err;
}

// A missing file reads as empty text. That would satisfy a check for absent words, so such checks
// need a check for present text or for the parser's status beside them.
std::string conf() { return read_file("/tmp/dnsmasq.conf").value_or(""); }

// The daemon's own verdict on the file.
result parsed(const std::string &path = "/tmp/dnsmasq.conf")
{
	// --test makes dnsmasq read the configuration, report on its syntax and exit without serving.
	// Interfaces such as tun0 therefore need not exist for a case to pass.
	return run({"dnsmasq", "--test", "-C", path});
}

class Dnsmasq : public ::testing::Test
{
      protected:
	// The parser also opens the files that conf-file lines name, such as /etc/rfc6761.conf, so
	// they have to be in place before a configuration is judged.
	void SetUp() override { install_root_files(); }
};

TEST_F(Dnsmasq, ConfigurationsTheDaemonAccepts)
{
	const std::string pools = "br1>On>50>20>120 br2>Off>10>5>60 br3>On>10>5";
	const keys pool_ifs = {{"br1_ipaddr", "192.168.2.1"}, {"br1_netmask", "255.255.255.0"},
	                       {"br2_ipaddr", "192.168.3.1"}, {"br2_netmask", "255.255.255.0"},
	                       {"br3_ipaddr", "10.0.7.130"},  {"br3_netmask", "255.255.255.128"}};
	struct {
		const char *name;
		// For static leases, static_leasenum bounds how many entries are read, bad ones included:
		// with 4, the fifth ("ignored") is not reached. The lease limit grows by the same 4, from
		// 50 to 54, although two hosts are written. A lease time of 0 becomes infinite, 60 becomes
		// 60m.
		keys settings;
		// These are substrings of the whole file. A string with newlines inside also fixes which
		// lines stand next to each other, and an absent word may not occur anywhere, not even in a
		// comment.
		std::vector<std::string> present, absent;
	} cases[] = {
	    {"plain LAN",
	     {},
	     {"interface=br0\nresolv-file=/tmp/resolv.dnsmasq\n",
	      "dhcp-leasefile=/tmp/dnsmasq.leases\n", "dhcp-lease-max=50\n",
	      "dhcp-option=br0,3,192.168.1.1\n", "dhcp-authoritative\n",
	      "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m\n",
	      "bogus-priv\nconf-file=/etc/rfc6761.conf\nclear-on-reload\n", "stop-dns-rebind\n",
	      "dhcp-option=252,\"\\n\"\n", "cache-size=1500\ndns-forward-max=150\n"},
	     {"port=0", "domain=", "enable-ra", "address="}},
	    {"range past the end of the subnet",
	     {{"dhcp_start", "192.168.1.250"}, {"dhcp_num", "10"}, {"wan_domain", "example.net"}},
	     {"dhcp-range=br0,192.168.1.250,192.168.1.254,255.255.255.0,1440m\n",
	      "domain=example.net\n"},
	     {}},
	    {"static leases, a bad one and a second one for an address",
	     {{"static_leasenum", "4"},
	      {"static_leases",
	       "00:11:22:33:44:55=pc=192.168.1.20=0 bad=x=192.168.1.22=5 "
	       "00:11:22:33:44:58=dup=192.168.1.20=0 00:11:22:33:44:56=nas=192.168.1.21=60 "
	       "00:11:22:33:44:57=ignored=1.2.3.4="}},
	     {"dhcp-host=00:11:22:33:44:55,pc,192.168.1.20,infinite\n",
	      "dhcp-host=00:11:22:33:44:56,nas,192.168.1.21,60m\n", "dhcp-lease-max=54\n"},
	     {"bad", "dup", "ignored"}},
	    {"extra pools",
	     [&] {
		     keys k = pool_ifs;
		     // The limit of 75 is 50 for the LAN, 20 for br1 and 5 for br3. br2 is Off, so it adds
		     // nothing and its name must not appear.
		     k.insert(k.end(), {{"mdhcpd_count", "3"}, {"mdhcpd", pools}});
		     return k;
	     }(),
	     {"interface=br0,br1,br3\n", "dhcp-option=br1,3,192.168.2.1\n",
	      "dhcp-range=br1,192.168.2.50,192.168.2.69,255.255.255.0,120m\n",
	      "dhcp-range=br3,10.0.7.10,10.0.7.14,255.255.255.128,3660m\n", "dhcp-lease-max=75\n"},
	     {"br2"}},
	    {"pools served without the LAN",
	     [&] {
		     keys k = pool_ifs;
		     // A count of 1 takes br1 and leaves the rest of the list unread. With the LAN not
		     // served, its 50 leases drop out of the limit too, which leaves 20.
		     k.insert(k.end(), {{"mdhcpd_count", "1"},
		                        {"mdhcpd", pools},
		                        {"lan_proto", "static"},
		                        {"dhcpfwd_enable", "1"}});
		     return k;
	     }(),
	     {"interface=br1\n", "dhcp-lease-max=20\n", "dhcp-range=br1,"},
	     {"dhcp-range=br0", "dhcp-option=br0"}},
	    {"pptpd listens by address",
	     {{"pptpd_enable", "1"}, {"dnsmasq_addlisten", "10.8.0.1"}},
	     {"listen-address=127.0.0.1,192.168.1.1,10.8.0.1\n"},
	     {"interface="}},
	    {"pptpd without the LAN, with a pool",
	     [&] {
		     keys k = pool_ifs;
		     k.insert(k.end(), {{"pptpd_enable", "1"},
		                        {"dhcpfwd_enable", "1"},
		                        {"mdhcpd_count", "1"},
		                        {"mdhcpd", pools}});
		     return k;
	     }(),
	     {"listen-address=127.0.0.1,192.168.2.1\n"},
	     {}},
	    {"hotspot without the LAN",
	     {{"hotss_enable", "1"}, {"hotss_interface", "tun0"}, {"dhcpfwd_enable", "1"}},
	     {"interface=tun0,\n"},
	     {}},
	    {"hotspot without the LAN, with a pool",
	     [&] {
		     keys k = pool_ifs;
		     // The pool's interface follows the hotspot's after the comma. In the case before this
		     // one no pool follows, and the line is expected to end in that comma, which the
		     // parser has to accept.
		     k.insert(k.end(), {{"hotss_enable", "1"},
		                        {"hotss_interface", "tun0"},
		                        {"dhcpfwd_enable", "1"},
		                        {"mdhcpd_count", "1"},
		                        {"mdhcpd", pools}});
		     return k;
	     }(),
	     {"interface=tun0,br1\n"},
	     {}},
	    {"portal beside the LAN",
	     {{"chilli_enable", "1"}, {"chilli_interface", "wlan0"}, {"dnsmasq_addif", "tun*"}},
	     {"interface=wlan0,br0\n"},
	     {"tun"}},
	    {"interfaces and tunnels of their own",
	     {{"dnsmasq_addif", "tun*,eth5"}, {"oet_tunnels", "2"}, {"oet2_en", "1"}},
	     {"interface=br0,oet2,tun*,eth5\n"},
	     {"oet1"}},
	    {"DHCP only, the clients get the upstream servers",
	     {{"dns_dnsmasq", "0"},
	      {"wan_dns", "9.9.9.9 1.1.1.1 9.9.9.9"},
	      {"wan_wins", "192.168.1.5"}},
	     {"port=0\ndhcp-option=option:dns-server,9.9.9.9,1.1.1.1\n",
	      "dhcp-option=44,192.168.1.5\n"},
	     {}},
	    {"the owner's own lines",
	     {{"dnsmasq_options", "cache-size=300\nno-ping\n"},
	      {"dnsmasq_strict", "1"},
	      {"dhcpd_usenvram", "1"},
	      {"dns_redirectdot", "1"}},
	     {"strict-order\n", "leasefile-ro\ndhcp-script=/etc/lease_update.sh\n",
	      "address=/use-application-dns.net/\ncache-size=300\nno-ping\n"},
	     {"cache-size=1500"}},
	    {"IPv6 ranges",
	     {{"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}, {"dnsipv6_leasetime", "0"}},
	     {"dhcp-range=::1000,::ffff,constructor:br0,ra-names,ra-stateless,infinite\n"
	      "ra-param=br0,10,1800\nenable-ra\nquiet-dhcp6\nquiet-ra\n"},
	     {}},
	    {"IPv6 router advertisements only",
	     {{"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}, {"dnsipv6_rastate", "2"}},
	     {"dhcp-range=::,constructor:br0,ra-only\n"},
	     {"ra-names"}},
	};
	for (const auto &c : cases) {
		// Keys of the previous case, such as pptpd_enable, would change which lines are written,
		// so the store is emptied before the defaults go in.
		nvram_clear();
		configure(c.settings);
		service("dnsmasq", "restart");
		std::string text = conf();
		for (const auto &line : c.present) {
			EXPECT_NE(text.find(line), std::string::npos)
			    << c.name << ": " << line << "\n"
			    << text;
		}
		for (const auto &word : c.absent) {
			EXPECT_EQ(text.find(word), std::string::npos)
			    << c.name << ": " << word << "\n"
			    << text;
		}
		// The text checks cannot tell whether the file as a whole is valid, so the parser judges
		// it as well, and its message is shown on failure.
		result check = parsed();
		EXPECT_EQ(check.status, 0) << c.name << ": " << check.err << "\n" << text;
	}
}

// No value can add a directive: each is refused by name and the rest of the file is written.
TEST_F(Dnsmasq, NoValueAddsADirective)
{
	// The newline would end the directive the value stands in and make the rest a directive of its
	// own. In dnsmasq, # in address= matches any name. The case for dns_redirectdot_relay needs no
	// newline, since its value already stands between the slashes of an address= line.
	const std::string evil = "\naddress=/#/6.6.6.6";
	struct {
		keys settings;
		std::string log; // the log line that names what was skipped
	} cases[] = {
	    {{{"lan_ifname", "br0" + evil}}, "the value of lan_ifname is not valid"},
	    {{{"lan_ipaddr", "192.168.1.1" + evil}, {"pptpd_enable", "1"}},
	     "the value of lan_ipaddr is not valid"},
	    {{{"wan_domain", "a.net" + evil}}, "the value of wan_domain is not valid"},
	    {{{"dhcp_start", "192.168.1.100" + evil}}, "the value of dhcp_start is not valid"},
	    {{{"dhcp_lease", "60" + evil}}, "the value of dhcp_lease is not valid"},
	    {{{"wan_wins", "1.2.3.4" + evil}}, "the value of wan_wins is not valid"},
	    {{{"dnsmasq_cachesize", "100" + evil}}, "the value of dnsmasq_cachesize is not valid"},
	    {{{"dnsmasq_addif", "eth1" + evil}}, "the value of dnsmasq_addif is not valid"},
	    {{{"hotss_enable", "1"}, {"hotss_interface", "tun0" + evil}},
	     "the value of hotss_interface is not valid"},
	    {{{"dns_dnsmasq", "0"}, {"wan_dns", "1.1.1.1" + evil}},
	     "the value of wan_dns is not valid"},
	    {{{"dns_redirectdot", "1"}, {"dns_redirectdot_relay", "a.com/#/6.6.6.6"}},
	     "the value of dns_redirectdot_relay is not valid"},
	    {{{"ipv6_enable", "1"},
	      {"dnsipv6_enable", "1"},
	      {"dnsipv6_range_start", "1000,::2" + evil}},
	     "the value of dnsipv6_range_start is not valid"},
	    {{{"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}, {"dnsipv6_interfaces", "br0" + evil}},
	     "the value of dnsipv6_interfaces is not valid"},
	    {{{"mdhcpd_count", "1"},
	      {"mdhcpd", "br1>On>50>20>1" + evil},
	      {"br1_ipaddr", "192.168.2.1"},
	      {"br1_netmask", "255.255.255.0"}},
	     "DHCP pool 1 (mdhcpd) is not valid"},
	    {{{"mdhcpd_count", "1"},
	      {"mdhcpd", "br1>On>50>20>60"},
	      {"br1_ipaddr", "192.168.2.1" + evil},
	      {"br1_netmask", "255.255.255.0"}},
	     "the value of br1_ipaddr is not valid"},
	    {{{"static_leasenum", "1"},
	      {"static_leases", "00:11:22:33:44:55=pc" + evil + "=192.168.1.20=0"}},
	     "static lease 1 (static_leases) is not valid"},
	};
	for (const auto &c : cases) {
		nvram_clear();
		configure(c.settings);
		service("dnsmasq", "restart");
		// The last key serves as the label in messages, so it is not always the key under test: in
		// the first pool case it is br1_netmask.
		std::string text = conf(), what = c.settings.back().first;
		// Searching for the bare address also catches a value that was cut or rewritten instead of
		// skipped.
		EXPECT_EQ(text.find("6.6.6.6"), std::string::npos) << what << "\n" << text;
		// Without this check an empty or missing file would pass the one above. bogus-priv does
		// not depend on the keys the cases set.
		EXPECT_NE(text.find("bogus-priv\n"), std::string::npos)
		    << what << ": the rest is written";
		EXPECT_EQ(parsed().status, 0) << what << "\n" << text;
		EXPECT_TRUE(logged(c.log)) << c.log;
	}
}

// A number that does not parse is its default, logged by name: DHCP stays up.
TEST_F(Dnsmasq, BadNumbersFallBackToTheirDefaults)
{
	// This is what the defaults give: 50 addresses from .100 end at .149, for 1440 minutes. Cases
	// that spoil one of these numbers expect the same line again.
	const std::string range =
	    "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m\n";
	// Both switches are needed before IPv6 lines are written, so a case on an IPv6 number has to
	// start from them.
	const keys ipv6 = {{"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}};
	// The base list is taken by value and stays unchanged for the next case. The added keys go to
	// the end, where the label below picks them up.
	auto with = [](keys k, const keys &more) {
		k.insert(k.end(), more.begin(), more.end());
		return k;
	};
	// Zero is judged key by key: dhcp_num takes it and gives a limit of 0, while dhcp_lease and
	// dnsmasq_forward_max fall back to 1440m and 150. For a pool, an unreadable lease time gives
	// 1440m, unlike a missing one, which gives 3660m in the test above.
	struct {
		keys settings;
		std::vector<std::string> present;
		// Null stands for a value that is valid, so no log line is looked for.
		const char *log;
	} cases[] = {
	    {{{"dhcp_num", "fifty"}}, {range, "dhcp-lease-max=50\n"}, "dhcp_num is not valid"},
	    {{{"dhcp_num", "0"}}, {"dhcp-lease-max=0\n"}, nullptr},
	    {{{"dhcp_lease", "1d"}}, {range}, "dhcp_lease is not valid"},
	    {{{"dhcp_lease", "0"}}, {range}, "dhcp_lease is not valid"},
	    {{{"dhcp_start", "192.168.1"}}, {range}, "dhcp_start is not valid"},
	    {{{"static_leasenum", "many"}},
	     {range, "dhcp-lease-max=50\n"},
	     "static_leasenum is not valid"},
	    {{{"dnsmasq_cachesize", "big"}},
	     {range, "cache-size=1500\n"},
	     "dnsmasq_cachesize is not valid"},
	    {{{"dnsmasq_forward_max", "0"}},
	     {"dns-forward-max=150\n"},
	     "dnsmasq_forward_max is not valid"},
	    {{{"mdhcpd_count", "1"},
	      {"mdhcpd", "br1>On>50>20>soon"},
	      {"br1_ipaddr", "192.168.2.1"},
	      {"br1_netmask", "255.255.255.0"}},
	     {range, "dhcp-range=br1,192.168.2.50,192.168.2.69,255.255.255.0,1440m\n"},
	     "DHCP pool 1 (mdhcpd) is not valid in its lease time"},
	    {with(ipv6, {{"dnsipv6_leasetime", "forever"}}),
	     {range, "dhcp-range=::1000,::ffff,constructor:br0,ra-names,ra-stateless,1440m\n"},
	     "dnsipv6_leasetime is not valid"},
	    {with(ipv6, {{"dnsipv6_ralifetime", "-1"}}),
	     {"ra-param=br0,10,1800\n"},
	     "dnsipv6_ralifetime is not valid"},
	    {with(ipv6, {{"dnsipv6_rastate", "x"}}),
	     {"ra-stateless"},
	     "dnsipv6_rastate is not valid"},
	};
	for (const auto &c : cases) {
		nvram_clear();
		configure(c.settings);
		service("dnsmasq", "restart");
		std::string text = conf(), what = c.settings.back().first;
		for (const auto &line : c.present) {
			EXPECT_NE(text.find(line), std::string::npos)
			    << what << ": " << line << "\n"
			    << text;
		}
		result check = parsed();
		EXPECT_EQ(check.status, 0) << what << ": " << check.err << "\n" << text;
		if (c.log) {
			EXPECT_TRUE(logged(c.log)) << c.log;
		}
	}
}

TEST_F(Dnsmasq, StartStopAndTheResolverFiles)
{
	configure({{"dnsmasq_enable", "0"},
	           {"wan_dns", "9.9.9.9 not-an-address 9.9.9.9"},
	           {"wan_get_dns", "1.1.1.1 0.0.0.0"},
	           {"ipv6_get_dns", "2001:db8::1"}});
	service("dnsmasq", "start");
	EXPECT_EQ(stored("dnsmasq_enable"), "1") << "a DHCP LAN turns the server on";
	ASSERT_GT(pidof("dnsmasq"), 0);
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq"), "nameserver 9.9.9.9\nnameserver 1.1.1.1\n");
	EXPECT_TRUE(logged("the value of wan_dns is not valid"));
	struct stat st;
	ASSERT_EQ(stat("/etc/lease_update.sh", &st), 0);
	// The mask keeps the permission bits with setuid, setgid and sticky, and leaves out the file
	// type. The script must be open to its owner alone.
	EXPECT_EQ(st.st_mode & 07777, 0700u);

	// IPv6 is turned on before the VPN's server is set, so the next check shows that the IPv6
	// server is replaced too. It shows up once the VPN's key is gone.
	nvram_set("ipv6_enable", "1");
	nvram_set("openvpn_get_dns", "10.8.0.1");
	run({build_path("service"), "restart_dns", "main"});
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq"), "nameserver 10.8.0.1\n")
	    << "the VPN's servers in place of the others";
	nvram_unset("openvpn_get_dns");
	service("dnsmasq", "restart");
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq"),
	          "nameserver 9.9.9.9\nnameserver 1.1.1.1\nnameserver 2001:db8::1\n");

	service("dnsmasq", "stop");
	EXPECT_LT(pidof("dnsmasq"), 0);
	EXPECT_FALSE(f_exists("/tmp/resolv.dnsmasq"));

	service("dnsmasq", "start");
	ASSERT_GT(pidof("dnsmasq"), 0);
	// This "start" takes the server down, and /tmp/resolv.conf is left with a single space, not
	// empty and not removed.
	service("dns_clear_resolv", "start");
	EXPECT_LT(pidof("dnsmasq"), 0);
	EXPECT_EQ(read_file("/tmp/resolv.conf"), " ");

	// Off on a static LAN: nothing runs.
	nvram_set("lan_proto", "static");
	// The static LAN is needed for this: with a DHCP LAN the start at the top of this test turned
	// the 0 back into 1.
	nvram_set("dnsmasq_enable", "0");
	service("dnsmasq", "start");
	EXPECT_LT(pidof("dnsmasq"), 0);

	// The owner's own file on /jffs takes the place of the generated one.
	nvram_set("dnsmasq_enable", "1");
	ASSERT_EQ(
	    sh("mkdir -p /jffs/etc/dnsmasq && echo 'port=5353' > /jffs/etc/dnsmasq/dnsmasq.conf"),
	    0);
	service("dnsmasq", "start");
	// ps prints the command line of the running daemon, which shows the file it was really started
	// with. The generated file could exist without being used.
	EXPECT_NE(
	    run({"ps", "-o", "args=", "-C", "dnsmasq"}).out.find("/jffs/etc/dnsmasq/dnsmasq.conf"),
	    std::string::npos);
}

// The flash lease file, and the store kept leases of changed static leases.
TEST_F(Dnsmasq, LeaseStorage)
{
	// The flash is used when it is mounted and the owner asked for it, so both keys are set.
	configure({{"jffs_mounted", "1"}, {"dhcpd_usejffs", "1"}});
	service("dnsmasq", "restart");
	EXPECT_NE(conf().find("dhcp-leasefile=/jffs/dnsmasq.leases\n"), std::string::npos);
	EXPECT_TRUE(f_exists("/jffs/dnsmasq.leases"));

	nvram_set("static_leasenum", "1");
	nvram_set("static_leases", "00:11:22:33:44:55=pc=192.168.1.20=0");
	// The saved lease is written after the static leases change and before the restart, so it is
	// the restart that has to remove it.
	nvram_set("dnsmasq_lease_192.168.1.20", "0 00:11:22:33:44:55 192.168.1.20 pc *");
	service("dnsmasq", "restart");
	EXPECT_EQ(stored("dnsmasq_lease_192.168.1.20"), "") << "static leases changed";
	// The value need not be a lease: it is a marker that shows whether the second restart, with
	// the same static leases, leaves the key alone.
	nvram_set("dnsmasq_lease_192.168.1.20", "kept");
	service("dnsmasq", "restart");
	EXPECT_EQ(stored("dnsmasq_lease_192.168.1.20"), "kept") << "static leases unchanged";
}

// A LAN client of our own (not the lab's): a bridge with the router's address, two veths into a
// namespace of its own.
void make_lan()
{
	// The hardware addresses are fixed because the test relies on them: the one ending in :20 has
	// a static lease, the one ending in :10 has none and draws from the pool. nsenter changes the
	// network namespace alone, so the client's script and the test share /tmp.
	ASSERT_EQ(sh("ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && "
	             "ip link set br0 up && ip netns add dnsclient && "
	             "ip link add dnsport0 type veth peer name lan0 netns dnsclient && "
	             "ip link add dnsport1 type veth peer name lan1 netns dnsclient && "
	             "ip link set dnsport0 master br0 up && ip link set dnsport1 master br0 up && "
	             "nsenter --net=/run/netns/dnsclient sh -c 'ip link set lo up && "
	             "ip link set lan0 address 02:00:00:00:00:10 up && "
	             "ip link set lan1 address 02:00:00:00:00:20 up'"),
	          0);
	// The DHCP client's event script: it records the lease and applies the address.
	write_file("/tmp/lease.sh",
	           "#!/bin/sh\n[ \"$1\" = bound ] || exit 0\n"
	           "echo \"$ip $router $dns $hostname\" > /tmp/lease.$interface\n"
	           "ip addr add $ip/$mask dev $interface\n",
	           0755);
}

// The lease: "address router dns", "" when none came.
std::string lease_of(const std::string &ifname)
{
	// -q ends the client after a lease and -n makes it give up without one, after 5 tries a second
	// apart, so a silent server cannot hang the test. env -i gives the client an environment
	// without the test's own variables.
	run({"nsenter", "--net=/run/netns/dnsclient", "env", "-i",
	     "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "busybox", "udhcpc", "-i", ifname, "-q", "-n",
	     "-t", "5", "-T", "1", "-s", "/tmp/lease.sh"});
	return read_file(("/tmp/lease." + ifname).c_str()).value_or("");
}

TEST_F(Dnsmasq, LanClientGetsItsLeaseAndAnswers)
{
	// The bridge and its address come first, since the server is to listen and hand out leases on
	// br0.
	make_lan();
	// Without no-ping the server probes a free address before it offers it, and the client waits
	// just one second per try.
	configure({{"router_name", "gw1"},
	           {"dnsmasq_options", "no-ping"},
	           {"static_leasenum", "1"},
	           {"static_leases", "02:00:00:00:00:20=nas=192.168.1.20=0"}});
	service("dnsmasq", "start");
	ASSERT_GT(pidof("dnsmasq"), 0) << read_file("/tmp/messages").value_or("");
	// The router's name and the static lease's name both land in this file; they are the two names
	// the client looks up at the end.
	EXPECT_EQ(read_file("/tmp/hosts"),
	          "127.0.0.1\tlocalhost\n192.168.1.1\tgw1\n192.168.1.20\tnas\n");

	std::string pooled = lease_of("lan0");
	ASSERT_NE(pooled, "") << read_file("/tmp/messages").value_or("");
	int last = -1;
	// The address has to lie in the LAN's subnet for the scan to yield 1. The bounds that follow
	// are the default pool, .100 to .149.
	ASSERT_EQ(sscanf(pooled.c_str(), "192.168.1.%d ", &last), 1) << pooled;
	EXPECT_GE(last, 100);
	EXPECT_LE(last, 149);
	EXPECT_NE(pooled.find(" 192.168.1.1 192.168.1.1"), std::string::npos)
	    << "the router is gateway and DNS server: " << pooled;
	// A prefix is compared because the script also writes the host name after the DNS server.
	EXPECT_EQ(lease_of("lan1").rfind("192.168.1.20 192.168.1.1 192.168.1.1", 0), 0u);

	for (const auto &[name, address] :
	     {std::pair{"gw1", "192.168.1.1"}, std::pair{"nas", "192.168.1.20"}}) {
		// The server is named in the command, so the lookup goes over the bridge to the router and
		// not to whatever the machine's own resolver file lists.
		result answer = run({"nsenter", "--net=/run/netns/dnsclient", "busybox", "nslookup",
		                     name, "192.168.1.1"});
		EXPECT_NE(answer.out.find(std::string("Address: ") + address), std::string::npos)
		    << name << ": " << answer.out << answer.err;
	}
}
} // namespace
