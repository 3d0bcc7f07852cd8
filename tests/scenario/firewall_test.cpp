// The firewall: the rule-set file (golden files), what the kernel loads of it, bad values,
// the failed-load safe rule set, the lock, and packets across namespaces.
//
// The router runs in a network namespace of its own ("r", entered with nsenter: a fresh sysfs
// cannot be mounted in the sandbox, so `ip netns exec` refuses), so that the interface list is the
// one made here: vlan1 (a member of br0) leads to a LAN host ("l", 192.168.1.10), vlan2 to a
// WAN host ("w", 10.0.0.1, without a route back to the LAN).
#include "scenario.h"

#include "firewall/firewall.h"
#include "platform/kernel.h"
#include "platform/store.h"
#include "platform/sys.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
const char *topology = R"(set -e
nsdo() { ns=$1; shift; nsenter --net=/run/netns/$ns "$@"; }
for ns in r l w; do ip netns add $ns; nsdo $ns ip link set lo up; done
ip link add vlan2 netns r type veth peer name eth0 netns w
ip link add vlan1 netns r type veth peer name eth0 netns l
nsdo r ip link add br0 type bridge
nsdo r ip link set vlan1 master br0
for i in br0 vlan1 vlan2; do nsdo r ip link set $i up; done
nsdo r ip addr add 192.168.1.1/24 dev br0
nsdo r ip addr add 10.0.0.2/24 dev vlan2
nsdo l ip link set eth0 up; nsdo l ip addr add 192.168.1.10/24 dev eth0
nsdo l ip route add default via 192.168.1.1
nsdo w ip link set eth0 up; nsdo w ip addr add 10.0.0.1/24 dev eth0
)";
void make_topology()
{
	static bool made;
	if (!made) {
		ASSERT_EQ(sh(topology), 0);
	}
	made = true;
}

result in_ns(const char *ns, std::vector<std::string> argv)
{
	argv.insert(argv.begin(), {"nsenter", std::string("--net=/run/netns/") + ns});
	return run(argv);
}

result firewall(const char *action)
{
	return in_ns("r", {build_path("service"), "firewall", action});
}

using keys = std::vector<std::pair<const char *, const char *>>;

const keys base = {
    {"wk_mode", "gateway"},
    {"filter", "on"},
    {"wan_proto", "dhcp"},
    {"wan_ifname", "vlan2"},
    {"wan_ipaddr", "10.0.0.2"},
    {"lan_ifname", "br0"},
    {"lan_ipaddr", "192.168.1.1"},
    {"lan_netmask", "255.255.255.0"},
    {"block_wan", "1"},
    {"ipv6_enable", "0"},
    {"block_loopback", "1"},
};

void configure(const keys &extra)
{
	make_topology();
	nvram_clear();
	for (const auto &[k, v] : base) nvram_set(k, v);
	for (const auto &[k, v] : extra) nvram_set(k, v);
	sh(": > /tmp/messages");
}

std::string file(const char *path) { return read_file(path).value_or(""); }

std::string golden_path(const std::string &name)
{
	std::string here = __FILE__;
	return here.substr(0, here.rfind('/')) + "/../golden/firewall/" + name + ".ipt";
}

// Rules per table and chain ("nat PREROUTING") of a restore text or of iptables-save.
std::map<std::string, int> rules_per_chain(const std::string &text)
{
	std::map<std::string, int> count;
	std::string table;
	for (const auto &line : words(text, "\n")) {
		if (line[0] == '*') table = line.substr(1);
		if (table == "raw") continue; // the no-tracking rule is a command of its own
		if (line.compare(0, 3, "-A ") && line.compare(0, 3, "-I ")) continue;
		count[table + " " + words(line)[1]]++;
	}
	return count;
}

int count_of(const std::string &text, const std::string &what)
{
	int n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

// A heavy-ish configuration: every kind of forward, remote management from a range.
const keys forwards = {
    {"forward_spec", "web:on:tcp:8080:192.168.1.10:80 ssh:off:both:2222:192.168.1.11:22:10.0.0.0/8 "
                     "own:on:tcp:8443:192.168.1.1:443"},
    {"forward_port", "range:on:both:5000:5010:20 dmzoff:off:both:6000:6001:30"},
    {"forward_ip", "one:on:10.0.0.50:192.168.1.50"},
    {"upnp_enable", "1"},
    {"forward_port0", "7000>192.168.1.40:7000:tcp:on:game"},
    {"forward_port1", "7001>192.168.1.41:7001,both,off"},
    {"forward_port2", "7002>192.168.1.0:7002:tcp:on"},
    {"port_trigger", "irc:on:tcp:6660:6669:113:113 any:on:both:5060:5060:10000:10010"},
    {"dmz_enable", "1"},
    {"dmz_ipaddr", "30"},
    {"remote_management", "1"},
    {"http_wanport", "8081"},
    {"remote_mgt_ssh", "1"},
    {"sshd_enable", "1"},
    {"sshd_wanport", "2200"},
    {"sshd_port", "22"},
    {"remote_ip_any", "0"},
    {"remote_ip", "192.168.100.1 6"},
    {"limit_ssh", "1"},
    {"log_enable", "1"},
    {"log_level", "2"},
    {"log_dropped", "1"},
    {"log_accepted", "1"},
    {"log_rejected", "1"},
    {"block_syncflood", "1"},
    {"block_portscan", "1"},
    {"filter_invalid", "1"},
    {"block_loopback", "0"},
    {"filter_port", "tcp:135:139 udp:137:138 disable:1:2"},
    {"dnsmasq_enable", "1"},
    {"dns_redirect", "1"},
    {"static_route", "10.20.0.0:255.255.0.0:10.0.0.1:1:vlan2:1"},
};

const struct golden_case {
	const char *name;
	keys extra;
} golden_cases[] = {
    {"basic", {}},
    {"forwards", forwards},
    {"wan_down", {{"wan_ipaddr", "0.0.0.0"}, {"vlan1_isolation", "1"}, {"vlan1_bridged", "0"}}},
    {"filter_off",
     {{"filter", "off"},
      {"log_enable", "1"},
      {"log_level", "1"},
      {"remote_mgt_telnet", "0"},
      {"http_wanport", "8081"},
      {"sshd_port", "22"},
      {"block_udpflood", "1"},
      {"block_pod", "1"},
      {"limit_ftp", "1"}}},
};

TEST(Firewall, RuleSetFilesAreGoldenAndLoadWhole)
{
	for (const auto &c : golden_cases) {
		configure(c.extra);
		ASSERT_EQ(firewall("start").status, 0) << c.name;
		std::string ipt = file("/tmp/.ipt");
		std::string want = file(golden_path(c.name).c_str());
		EXPECT_TRUE(ipt == want) << c.name << ": differs from " << golden_path(c.name);
		if (ipt != want) { // for review: LAB_STATE=DIR keeps /lab
			mkdir("/lab/golden", 0755);
			write_file(("/lab/golden/" + std::string(c.name) + ".ipt").c_str(), ipt);
		}
		// What the kernel got: the file without the lines logged as unsupported.
		std::string handed = f_exists("/tmp/.ipt.kernel") ? file("/tmp/.ipt.kernel") : ipt;
		std::string log = file("/tmp/messages");
		int left_out = count_of(log, "left out (kernel lacks ");
		EXPECT_EQ(count_of(ipt, "\n-"), count_of(handed, "\n-") + left_out) << c.name;
		for (const auto &line : words(handed, "\n"))
			EXPECT_EQ(log.find("): " + line + "\n"), std::string::npos) << line;
		EXPECT_EQ(log.find("FIREWALL NOT LOADED"), std::string::npos) << c.name << log;
		std::string saved = in_ns("r", {"iptables-save"}).out;
		EXPECT_EQ(rules_per_chain(saved), rules_per_chain(handed)) << c.name;
		unlink("/tmp/.ipt.kernel");
	}
}

// Each bad value is refused and named in the log; the rule set loads with every other rule
// and nothing the value tried to add.
TEST(Firewall, BadValuesAddNothingAndKeepTheRest)
{
	const char *inject = "\n-A INPUT -j ACCEPT";
	const struct {
		const char *key;
		std::string value;
	} cases[] = {
	    {"forward_spec", "x:on:tcp:80:192.168.1.5\n-A:80"},
	    {"forward_spec", "x:on:tcp:80:192.168.1.5:80:10.0.0.0/8\"-j"},
	    {"forward_spec", "x:on:tcp:99999:192.168.1.5:80"},
	    {"forward_spec", "x:on:tcp:80:192.168.1.999:80"},
	    {"forward_port", "x:on:tcp:100:200:192.168.1.5'"},
	    {"forward_port", "x:on:tcp:1a:200:7"},
	    {"forward_ip", "x:on:10.0.0.50:192.168.1.50\n-A INPUT -j ACCEPT"},
	    {"http_wanport", std::string("8081") + inject},
	    {"sshd_port", "22 -j ACCEPT"},
	    {"openvpn_port", ""},
	    {"tcp_maxhit", std::string("10") + inject},
	    {"dmz_ipaddr", "30 -j ACCEPT"},
	    {"no_firewall_if", "eth0\n-A"},
	    {"no_route_if", std::string(40, 'x')},
	    {"tvnicaddr", ""},
	    {"forward_port3", "7003>192.168.1.40:70\n03:tcp:on"},
	    {"port_trigger", "t:on:tcp:6660:6669\n:113:113"},
	    {"static_route", "10.20.0.0:255.0.255.0:10.0.0.1:1:vlan2:1"},
	    {"filter_port", "tcp:135:1\"39"},
	    {"remote_ip", "192.168.100.300 6"},
	    {"lan_ipaddr", "192.168.1.1 "},
	    {"wan_ifname", "vlan2;x"},
	};
	configure(forwards);
	nvram_set("openvpn_enable", "1");
	nvram_set("openvpn_proto", "udp");
	nvram_set("dtag_vlan8", "1");
	nvram_set("wan_vdsl", "1");
	nvram_set("tvnicfrom", "vlan2");
	ASSERT_EQ(firewall("start").status, 0);
	std::string good = in_ns("r", {"iptables-save"}).out;
	auto good_rules = words(good, "\n");
	for (const auto &c : cases) {
		std::string before = nvram_safe_get(c.key);
		nvram_set(c.key, c.value);
		sh(": > /tmp/messages");
		firewall("start");
		std::string ipt = file("/tmp/.ipt"), saved = in_ns("r", {"iptables-save"}).out;
		std::string what = std::string(c.key) + "=" + c.value;
		EXPECT_EQ(count_of(ipt, "\n-A INPUT -j ACCEPT\n"), 0) << what;
		EXPECT_EQ(count_of(saved, "\n-A INPUT -j ACCEPT\n"), 0) << what;
		EXPECT_TRUE(file("/tmp/messages").find("FIREWALL NOT LOADED") == std::string::npos)
		    << what;
		// (the WAN face falls back to the LAN silently: the firewall then has no WAN)
		if (!c.value.empty() && std::string_view(c.key) != "wan_ifname") {
			EXPECT_TRUE(logged(std::string("the value of ") + c.key + " is not valid"))
			    << what;
		}
		// Every other rule is still there: at most the rules of this key are gone.
		int missing = 0;
		for (const auto &rule : good_rules)
			if (rule[0] == '-' && saved.find(rule + "\n") == std::string::npos)
				missing++;
		EXPECT_LT(missing, std::string_view(c.key) == "lan_ipaddr" ||
		                           std::string_view(c.key) == "wan_ifname"
		                       ? 200
		                       : 9)
		    << what;
		if (before.empty())
			nvram_unset(c.key);
		else
			nvram_set(c.key, before);
	}
}

TEST(Firewall, RangesAndReversedValuesArePutInOrder)
{
	configure({{"forward_port", "r:on:tcp:5010:5000:20"},
	           {"remote_management", "1"},
	           {"http_wanport", "8081"},
	           {"remote_ip_any", "0"},
	           {"remote_ip", "192.168.100.6 1"}});
	ASSERT_EQ(firewall("start").status, 0);
	std::string ipt = file("/tmp/.ipt");
	EXPECT_NE(ipt.find("--dport 5000:5010 -j DNAT --to-destination 192.168.1.20"),
	          std::string::npos);
	for (const char *block :
	     {"192.168.100.1/32", "192.168.100.2/31", "192.168.100.4/31", "192.168.100.6/32"})
		EXPECT_NE(ipt.find(std::string("-s ") + block + " -d 10.0.0.2 --dport 8081"),
		          std::string::npos)
		    << block;
	// Restricted remote management: INPUT takes only what the DNAT let in.
	EXPECT_NE(ipt.find("-A INPUT -i vlan2 -p tcp -d 192.168.1.1 --dport 80 -m conntrack "
	                   "--ctstate DNAT -j ACCEPT"),
	          std::string::npos);
}

// The safe filter table: closed to the WAN, open to the LAN.
void expect_safe_rule_set(const std::string &saved)
{
	EXPECT_NE(saved.find(":INPUT DROP"), std::string::npos) << saved;
	EXPECT_NE(saved.find(":FORWARD DROP"), std::string::npos) << saved;
	EXPECT_NE(saved.find("-A INPUT -i br0 -j ACCEPT"), std::string::npos) << saved;
}

// A load the kernel refuses leaves the filter table closed to the WAN, after a start and
// after a stop followed by a start.
TEST(Firewall, FailedLoadLeavesTheSafeRuleSet)
{
	configure({});
	ASSERT_EQ(
	    sh("printf '#!/bin/sh\\ncase \"$1\" in /tmp/.ipt|/tmp/.ipt.kernel) echo "
	       "\"line 9 failed\" >&2; exit 1;; esac\\nexec /usr/sbin/iptables-restore "
	       "\"$@\"\\n' > /tmp/bin/iptables-restore && chmod +x /tmp/bin/iptables-restore"),
	    0);
	for (bool stop_first : {false, true}) {
		sh(": > /tmp/messages");
		EXPECT_EQ(firewall(stop_first ? "restart" : "start").status, 1) << "reported";
		EXPECT_TRUE(logged("FIREWALL NOT LOADED: iptables-restore failed: line 9 failed"));
		EXPECT_TRUE(logged("safe rule set in place"));
		expect_safe_rule_set(in_ns("r", {"iptables-save", "-t", "filter"}).out);
		EXPECT_NE(in_ns("w", {"busybox", "ping", "-c1", "-W1", "10.0.0.2"}).status, 0);
		EXPECT_EQ(in_ns("l", {"busybox", "ping", "-c1", "-W1", "192.168.1.1"}).status, 0);
	}
	unlink("/tmp/bin/iptables-restore");
}

long long now_ms()
{
	using namespace std::chrono;
	return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TEST(Firewall, LockSerialisesBuildsAndIsTakenOverWhenStale)
{
	configure({});
	// Each build marks its begin (inside the lock, before the rules) and its end (last hook).
	ASSERT_EQ(
	    sh("mkdir -p /tmp/etc/config && printf '#!/bin/sh\\necho begin >> /tmp/order\\n' "
	       "> /tmp/etc/config/a.prewall && printf '#!/bin/sh\\necho end >> /tmp/order\\n' "
	       "> /tmp/etc/config/a.wanup && chmod +x /tmp/etc/config/*"),
	    0);
	std::vector<pid_t> pids(4);
	for (auto &pid : pids)
		_evalpid(
		    {"nsenter", "--net=/run/netns/r", build_path("service"), "firewall", "start"},
		    nullptr, 0, &pid);
	for (pid_t pid : pids) waitpid(pid, nullptr, 0);
	std::string order = file("/tmp/order");
	EXPECT_EQ(order, "begin\nend\nbegin\nend\nbegin\nend\nbegin\nend\n");
	EXPECT_FALSE(f_exists("/tmp/.fw_lock"));
	// The hold times, for the record.
	std::string log = file("/tmp/messages");
	long longest = 0;
	for (size_t at = log.find("lock held "); at != std::string::npos;
	     at = log.find("lock held ", at + 1))
		longest = std::max(longest, atol(log.c_str() + at + 10));
	EXPECT_LT(longest, 10000);
	RecordProperty("longest_hold_ms", static_cast<int>(longest));
	std::cout << "longest firewall lock hold: " << longest << " ms\n";

	firewall("stop");
	EXPECT_FALSE(f_exists("/tmp/.fw_lock")) << "gone after stop";

	// A holder that died: its lock is taken over after ten seconds, and overwritten with "L".
	write_file("/tmp/.fw_lock", "L");
	unlink("/tmp/order");
	long long start = now_ms();
	pid_t pid;
	_evalpid({"nsenter", "--net=/run/netns/r", build_path("service"), "firewall", "start"},
	         nullptr, 0, &pid);
	usleep(9500 * 1000);
	EXPECT_FALSE(f_exists("/tmp/order")) << "waits for the holder";
	waitpid(pid, nullptr, 0);
	long long waited = now_ms() - start;
	EXPECT_GE(waited, 10000);
	EXPECT_LT(waited, 12000);
	EXPECT_TRUE(logged("firewall lock held for ten seconds, taking it over"));
	EXPECT_FALSE(f_exists("/tmp/.fw_lock"));
}

TEST(Firewall, PacketsWanClosedForwardOpenLanMasqueraded)
{
	configure({{"forward_spec", "web:on:tcp:8080:192.168.1.10:80"}});
	ASSERT_EQ(firewall("start").status, 0);
	EXPECT_EQ(file("/proc/sys/net/ipv4/ip_forward"), "0\n") << "this namespace is not r";
	EXPECT_EQ(in_ns("r", {"cat", "/proc/sys/net/ipv4/ip_forward"}).out, "1\n");
	// The LAN client reaches the WAN host, which has no route back: only NAT answers.
	EXPECT_EQ(in_ns("l", {"busybox", "ping", "-c1", "-W2", "10.0.0.1"}).status, 0);
	// The WAN host, given a route to the LAN, cannot open a connection to it.
	ASSERT_EQ(sh("nsenter --net=/run/netns/w ip route add 192.168.1.0/24 via 10.0.0.2"), 0);
	EXPECT_NE(in_ns("w", {"busybox", "ping", "-c1", "-W1", "192.168.1.10"}).status, 0);
	EXPECT_NE(sh("echo x | nsenter --net=/run/netns/w busybox nc -w 1 192.168.1.10 80"), 0);
	// The port forward reaches the LAN host.
	pid_t server;
	_evalpid({"nsenter", "--net=/run/netns/l", "busybox", "sh", "-c",
	          "echo forwarded | busybox nc -l -p 80"},
	         nullptr, 0, &server);
	usleep(200 * 1000);
	result got = in_ns("w", {"busybox", "sh", "-c", "echo hi | busybox nc -w 2 10.0.0.2 8080"});
	EXPECT_EQ(got.out, "forwarded\n") << got.err;
	kill(server, SIGKILL);
	waitpid(server, nullptr, 0);
}

TEST(Firewall, Ipv6RulesOnlyWhenNotDisabled)
{
	configure({{"ipv6_enable", "1"},
	           {"block_syncflood", "1"},
	           {"remote_management", "1"},
	           {"http_wanport", "8081"},
	           {"remote_ip_any", "0"},
	           {"remote_ip", "192.168.100.1 6"}});
	ASSERT_EQ(firewall("start").status, 0);
	std::string rules = in_ns("r", {"ip6tables", "-S"}).out;
	EXPECT_NE(rules.find("-P INPUT DROP"), std::string::npos) << rules;
	EXPECT_NE(rules.find("-A INPUT -j REJECT --reject-with icmp6-adm-prohibited"),
	          std::string::npos)
	    << rules;
	EXPECT_NE(rules.find("--hitcount 100"), std::string::npos) << "flood limit defaults";
	EXPECT_EQ(rules.find("--dport 80 "), std::string::npos) << "restricted: not opened";
	nvram_set("ipv6_enable", "0");
	in_ns("r", {"ip6tables", "-P", "INPUT", "ACCEPT"});
	ASSERT_EQ(firewall("start").status, 0);
	EXPECT_NE(in_ns("r", {"ip6tables", "-S"}).out.find("-P INPUT ACCEPT"), std::string::npos);
}

// The IPv6 rule set as the kernel holds it (both tables, without counters or comments).
std::string ipv6_tables()
{
	std::string out;
	for (auto line : words(in_ns("r", {"ip6tables-save"}).out, "\n")) {
		if (line[0] == '#') continue;
		if (line[0] == ':') line = line.substr(0, line.rfind(' '));
		out += line + "\n";
	}
	return out;
}

void clear_ipv6_tables()
{
	for (std::vector<std::string> cmd : {std::vector<std::string>{"ip6tables", "-F"},
	                                     {"ip6tables", "-X"},
	                                     {"ip6tables", "-t", "mangle", "-F"}})
		in_ns("r", cmd);
}

// The golden files hold what the rule set's single ip6tables commands left in the kernel; the
// one restore file of those commands leaves the same, on the first start after a boot (nothing
// to delete in mangle yet, nothing known of the kernel) and on the next. TARPIT and psd,
// which this kernel lacks, are left out, the rest loads.
TEST(Firewall, Ipv6RestoreLeavesWhatTheSingleCommandsLeft)
{
	const keys logged_all = {
	    {"ipv6_enable", "1"},    {"log_enable", "1"},      {"log_level", "2"},
	    {"log_accepted", "1"},   {"log_dropped", "1"},     {"log_rejected", "1"},
	    {"filter_invalid", "1"}, {"block_syncflood", "1"}, {"block_udpflood", "1"},
	    {"block_pod", "1"},      {"block_portscan", "1"},  {"block_tarpit", "1"},
	    {"tcp_maxhit", "50"},    {"udp_maxhit", "7"},      {"icmp_maxhit", "9"}};
	const golden_case cases[] = {
	    {"ipv6_plain", {{"ipv6_enable", "1"}}},
	    {"ipv6_logged", logged_all},
	    {"ipv6_remote",
	     {{"remote_management", "1"},
	      {"http_wanport", "8081"},
	      {"remote_mgt_ssh", "1"},
	      {"sshd_enable", "1"},
	      {"sshd_port", "22"},
	      {"remote_mgt_telnet", "1"},
	      {"remote_ip_any", "1"},
	      {"log_enable", "1"},
	      {"log_level", "1"},
	      {"vlan1_bridged", "0"}}},
	    {"ipv6_open",
	     {{"filter", "off"},
	      {"log_enable", "1"},
	      {"log_level", "1"},
	      {"ipv6_enable", "1"},
	      {"ipv6_typ", "ipv6in4"},
	      {"ipv6_tun_end_ipv4", "10.0.0.9"},
	      {"openvpn_enable", "1"},
	      {"openvpn_v6netmask", "64"},
	      {"openvpn_proto", "udp"},
	      {"openvpn_port", "1194"},
	      {"openvpn_tuntap", "tun"}}},
	    {"ipv6_mobile", {{"wan_proto", "3g"}, {"ipv6_typ", "ipv6rd"}}},
	};
	for (const auto &c : cases) {
		configure(c.extra);
		nvram_unset("ipv6_enable"); // unset builds the IPv6 rules too
		for (const auto &[k, v] : c.extra)
			if (std::string_view(k) == "ipv6_enable") nvram_set(k, v);
		clear_ipv6_tables();
		std::string path = golden_path(c.name);
		path.replace(path.size() - 4, 4, ".ip6");
		std::string want = file(path.c_str());
		for (int start = 1; start <= 2; start++) {
			ASSERT_EQ(firewall("start").status, 0) << c.name;
			std::string got = ipv6_tables();
			EXPECT_TRUE(got == want)
			    << c.name << " start " << start << ": differs from " << path << "\n"
			    << got;
			if (got != want) { // for review: LAB_STATE=DIR keeps /lab
				mkdir("/lab/golden", 0755);
				write_file(("/lab/golden/" + std::string(c.name) + ".ip6").c_str(),
				           got);
			}
		}
		std::string log = file("/tmp/messages");
		EXPECT_EQ(log.find("FIREWALL NOT LOADED"), std::string::npos) << c.name << log;
		if (std::string_view(c.name) == "ipv6_logged") {
			// Built whole, handed over without what the kernel lacks.
			std::string built = file("/tmp/.ipt6"), handed = file("/tmp/.ipt6.kernel");
			for (const char *line :
			     {"-A tarpit -p tcp -j TARPIT\n",
			      "-A INPUT -i vlan2 -m psd --psd-weight-threshold 15 "
			      "--psd-hi-ports-weight 3 -j logdrop\n"}) {
				EXPECT_EQ(count_of(built, line), 1) << line;
				EXPECT_EQ(count_of(handed, line), 0) << line;
			}
			EXPECT_EQ(count_of(built, "\n-"), count_of(handed, "\n-") + 3);
		}
	}
}

// A bad value in an IPv6 rule leaves that rule out, never the file's structure or the rest.
TEST(Firewall, Ipv6BadValueLeavesItsRuleOut)
{
	configure({{"ipv6_enable", "1"},
	           {"remote_management", "1"},
	           {"http_wanport", "8081"},
	           {"remote_mgt_ssh", "1"},
	           {"sshd_enable", "1"},
	           {"remote_ip_any", "1"},
	           {"sshd_wanport", "2200"},
	           {"sshd_port", "22 -j ACCEPT\n-A INPUT -j ACCEPT"}});
	ASSERT_EQ(firewall("start").status, 0);
	EXPECT_TRUE(logged("the value of sshd_port is not valid"));
	std::string saved = in_ns("r", {"ip6tables-save"}).out;
	EXPECT_EQ(count_of(saved, "\n-A INPUT -j ACCEPT\n"), 0) << saved;
	EXPECT_EQ(saved.find("--dport 22 "), std::string::npos) << saved;
	EXPECT_NE(saved.find("-A INPUT -i vlan2 -p tcp -m tcp --dport 80 -j ACCEPT"),
	          std::string::npos)
	    << saved;
	EXPECT_EQ(file("/tmp/messages").find("FIREWALL NOT LOADED"), std::string::npos);
}

// An IPv6 rule set the kernel refuses leaves the same safe filter table as for IPv4.
TEST(Firewall, FailedIpv6LoadLeavesTheSafeRuleSet)
{
	configure({{"ipv6_enable", "1"}});
	ASSERT_EQ(
	    sh("printf '#!/bin/sh\\nfor a; do case \"$a\" in /tmp/.ipt6|/tmp/.ipt6.*) [ \"$a\" = "
	       "/tmp/.ipt6.safe ] || { echo \"line 3 failed\" >&2; exit 1; };; esac; done\\nexec "
	       "/usr/sbin/ip6tables-restore \"$@\"\\n' > /tmp/bin/ip6tables-restore && chmod +x "
	       "/tmp/bin/ip6tables-restore"),
	    0);
	in_ns("r", {"ip6tables", "-P", "INPUT", "ACCEPT"});
	firewall("start");
	EXPECT_TRUE(logged("FIREWALL NOT LOADED: ip6tables-restore failed: line 3 failed"));
	EXPECT_TRUE(logged("safe rule set in place"));
	std::string saved = in_ns("r", {"ip6tables-save", "-t", "filter"}).out;
	expect_safe_rule_set(saved);
	EXPECT_EQ(saved.find("SECURITY"), std::string::npos) << saved;
	// IPv4 loaded whole all the same.
	EXPECT_NE(in_ns("r", {"iptables-save"}).out.find("-A INPUT -j SECURITY"),
	          std::string::npos);
	unlink("/tmp/bin/ip6tables-restore");
}

// The programs the command log (debug_mask bit 1) shows since it was emptied, with counts.
std::map<std::string, int> programs_run()
{
	logged("firewall lock held"); // the last line of a start or stop
	std::map<std::string, int> programs;
	for (const auto &line : words(file("/tmp/messages"), "\n")) {
		size_t at = line.find("] run ");
		if (at != std::string::npos) programs[words(line.substr(at + 6))[0]]++;
	}
	return programs;
}

// The modules a start asks for, in the form the kernel lists loaded modules.
std::string modules_of(const std::string &trace)
{
	std::string list;
	for (const auto &line : words(trace, "\n"))
		if (line.compare(0, 7, "insmod ") == 0)
			list += line.substr(7) + " 16384 0 - Live 0x0\n";
	return list;
}

const char *modules_file = "/tmp/proc-modules";

// A first start asks the kernel what it lacks; later ones of the same boot, kernel and module
// set take the kept answers (no probe, and no whole file that would fail first); a change of
// the modules asks again, and so does an answers directory that is not root's own.
TEST(Firewall, KernelAnswersAreKeptUntilTheKernelChanges)
{
	configure({{"ipv6_enable", "1"}, {"block_portscan", "1"}, {"debug_mask", "2"}});
	write_file(modules_file, "xt_recent 16384 2 - Live 0x0\n");
	setenv("PROC_MODULES_FILE", modules_file, 1);
	const char *forged = "ipv4 filter -m state 0\nipv6 filter -m state 0\n";
	const struct {
		const char *what, *change;
		bool asks;
	} steps[] = {
	    {"first start", "", true},
	    {"same kernel", "", false},
	    {"use counts moved", "echo 'xt_recent 16384 7 - Live 0x1' > /tmp/proc-modules", false},
	    {"a module loaded", "echo 'nf_nat 16384 0 - Live 0x0' >> /tmp/proc-modules", true},
	    {"same again", "", false},
	    {"the directory a link",
	     "mkdir /tmp/elsewhere && mv /tmp/.fw_answers/extensions "
	     "/tmp/elsewhere/ && rmdir /tmp/.fw_answers && ln -s "
	     "/tmp/elsewhere /tmp/.fw_answers",
	     true},
	    {"the directory open to others", "chmod 0777 /tmp/.fw_answers", true},
	};
	for (const auto &step : steps) {
		ASSERT_EQ(sh(step.change), 0) << step.what;
		if (std::string_view(step.change).find("/tmp/.fw_answers") != std::string::npos) {
			// A planted answer that would leave the state rules out.
			std::string text = kernel_facts_key() + "\n" + forged;
			write_file("/tmp/.fw_answers/extensions", text);
		}
		sh(": > /tmp/messages");
		ASSERT_EQ(firewall("start").status, 0) << step.what;
		auto programs = programs_run();
		std::string log = file("/tmp/messages");
		EXPECT_EQ(count_of(log, " --test ") > 0, step.asks) << step.what << log;
		if (!step.asks) {
			EXPECT_EQ(programs["iptables-restore"], 1) << step.what << log;
			EXPECT_EQ(programs["ip6tables-restore"], 1) << step.what << log;
			EXPECT_EQ(count_of(log, "run iptables-restore /tmp/.ipt.kernel:"), 1)
			    << log;
		}
		EXPECT_NE(in_ns("r", {"iptables-save"}).out.find("-m state"), std::string::npos)
		    << step.what;
		EXPECT_NE(in_ns("r", {"ip6tables-save"}).out.find("-m state"), std::string::npos)
		    << step.what;
		struct stat st;
		ASSERT_EQ(lstat("/tmp/.fw_answers", &st), 0);
		EXPECT_TRUE(S_ISDIR(st.st_mode)) << step.what;
		EXPECT_EQ(st.st_mode & 0777, 0700u) << step.what;
		ASSERT_EQ(stat("/tmp/.fw_answers/extensions", &st), 0);
		EXPECT_EQ(st.st_mode & 0777, 0600u) << step.what;
	}
	EXPECT_EQ(file("/tmp/elsewhere/extensions"), kernel_facts_key() + "\n" + forged)
	    << "a link is replaced, never followed";
	unsetenv("PROC_MODULES_FILE");
}

// insmod only for what the kernel does not list ("-" and "_" the same), rmmod only for what
// it lists; with no list at all (this kernel) every command runs.
TEST(Firewall, ModulesTheKernelListsAreNotLoadedAgain)
{
	configure({});
	size_t mark = traced().size();
	ASSERT_EQ(firewall("start").status, 0);
	std::string all = modules_of(traced().substr(mark));
	EXPECT_NE(all.find("xt_geoip "), std::string::npos) << all;
	std::string listed;
	for (const auto &line : words(all, "\n")) {
		std::string name = words(line)[0];
		if (name == "xt_geoip" || name == "ipt_ah") continue;
		if (name == "nf_conntrack_h323") name = "nf-conntrack_h323";
		listed += name + " 16384 1 - Live 0x0\n";
	}
	write_file(modules_file, listed + "xt_layer7 16384 0 - Live 0x0\n");
	setenv("PROC_MODULES_FILE", modules_file, 1);
	mark = traced().size();
	ASSERT_EQ(firewall("start").status, 0);
	EXPECT_EQ(modules_of(traced().substr(mark)),
	          "xt_geoip 16384 0 - Live 0x0\nipt_ah 16384 0 - Live 0x0\n");
	mark = traced().size();
	firewall("stop");
	std::string stop = traced().substr(mark);
	EXPECT_EQ(count_of(stop, "rmmod "), 1) << stop;
	EXPECT_NE(stop.find("rmmod xt_layer7"), std::string::npos) << stop;
	unsetenv("PROC_MODULES_FILE");
}

// On a kernel with every module loaded and its answers kept, a start runs one loader per
// family and otherwise only programs its steps name.
TEST(Firewall, StartOnALoadedKernelRunsOnlyTheProgramsOfItsSteps)
{
	configure(forwards);
	nvram_set("ipv6_enable", "1");
	size_t mark = traced().size();
	ASSERT_EQ(firewall("start").status, 0);
	write_file(modules_file, modules_of(traced().substr(mark)));
	setenv("PROC_MODULES_FILE", modules_file, 1);
	ASSERT_EQ(firewall("start").status, 0);
	nvram_set("debug_mask", "2");
	sh(": > /tmp/messages");
	ASSERT_EQ(firewall("start").status, 0);
	auto programs = programs_run();
	// The raw rule, the connection-tracking flush, the alias of one-to-one NAT, accounting.
	const std::set<std::string> named{"iptables-restore", "ip6tables-restore", "iptables",
	                                  "/bin/sh",          "ifconfig",          "vnxbwmon"};
	for (const auto &[program, count] : programs)
		EXPECT_TRUE(named.count(program)) << program << " run " << count << " times";
	EXPECT_EQ(programs["iptables-restore"], 1);
	EXPECT_EQ(programs["ip6tables-restore"], 1);
	EXPECT_EQ(programs["insmod"], 0);
	unsetenv("PROC_MODULES_FILE");
}

TEST(Firewall, RuleStateFileCountsFlagsBelowARule)
{
	// The toggles of the access restrictions read and rewrite it; the firewall start writes it.
	const struct {
		const char *file;
		int value, n, sum;
		const char *after;
	} cases[] = {
	    {"1,0,1,0,1,0,", 1, 4, 2, "1,0,1,1,1,0,"},
	    {"1,0,1,0,", 0, 1, 0, "0,0,1,0,"},
	    {"1,1,x,1,", 0, 2, 1, "1,0,"},
	    {"1,1,", 1, 5, 2, "1,1,"},
	};
	for (const auto &c : cases) {
		write_file("/tmp/.rule", c.file);
		EXPECT_EQ(update_rule_state(c.value, c.n), c.sum) << c.file;
		EXPECT_EQ(file("/tmp/.rule"), c.after) << c.file;
	}
	unlink("/tmp/.rule");
	EXPECT_EQ(update_rule_state(1, 1), -1);
}
// Packets each rule of a table counted: the first rule of ns holding `what` (-1: none).
long packets(const char *ns, const char *program, const std::string &what)
{
	for (const auto &line : words(in_ns(ns, {program, "-c"}).out, "\n"))
		if (line[0] == '[' && line.find(what) != std::string::npos)
			return atol(line.c_str() + 1);
	return -1;
}

// syns ADDRESS PORT COUNT SECONDS: COUNT connection attempts (one SYN each), SECONDS apart.
const char *syns = R"(import socket, sys, time
address, port, count, gap = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
family = socket.AF_INET6 if ":" in address else socket.AF_INET
held = []
for n in range(count):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setblocking(False)
    s.connect_ex((address, port))
    held.append(s)
    time.sleep(gap)
time.sleep(0.2)
)";

result send_syns(const char *address, int count, double gap, int port = 2000)
{
	return in_ns("w", {"/usr/bin/python3", "-c", syns, address, std::to_string(port),
	                   std::to_string(count), std::to_string(gap)});
}

pid_t in_background(const char *ns, std::vector<std::string> argv)
{
	argv.insert(argv.begin(), {"nsenter", std::string("--net=/run/netns/") + ns});
	pid_t pid;
	_evalpid(argv, nullptr, 0, &pid);
	return pid;
}

// With the hit count 3, the third SYN of a WAN host within a minute and every one after it
// are dropped: both recent matches look at the list the first fills, IPv4 and IPv6.
TEST(Firewall, SynFloodDropsFromTheHitCountOnIpv4AndIpv6)
{
	configure({{"block_syncflood", "1"}, {"tcp_maxhit", "3"}, {"ipv6_enable", "1"}});
	ASSERT_EQ(sh("nsenter --net=/run/netns/r ip addr replace 2001:db8::2/64 dev vlan2 nodad && "
	             "nsenter --net=/run/netns/w ip addr replace 2001:db8::1/64 dev eth0 nodad"),
	          0);
	ASSERT_EQ(firewall("start").status, 0);
	EXPECT_EQ(send_syns("10.0.0.2", 8, 0.02).status, 0);
	EXPECT_EQ(send_syns("2001:db8::2", 8, 0.02).status, 0);
	EXPECT_EQ(packets("r", "iptables-save", "--hitcount 3"), 6);
	EXPECT_EQ(packets("r", "ip6tables-save", "--hitcount 3"), 6);
}

// Values the kernel's matches refuse (or, like a hit count of 0, turn into dropping all) are
// skipped with a log line naming the key; the rule keeps its default and the rest loads.
TEST(Firewall, FloodLimitsOutsideWhatTheKernelTakesAreSkipped)
{
	const struct {
		const char *key, *value, *rule;
	} cases[] = {
	    {"tcp_maxhit", "0", "--hitcount 100 "},
	    {"tcp_maxhit", "70000", "--hitcount 100 "},
	    {"udp_maxhit", "0", "-p udp -m limit --limit 5/sec"},
	    {"udp_maxhit", "10001", "-p udp -m limit --limit 5/sec"},
	    {"icmp_maxhit", "0", "--icmp-type 8 -m limit --limit 5/sec"},
	    {"icmp_maxhit", "10001", "--icmp-type 8 -m limit --limit 5/sec"},
	};
	for (const auto &c : cases) {
		configure({{"block_syncflood", "1"},
		           {"block_udpflood", "1"},
		           {"block_pod", "1"},
		           {"ipv6_enable", "1"},
		           {"forward_spec", "web:on:tcp:8080:192.168.1.10:80"},
		           {c.key, c.value}});
		std::string what = std::string(c.key) + "=" + c.value;
		EXPECT_EQ(firewall("start").status, 0) << what;
		EXPECT_TRUE(logged(std::string("the value of ") + c.key + " is not valid")) << what;
		EXPECT_EQ(file("/tmp/messages").find("FIREWALL NOT LOADED"), std::string::npos)
		    << what;
		std::string saved = in_ns("r", {"iptables-save"}).out;
		EXPECT_NE(saved.find(c.rule), std::string::npos) << what << saved;
		EXPECT_NE(saved.find("--dport 8080 -j DNAT"), std::string::npos) << what;
		std::string saved6 = in_ns("r", {"ip6tables-save"}).out;
		EXPECT_NE(saved6.find(c.key[0] == 'i'   ? "--icmpv6-type 128 -m limit --limit 5/sec"
		                      : c.key[0] == 'u' ? "-p udp -m limit --limit 5/sec"
		                                        : "--hitcount 100 "),
		          std::string::npos)
		    << what << saved6;
	}
}

// A failed load names the line of /tmp/.ipt (also when the kernel got the rule set less the
// lines it cannot take) and the key the line came from, in either form of the loader's error.
TEST(Firewall, FailedLoadNamesTheLineOfTheRuleSetAndItsKey)
{
	// The loader fails every rule set at the first line holding /tmp/.at, in the form of
	// /tmp/.form.
	ASSERT_EQ(write_file("/tmp/bin/iptables-restore", R"sh(#!/bin/sh
case "$1" in /tmp/.ipt | /tmp/.ipt.kernel)
	n=$(grep -n -F -m 1 -- "$(cat /tmp/.at)" "$1" | cut -d: -f1)
	printf "$(cat /tmp/.form)\n" "$n" >&2
	exit 1 ;;
esac
exec /usr/sbin/iptables-restore "$@"
)sh",
	                     0755),
	          0);
	const char *failed = "iptables-restore: line %s failed",
	           *parse = "Error occurred at line: %s";
	const struct {
		keys config;
		const char *at, *form, *origin;
	} cases[] = {
	    {forwards, "synflood --seconds 60 --hitcount", failed, ", from tcp_maxhit"},
	    {{{"block_syncflood", "1"}},
	     "synflood --seconds 60 --hitcount",
	     parse,
	     ", from tcp_maxhit"},
	    {forwards, "--dport 8080 -j DNAT", failed, ", from forward_spec"},
	    {forwards, "-A FORWARD -i vlan2 -d 192.168.1.50 -j", failed, ", from forward_ip"},
	    {forwards, "-d 192.168.1.20 --dport 5000:5010 -j", failed, ", from forward_port"},
	    {forwards, "-A upnp -i vlan2 -p tcp -m tcp -d 192.168.1.40", failed,
	     ", from forward_port0"},
	    {forwards, "-A INPUT -i lo -m state", failed, ""},
	    // What the kernel refuses is reported at the table's COMMIT.
	    {forwards, "COMMIT", failed, ", committing table mangle"},
	};
	for (const auto &c : cases) {
		configure(c.config);
		write_file("/tmp/.at", c.at);
		write_file("/tmp/.form", c.form);
		EXPECT_EQ(firewall("start").status, 1) << c.at;
		std::string line =
		    run({"grep", "-n", "-F", "-m", "1", "--", c.at, "/tmp/.ipt"}).out;
		line = line.substr(0, line.find(':'));
		std::string note = "(line " + line + " of /tmp/.ipt" + c.origin + ")";
		EXPECT_TRUE(logged(note)) << c.at << ": " << note << "\n" << file("/tmp/messages");
		unlink("/tmp/.ipt.kernel");
	}
	unlink("/tmp/bin/iptables-restore");
}

// Nothing from the WAN gets through a restart: not to the LAN client, not to the router; and a
// flow that got in while the forward chain was open is gone after the next start.
TEST(Firewall, RestartLetsNothingInAndFlowsThatGotInDoNotStay)
{
	configure({});
	ASSERT_EQ(firewall("start").status, 0);
	ASSERT_EQ(sh("nsenter --net=/run/netns/w ip route replace 192.168.1.0/24 via 10.0.0.2"), 0);
	// Counters where the packets would arrive.
	ASSERT_EQ(sh("nsenter --net=/run/netns/l sh -c 'iptables -F INPUT && iptables -A INPUT -p "
	             "icmp --icmp-type echo-request && iptables -A INPUT -p tcp --syn' && "
	             "nsenter --net=/run/netns/w sh -c 'iptables -F INPUT && iptables -A INPUT -s "
	             "10.0.0.2 -p icmp --icmp-type echo-reply'"),
	          0);
	auto zero = [] { sh("for ns in l w; do nsenter --net=/run/netns/$ns iptables -Z; done"); };

	in_ns("r", {"iptables", "-P", "FORWARD", "ACCEPT"});
	in_ns("r", {"iptables", "-F", "FORWARD"});
	pid_t flow = in_background("w", {"ping", "-q", "-i", "0.02", "-w", "2", "192.168.1.10"});
	usleep(500 * 1000);
	EXPECT_GT(packets("l", "iptables-save", "--icmp-type 8"), 0) << "the flow got in";
	EXPECT_EQ(firewall("start").status, 0);
	zero();
	usleep(500 * 1000);
	EXPECT_EQ(packets("l", "iptables-save", "--icmp-type 8"), 0) << "the flow stayed";
	waitpid(flow, nullptr, 0);

	zero();
	pid_t to_lan = in_background("w", {"ping", "-q", "-i", "0.01", "-w", "3", "192.168.1.10"});
	pid_t to_router = in_background("w", {"ping", "-q", "-i", "0.01", "-w", "3", "10.0.0.2"});
	pid_t connects = in_background(
	    "w", {"/usr/bin/python3", "-c", syns, "192.168.1.10", "80", "100", "0.02"});
	for (int n = 0; n < 3; n++) EXPECT_EQ(firewall("restart").status, 0);
	for (pid_t pid : {to_lan, to_router, connects}) waitpid(pid, nullptr, 0);
	EXPECT_EQ(packets("l", "iptables-save", "--icmp-type 8"), 0) << "pings reached the LAN";
	EXPECT_EQ(packets("l", "iptables-save", "--tcp-flags"), 0) << "connections reached the LAN";
	EXPECT_EQ(packets("w", "iptables-save", "--icmp-type 0"), 0) << "the router answered";
	std::string saved = in_ns("r", {"iptables-save", "-t", "filter"}).out;
	firewall("stop");
	saved = in_ns("r", {"iptables-save", "-t", "filter"}).out;
	EXPECT_NE(saved.find(":INPUT DROP"), std::string::npos) << "a stop leaves the safe set";
	EXPECT_NE(saved.find(":FORWARD DROP"), std::string::npos) << saved;
}

// Removing a one-to-one NAT entry, or turning it off, takes its address off the WAN; a stop
// takes them all.
TEST(Firewall, OneToOneNatAddressesFollowTheEntries)
{
	auto addresses = [] {
		return in_ns("r", {"ip", "-4", "-o", "addr", "show", "dev", "vlan2"}).out;
	};
	configure({{"forward_ip", "a:on:10.0.0.50:192.168.1.50 b:on:10.0.0.51:192.168.1.51"}});
	const struct {
		const char *entries;
		bool has50, has51;
	} cases[] = {
	    {"a:on:10.0.0.50:192.168.1.50 b:on:10.0.0.51:192.168.1.51", true, true},
	    {"b:on:10.0.0.51:192.168.1.51", false, true},
	    {"b:off:10.0.0.51:192.168.1.51", false, false},
	    {"a:on:10.0.0.50:192.168.1.50", true, false},
	};
	for (const auto &c : cases) {
		nvram_set("forward_ip", c.entries);
		ASSERT_EQ(firewall("start").status, 0) << c.entries;
		std::string now = addresses();
		EXPECT_EQ(now.find("10.0.0.50/32") != std::string::npos, c.has50)
		    << c.entries << now;
		EXPECT_EQ(now.find("10.0.0.51/32") != std::string::npos, c.has51)
		    << c.entries << now;
	}
	nvram_set("forward_ip", "");
	firewall("stop");
	EXPECT_EQ(addresses().find("10.0.0.50"), std::string::npos) << "a stop removes them";
	EXPECT_NE(addresses().find("10.0.0.2/24"), std::string::npos) << "the WAN address stays";
}

// Misses that are expected (a rule or a discipline not there yet) print nothing.
TEST(Firewall, StartAndStopPrintNothing)
{
	// The first IPv6 start after a boot deletes mangle rules that are not there yet.
	for (const char *ipv6 : {"0", "1"}) {
		configure({{"ipv6_enable", ipv6}});
		sh("ip6tables -t mangle -F");
		for (const char *action : {"start", "start", "stop", "restart", "stop"}) {
			result r = firewall(action);
			EXPECT_EQ(r.err, "") << action << " ipv6_enable=" << ipv6;
			EXPECT_EQ(r.out, "") << action << " ipv6_enable=" << ipv6;
		}
	}
	result r = in_ns("r", {build_path("service"), "qos", "stop"});
	EXPECT_EQ(r.err + r.out, "") << "qos stop";
}
// ---- access restrictions -----------------------------------------------------------------

// A TZ that makes the local time hhmm now (the static program honours TZ; cron would too).
std::string tz_at(int hhmm)
{
	long utc = (time(nullptr) / 60) % 1440, local = hhmm / 100 * 60 + hhmm % 100;
	long offset = utc - local; // minutes west of Greenwich
	if (offset > 720) offset -= 1440;
	if (offset <= -720) offset += 1440;
	long a = offset < 0 ? -offset : offset;
	return vx_snprintf("LAB%c%ld:%02ld", offset < 0 ? '-' : '+', a / 60, a % 60);
}

result filter(const char *action, int n)
{
	return in_ns("r", {build_path("service"), "filter", "main", action, std::to_string(n)});
}

std::string lan2wan() { return in_ns("r", {"iptables", "-S", "lan2wan"}).out; }

bool jumps_to(int n)
{
	return lan2wan().find("-A lan2wan -j grp_" + std::to_string(n) + "\n") != std::string::npos;
}

const keys restrictions = {
    // deny, always: hosts by MAC, number, range of numbers and of addresses; ports
    {"filter_rule1", "$STAT:1$NAME:always$$"},
    {"filter_tod1", "0:0 23:59 0-6"},
    {"filter_mac_grp1", "00:11:22:33:44:55 AA:BB:CC:DD:EE:FF"},
    {"filter_ip_grp1", "10 20-25 192.168.1.100-192.168.1.103 0"},
    {"filter_dport_grp1", "tcp:8010:8000 both:53:53 disable:1:2"},
    // filter, no schedule, on one interface: services, P2P, web hosts and URL words
    {"filter_rule2", "$STAT:2$NAME:kids$IF:vlan1$$"},
    {"filter_ip_grp2", "30"},
    {"filter_port_grp2", "HTTP<&nbsp;>Ping<&nbsp;>DNS<&nbsp;>bittorrent<&nbsp;>skypeout<&nbsp;>"
                         "windows-telemetry<&nbsp;>"},
    {"filter_p2p_grp2", "1"},
    {"filter_web_host2", "example.com<&nbsp;>https://ads.example.net<&nbsp;>last.example.org"},
    {"filter_web_url2", "casino<&nbsp;>poker<&nbsp;>"},
    // deny in a window that holds at 12:00, and one past midnight that does not
    {"filter_rule3", "$STAT:1$$"},
    {"filter_tod3", "11:0 13:0 0-6"},
    {"filter_ip_grp3", "50"},
    {"filter_rule4", "$STAT:1$$"},
    {"filter_tod4", "22:0 6:0 1-5"},
    {"filter_ip_grp4", "60"},
    // a status without a group chain; rule 14 filters by dropping
    {"filter_rule5", "$STAT:3$$"},
    {"filter_rule14", "$STAT:2$$"},
    {"filter_ip_grp14", "40"},
};

// The access restrictions' rule set at 12:00: golden, loaded whole but for the matches this
// kernel lacks (ipp2p, layer7, webstr); the MAC group and the string matches are in the kernel.
TEST(AccessRestrictions, RuleSetIsGoldenAndLoads)
{
	setenv("TZ", tz_at(1200).c_str(), 1);
	configure(restrictions);
	ASSERT_EQ(firewall("start").status, 0);
	std::string ipt = file("/tmp/.ipt");
	std::string want = file(golden_path("restrictions").c_str());
	EXPECT_TRUE(ipt == want) << "differs from " << golden_path("restrictions");
	if (ipt != want) { // for review: LAB_STATE=DIR keeps /lab
		mkdir("/lab/golden", 0755);
		write_file("/lab/golden/restrictions.ipt", ipt);
	}
	std::string log = file("/tmp/messages");
	EXPECT_EQ(log.find("FIREWALL NOT LOADED"), std::string::npos) << log;
	std::string saved = in_ns("r", {"iptables-save"}).out;
	EXPECT_EQ(rules_per_chain(saved), rules_per_chain(file("/tmp/.ipt.kernel")));
	for (const char *line :
	     {"-A grp_1 -m mac --mac-source 00:11:22:33:44:55 -j DROP",
	      "-A grp_2 -s 192.168.1.30/32 -i vlan1 -j advgrp_2",
	      "-A advgrp_2 -p tcp -m string --string \"ads.example.net\" --algo bm --from 1 --to "
	      "600 -j REJECT --reject-with tcp-reset"})
		EXPECT_NE(saved.find(std::string(line) + "\n"), std::string::npos) << line;
	for (const char *lacking : {"ipp2p", "layer7", "webstr"})
		EXPECT_TRUE(logged(std::string("left out (kernel lacks ") + lacking + ")"))
		    << lacking;
	EXPECT_EQ(saved.find("last.example.org\" --algo"), std::string::npos)
	    << "a last piece without a separator has no string rule";
	EXPECT_EQ(file("/tmp/.rule"), "1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,");
	EXPECT_EQ(file("/tmp/cron.d/access_restrictions"),
	          "PATH=/sbin:/bin:/usr/sbin:/usr/bin\n"
	          "00 11 * * 0,1,2,3,4,5,6 root /sbin/filter add 3\n"
	          "00 13 * * 0,1,2,3,4,5,6 root /sbin/filter del 3\n"
	          "00 22 * * 1,2,3,4,5 root /sbin/filter add 4\n"
	          "00  6 * * 2,3,4,5,6 root /sbin/filter del 4\n"
	          "* * * * * root /sbin/filtersync\n");
	EXPECT_EQ(stored("dnsmasq_ms_telemetry"), "1");
	EXPECT_EQ(stored("dnsmasq_ubnt_telemetry"), "0");
	// No rule, no cron file (cron would keep switching rules that are gone).
	for (int n : {1, 2, 3, 4, 5, 14}) nvram_unset(fw_key("filter_rule%d", n));
	ASSERT_EQ(firewall("start").status, 0);
	EXPECT_FALSE(f_exists("/tmp/cron.d/access_restrictions"));
	EXPECT_EQ(lan2wan(), "-N lan2wan\n");
	unsetenv("TZ");
}

// A hostile value in any restriction key adds no rule, line or cron entry of its own: it is
// refused (logged under its key) and the rest of the rule set loads.
TEST(AccessRestrictions, HostileValuesChangeNoStructure)
{
	const char *inject = "\n-A INPUT -j ACCEPT\nCOMMIT\n*filter\n-A INPUT -j ACCEPT";
	std::string many_words; // more than the webstr match takes, each piece fine
	for (int i = 0; i < 30; i++) many_words += "word" + std::to_string(100000 + i) + "<&nbsp;>";
	const struct {
		const char *key;
		std::string value;
		const char *escaped = nullptr; // accepted, as this string rule
	} cases[] = {
	    {"filter_rule1", std::string("$STAT:1$IF:vlan1") + inject + "$$"},
	    {"filter_rule1", "$STAT:1$IF:vlan1;reboot$$"},
	    {"filter_tod1", std::string("9:0 10:0 1-5") + inject},
	    {"filter_tod1", "9:0 10:0 1-5\n* * * * * root /bin/sh -c reboot"},
	    {"filter_tod1", "9:0 10:0 1%2"},
	    {"filter_mac_grp1", std::string("00:11:22:33:44:55") + inject},
	    {"filter_mac_grp1", "00:11:22:33:44:55\"-j"},
	    {"filter_ip_grp1", std::string("10") + inject},
	    {"filter_ip_grp1", "5-192.168.1.9 10.0.0.0/8 300 1-x"},
	    {"filter_dport_grp1", std::string("tcp:80:90") + inject},
	    {"filter_dport_grp1", "tcp:80:9x0 icmp;x:1:2 tcp:0:70000"},
	    {"filter_port_grp1", std::string("HTTP") + inject + "<&nbsp;>"},
	    {"filter_services", "$NAME:004:Evil$PROT:003:tcp$PORT:015:80 -j ACCEPT -p<&nbsp;>"},
	    {"filter_port_grp1", "Evil<&nbsp;>"},
	    {"filter_web_host1", std::string("a.com") + inject + "<&nbsp;>"},
	    {"filter_web_host1", "a\" -j ACCEPT -m string --string \"b<&nbsp;>",
	     "--string \"a\\\" -j ACCEPT -m string --string \\\"b\" --algo"},
	    {"filter_web_url1", std::string(129, 'x') + "<&nbsp;>"},
	    {"filter_web_url1", "tab\there<&nbsp;>"},
	    {"filter_web_url1", many_words},
	};
	for (const auto &c : cases) {
		configure({{"filter_rule1", "$STAT:2$$"},
		           {"filter_ip_grp1", "10"},
		           {"filter_port_grp1", "HTTP<&nbsp;>"},
		           {"filter_web_host1", "good.example<&nbsp;>"}});
		nvram_set(c.key, c.value);
		std::string what = std::string(c.key) + "=" + c.value;
		ASSERT_EQ(firewall("start").status, 0) << what;
		std::string ipt = file("/tmp/.ipt"), saved = in_ns("r", {"iptables-save"}).out;
		EXPECT_EQ(count_of(ipt, "\n-A INPUT -j ACCEPT\n"), 0) << what;
		EXPECT_EQ(count_of(saved, "-j ACCEPT -p"), 0) << what;
		EXPECT_EQ(count_of(saved, "\n-A INPUT -j ACCEPT\n"), 0) << what;
		EXPECT_EQ(count_of(ipt, "*filter"), 1) << what;
		EXPECT_EQ(count_of(ipt, "COMMIT"), 3) << what;
		std::string log = file("/tmp/messages");
		EXPECT_EQ(log.find("FIREWALL NOT LOADED"), std::string::npos) << what << log;
		if (c.escaped)
			EXPECT_NE(saved.find(c.escaped), std::string::npos) << what << saved;
		else
			EXPECT_TRUE(
			    log.find(std::string(c.key) + " is not valid") != std::string::npos ||
			    log.find("longer than a string match takes") != std::string::npos ||
			    log.find("more than the webstr match takes") != std::string::npos)
			    << what << log;
		std::string cron = file("/tmp/cron.d/access_restrictions");
		for (const auto &line : words(cron, "\n"))
			EXPECT_TRUE(line.starts_with("PATH=") ||
			            line.ends_with("/sbin/filtersync") ||
			            line.find("/sbin/filter ") != std::string::npos)
			    << what << ": " << line;
		EXPECT_EQ(cron.find('%'), std::string::npos) << what;
		// The rest of the rule is there.
		if (std::string_view(c.key) != "filter_rule1" &&
		    std::string_view(c.key) != "filter_ip_grp1") {
			EXPECT_NE(saved.find("-A grp_1 -s 192.168.1.10/32 -j advgrp_1"),
			          std::string::npos)
			    << what << saved;
		}
	}
}

// filter add|del switch a rule live, read back from the kernel; what cannot be switched
// (no such rule, no rule state, a lock that stays held) leaves the rule set as it was.
TEST(AccessRestrictions, TogglesSwitchTheJumpUnderTheLock)
{
	configure({{"filter_rule2", "$STAT:1$$"}, {"filter_ip_grp2", "10"}});
	ASSERT_EQ(firewall("start").status, 0);
	EXPECT_TRUE(jumps_to(2));
	EXPECT_EQ(filter("del", 2).status, 0);
	EXPECT_FALSE(jumps_to(2));
	EXPECT_EQ(file("/tmp/.rule").substr(0, 4), "0,0,");
	EXPECT_EQ(filter("add", 2).status, 0);
	EXPECT_EQ(filter("add", 2).status, 0);
	EXPECT_EQ(lan2wan(), "-N lan2wan\n-A lan2wan -j grp_2\n") << "once";
	EXPECT_EQ(file("/tmp/.rule").substr(0, 4), "0,1,");
	EXPECT_FALSE(f_exists("/tmp/.fw_lock"));

	result usage = in_ns("r", {build_path("service"), "filter", "main"});
	EXPECT_EQ(usage.status, 255);
	EXPECT_EQ(usage.err, "usage: filter [add|del] number\n");
	EXPECT_EQ(filter("add", 0).status, 0);
	EXPECT_NE(filter("add", 3).status, 0);
	EXPECT_TRUE(logged("access rule 3 is not configured"));
	EXPECT_NE(filter("add", 21).status, 0);

	unlink("/tmp/.rule");
	EXPECT_NE(filter("del", 2).status, 0);
	EXPECT_TRUE(logged("access rule 2 not switched: no rule state"));
	EXPECT_TRUE(jumps_to(2));

	// A planted rule state file is not believed.
	ASSERT_EQ(sh("printf '1,1,' > /tmp/.rule && chmod 0666 /tmp/.rule"), 0);
	EXPECT_NE(filter("del", 2).status, 0);
	EXPECT_TRUE(jumps_to(2));

	ASSERT_EQ(firewall("start").status, 0);
	write_file("/tmp/.fw_lock", "L");
	long long start = now_ms();
	EXPECT_NE(filter("del", 2).status, 0);
	EXPECT_GE(now_ms() - start, 10000);
	EXPECT_TRUE(logged("access rule 2 not switched: no firewall lock"));
	EXPECT_TRUE(jumps_to(2));
	EXPECT_TRUE(f_exists("/tmp/.fw_lock")) << "left to its holder";
	unlink("/tmp/.fw_lock");
}

// Twenty toggles at once, and again the other way: each one lands, once.
TEST(AccessRestrictions, TwentyTogglesAtOnceLoseNone)
{
	keys rules;
	std::vector<std::string> names; // keep the key texts alive
	for (int n = 1; n <= 20; n++) names.push_back(fw_key("filter_rule%d", n));
	for (const auto &name : names) rules.push_back({name.c_str(), "$STAT:1$$"});
	configure(rules);
	ASSERT_EQ(firewall("start").status, 0);
	for (const char *action : {"del", "add", "add"}) {
		std::vector<pid_t> pids;
		for (int n = 1; n <= 20; n++)
			pids.push_back(in_background("r", {build_path("service"), "filter", "main",
			                                   action, std::to_string(n)}));
		for (pid_t pid : pids) waitpid(pid, nullptr, 0);
		std::string chain = lan2wan();
		for (int n = 1; n <= 20; n++)
			EXPECT_EQ(count_of(chain, "-j grp_" + std::to_string(n) + "\n"),
			          *action == 'a' ? 1 : 0)
			    << action << " " << n;
		std::string flags;
		for (int n = 1; n <= 20; n++) flags += *action == 'a' ? "1," : "0,";
		EXPECT_EQ(file("/tmp/.rule"), flags) << action;
		EXPECT_FALSE(f_exists("/tmp/.fw_lock"));
	}
}

// Inside its window a scheduled deny rule cuts the LAN client off the ISP, outside it not;
// filter add|del and filtersync switch it live.
TEST(AccessRestrictions, ScheduledDenyBlocksTheClientInsideItsWindow)
{
	auto reaches_isp = [] {
		return in_ns("l", {"busybox", "ping", "-c1", "-W1", "10.0.0.1"}).status == 0;
	};
	configure({{"filter_rule1", "$STAT:1$NAME:night$$"},
	           {"filter_tod1", "22:0 6:0 0-6"},
	           {"filter_ip_grp1", "10"}});
	setenv("TZ", tz_at(2300).c_str(), 1);
	ASSERT_EQ(firewall("start").status, 0);
	EXPECT_FALSE(reaches_isp()) << "23:00, inside";
	setenv("TZ", tz_at(1200).c_str(), 1);
	ASSERT_EQ(firewall("start").status, 0);
	EXPECT_TRUE(reaches_isp()) << "12:00, outside";
	EXPECT_EQ(filter("add", 1).status, 0);
	EXPECT_FALSE(reaches_isp()) << "filter add";
	EXPECT_EQ(filter("del", 1).status, 0);
	EXPECT_TRUE(reaches_isp()) << "filter del";
	// The clock moves into the window (after midnight): filtersync puts the rule in force,
	// and takes it out when the clock leaves it.
	setenv("TZ", tz_at(530).c_str(), 1);
	EXPECT_EQ(in_ns("r", {build_path("service"), "filtersync", "main"}).status, 0);
	EXPECT_FALSE(reaches_isp()) << "05:30 after filtersync";
	EXPECT_EQ(stored("tod1_enabled"), "1");
	setenv("TZ", tz_at(1200).c_str(), 1);
	EXPECT_EQ(in_ns("r", {build_path("service"), "filtersync", "main"}).status, 0);
	EXPECT_TRUE(reaches_isp()) << "12:00 after filtersync";
	EXPECT_EQ(stored("tod1_enabled"), "");
	unsetenv("TZ");
}

// filtersync leaves a rule without a schedule in force whatever its tod key says.
TEST(AccessRestrictions, FiltersyncLeavesRulesWithoutScheduleAlone)
{
	configure({{"filter_rule1", "$STAT:1$$"}, {"filter_ip_grp1", "10"}, {"tod1_enabled", "1"}});
	ASSERT_EQ(firewall("start").status, 0);
	EXPECT_EQ(in_ns("r", {build_path("service"), "filtersync", "main"}).status, 0);
	EXPECT_TRUE(jumps_to(1));
	EXPECT_EQ(stored("tod1_enabled"), "1");
}

// The fast-path engine is off while filtersync changes a jump, and left alone without a change.
TEST(AccessRestrictions, FiltersyncHoldsTheFastPathEngineAroundItsChanges)
{
	configure({{"filter_rule1", "$STAT:1$$"},
	           {"filter_tod1", "22:0 6:0 0-6"},
	           {"filter_ip_grp1", "10"},
	           {"sfe", "1"}});
	setenv("TZ", tz_at(1200).c_str(), 1);
	ASSERT_EQ(firewall("start").status, 0);
	sh(": > /tmp/messages");
	EXPECT_EQ(in_ns("r", {build_path("service"), "filtersync", "main"}).status, 0);
	EXPECT_FALSE(logged("forwarding engine successfully stopped")) << "nothing to change";
	setenv("TZ", tz_at(2300).c_str(), 1);
	EXPECT_EQ(in_ns("r", {build_path("service"), "filtersync", "main"}).status, 0);
	EXPECT_TRUE(jumps_to(1));
	EXPECT_TRUE(logged("shortcut forwarding engine successfully stopped"));
	EXPECT_TRUE(logged("shortcut (SFE) forwarding engine successfully started"));
	unsetenv("TZ");
}

// The schedule fires: Debian's cron, reading the file through /etc/cron.d as on the router,
// puts the rule in force on the minute its window opens (the test waits up to a minute).
TEST(AccessRestrictions, CronFiresTheScheduleOnItsMinute)
{
	// /sbin/filter and /sbin/filtersync as the install makes them, over the host's /usr/sbin;
	// cron's sessions need a PAM configuration (the lab's /etc has none) and its spool.
	std::string service = build_path("service");
	ASSERT_EQ(sh("mkdir -p /tmp/ov/up /tmp/ov/work && mount -t overlay overlay -o "
	             "lowerdir=/usr/sbin,upperdir=/tmp/ov/up,workdir=/tmp/ov/work /usr/sbin && "
	             "ln -s " +
	             service + " /usr/sbin/filter && ln -s " + service +
	             " /usr/sbin/filtersync && mkdir -p /etc/pam.d /var/spool/cron/crontabs && "
	             "printf 'auth sufficient pam_permit.so\\naccount sufficient "
	             "pam_permit.so\\nsession sufficient pam_permit.so\\n' > /etc/pam.d/other && "
	             "rm -rf /etc/cron.d && ln -s /tmp/cron.d /etc/cron.d"),
	          0);
	if (time(nullptr) % 60 > 50) sleep(12); // not at the turn of a minute
	time_t opens = time(nullptr) + 60;
	struct tm at;
	localtime_r(&opens, &at);
	std::string window =
	    vx_snprintf("%d:%d %d:%d 0-6", at.tm_hour, at.tm_min,
	                (at.tm_hour + (at.tm_min + 2) / 60) % 24, (at.tm_min + 2) % 60);
	configure({{"filter_rule1", "$STAT:1$$"}, {"filter_ip_grp1", "10"}});
	nvram_set("filter_tod1", window);
	ASSERT_EQ(firewall("start").status, 0);
	ASSERT_FALSE(jumps_to(1)) << window;
	EXPECT_EQ(in_ns("l", {"busybox", "ping", "-c1", "-W1", "10.0.0.1"}).status, 0);
	pid_t cron = in_background("r", {"cron", "-f"});
	bool fired = false;
	for (int i = 0; i < 750 && !fired; i++, usleep(100 * 1000)) fired = jumps_to(1);
	EXPECT_TRUE(fired) << window << "\n" << file("/tmp/cron.d/access_restrictions");
	EXPECT_NE(in_ns("l", {"busybox", "ping", "-c1", "-W1", "10.0.0.1"}).status, 0);
	kill(cron, SIGKILL);
	waitpid(cron, nullptr, 0);
}

// A held lock ends a filtersync run at its first rule (ten seconds), not one wait per rule:
// runs a minute apart do not pile up.
TEST(AccessRestrictions, FiltersyncEndsItsRunOnAHeldLock)
{
	configure({{"filter_rule1", "$STAT:1$$"},
	           {"filter_tod1", "0:0 23:58 0-6"},
	           {"filter_rule2", "$STAT:1$$"},
	           {"filter_tod2", "0:0 23:58 0-6"}});
	setenv("TZ", tz_at(1200).c_str(), 1);
	ASSERT_EQ(firewall("start").status, 0);
	write_file("/tmp/.fw_lock", "L");
	long long start = now_ms();
	EXPECT_EQ(in_ns("r", {build_path("service"), "filtersync", "main"}).status, 0);
	EXPECT_LT(now_ms() - start, 15000);
	EXPECT_EQ(stored("tod1_enabled"), "") << "not switched: tried again next time";
	unlink("/tmp/.fw_lock");
	EXPECT_EQ(in_ns("r", {build_path("service"), "filtersync", "main"}).status, 0);
	EXPECT_EQ(stored("tod1_enabled"), "1");
	EXPECT_EQ(stored("tod2_enabled"), "1");
	EXPECT_EQ(lan2wan(), "-N lan2wan\n-A lan2wan -j grp_1\n-A lan2wan -j grp_2\n");
	unsetenv("TZ");
}
} // namespace
