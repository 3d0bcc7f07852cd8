// The lab around the router: the peers, the stubs, the outside commands, the device nodes after
// devinit, init's reboot request and the store image at its default path.
#include "scenario.h"

#include "platform/sys.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
bool has_line(const std::string &text, const std::string &line)
{
	return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(Lab, PeersLiveApartFromTheRouter)
{
	EXPECT_EQ(on_peer("isp", {"pidof", "dnsmasq"}).status, 0) << "the ISP's DHCP server runs";
	EXPECT_EQ(pidof("dnsmasq"), -1) << "the router does not see it";
	killall("dnsmasq", SIGKILL);
	EXPECT_EQ(on_peer("isp", {"pidof", "dnsmasq"}).status, 0) << "nor can it kill it";

	ASSERT_EQ(on_peer("lan", {"sh", "-c", "sleep 30 & echo $!"}).status, 0);
	EXPECT_EQ(pidof("sleep"), -1) << "what runs on the LAN client is not the router's";

	struct {
		const char *peer, *hostname;
	} peers[] = {{"lan", "lan\n"}, {"lan2", "lan2\n"}, {"isp", "isp\n"}};
	for (const auto &p : peers) {
		EXPECT_EQ(on_peer(p.peer, {"hostname"}).out, p.hostname);
		EXPECT_EQ(on_peer(p.peer, {"cat", "/proc/1/comm"}).out,
		          std::string("peer-") + p.hostname)
		    << p.peer << " has its own PID namespace and /proc";
		EXPECT_EQ(on_peer(p.peer, {"ip", "-o", "link", "show", "vlan1"}).status, 1)
		    << p.peer << " has its own interfaces";
	}
	std::string lan = on_peer("lan", {"ip", "-o", "addr", "show", "dev", "eth0"}).out;
	EXPECT_NE(on_peer("lan", {"ip", "-o", "link", "show", "eth0"}).out.find(",UP"),
	          std::string::npos)
	    << "the LAN client's link is up";
	EXPECT_EQ(lan.find("inet "), std::string::npos) << "with no address: " << lan;

	// The second LAN client is on the same wire with a MAC of its own: the router hears both.
	ASSERT_EQ(sh("ip addr add 192.168.1.1/24 dev vlan1 && ip link set vlan1 up"), 0);
	std::vector<std::string> macs;
	for (auto [peer, address] :
	     {std::pair{"lan", "192.168.1.10/24"}, {"lan2", "192.168.1.11/24"}}) {
		on_peer(peer, {"ip", "addr", "add", address, "dev", "eth0"});
		EXPECT_EQ(on_peer(peer, {"ping", "-c", "1", "-W", "1", "192.168.1.1"}).status, 0)
		    << peer;
		macs.push_back(on_peer(peer, {"cat", "/sys/class/net/eth0/address"}).out);
	}
	EXPECT_NE(macs[0], macs[1]);
	std::string neighbours = run({"ip", "neigh", "show", "dev", "vlan1"}).out;
	for (const auto &mac : macs)
		EXPECT_NE(neighbours.find(mac.substr(0, mac.find('\n'))), std::string::npos)
		    << neighbours;

	struct {
		std::vector<std::string> argv;
		int status;
	} statuses[] = {{{"true"}, 0},
	                {{"sh", "-c", "exit 7"}, 7},
	                {{"sh", "-c", "kill -TERM $$"}, 143},
	                {{"/no/such/program"}, 127}};
	for (const auto &s : statuses)
		EXPECT_EQ(on_peer("lan", s.argv).status, s.status) << s.argv.back();
	EXPECT_EQ(on_peer("lan", {"sh", "-c", "echo out; echo err >&2"}).out, "out\n");
	EXPECT_EQ(on_peer("nosuch", {"true"}).status, 125);
}

// The WAN side as the router's DHCP client sees it, and the way back from the LAN client.
TEST(Lab, IspLeasesTheWanAndLanClientTakesALease)
{
	write_file("/tmp/lease-env", "#!/bin/sh\n[ \"$1\" != bound ] || env >/tmp/wan-lease\n",
	           0755);
	ASSERT_EQ(sh("ip link set vlan2 up"), 0);
	ASSERT_EQ(run({"udhcpc", "-i", "vlan2", "-f", "-q", "-n", "-t", "3", "-T", "1", "-s",
	               "/tmp/lease-env"})
	              .status,
	          0);
	std::string wan = read_file("/tmp/wan-lease").value_or("");
	for (const char *line : {"router=198.51.100.1", "dns=198.51.100.1 198.51.100.2",
	                         "domain=isp.example", "serverid=198.51.100.1"})
		EXPECT_TRUE(has_line(wan, line)) << line << " in\n" << wan;
	EXPECT_NE(wan.find("ip=198.51.100.1"), std::string::npos) << wan;

	ASSERT_EQ(sh("ip link set vlan1 up && ip addr add 192.168.1.1/24 dev vlan1"), 0);
	ASSERT_EQ(
	    run({"dnsmasq", "--conf-file=/dev/null", "--user=root", "--group=root", "--no-ping",
	         "--port=0", "--interface=vlan1", "--bind-interfaces",
	         "--dhcp-range=192.168.1.100,192.168.1.100,1h", "--dhcp-leasefile=/tmp/leases"})
	        .status,
	    0);
	std::string lease = lan_lease();
	EXPECT_TRUE(has_line(lease, "ip=192.168.1.100")) << lease;
	EXPECT_TRUE(has_line(lease, "router=192.168.1.1")) << lease;
	EXPECT_EQ(on_peer("lan", {"ping", "-c", "1", "-W", "1", "192.168.1.1"}).status, 0);
	EXPECT_NE(on_peer("lan", {"ip", "route"}).out.find("default via 192.168.1.1"),
	          std::string::npos);

	// Without a server the client gets nothing: no earlier lease passes for an answer.
	ASSERT_EQ(
	    sh("kill $(pidof dnsmasq) && while pidof dnsmasq >/dev/null; do sleep 0.05; done"), 0);
	result none = run({"lab-lease", "1"});
	EXPECT_NE(none.status, 0);
	EXPECT_EQ(none.out, "");
}

TEST(Lab, StubsRecordTheirCallsAndDaemonStubsStay)
{
	EXPECT_EQ(run({"insmod", "mtdoops", "mtddev=3"}).status, 0);
	EXPECT_EQ(
	    run({"swconfig", "dev", "eth0", "vlan", "1", "set", "ports", "0 1 2 3 6t"}).status, 0);
	EXPECT_EQ(run({"pppoecd", "vlan2", "-k"}).status, 0);
	std::string trace = traced();
	for (const char *line :
	     {"insmod mtdoops mtddev=3", "swconfig dev eth0 vlan 1 set ports '0 1 2 3 6t'",
	      "pppoecd vlan2 -k"})
		EXPECT_TRUE(has_line(trace, line)) << line << " in\n" << trace;

	pid_t client = pidof("pppoecd");
	ASSERT_GT(client, 0) << "the daemon stub stays, under its name";
	EXPECT_EQ(read_file(("/proc/" + std::to_string(client) + "/comm").c_str()), "pppoecd\n");
	killall("pppoecd", SIGTERM);
	waitfordead("pppoecd", 2);
	EXPECT_EQ(pidof("pppoecd"), -1) << "until it is stopped";

	// The outside commands run what they name, through the dispatcher.
	EXPECT_EQ(run({"startservice", "hostname"}).status, 0);
	EXPECT_EQ(run({"startservice_f", "reset_bootfails"}).status, 0);
	EXPECT_EQ(run({"startservices"}).status, 0);
	EXPECT_EQ(run({"stopservices"}).status, 0);
	trace = traced();
	for (const char *line : {"startservice hostname", "startservice_f reset_bootfails",
	                         "startservices", "stopservices"})
		EXPECT_TRUE(has_line(trace, line)) << line << " in\n" << trace;
	EXPECT_EQ(run({"hostname"}).out, "vornix\n") << "startservice ran service hostname start";
}

TEST(Lab, DeviceNodesComeBackAfterDevinit)
{
	run({build_path("service"), "devinit", "start"});
	EXPECT_NE(read_file("/proc/self/mountinfo").value_or("").find(" /dev rw"),
	          std::string::npos);
	ASSERT_EQ(run({"lab-devices"}).status, 0);
	for (const char *node :
	     {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/tty", "/dev/net/tun"}) {
		struct stat st;
		EXPECT_TRUE(stat(node, &st) == 0 && S_ISCHR(st.st_mode)) << node;
	}
	EXPECT_EQ(sh("echo x >/dev/null && head -c 4 /dev/urandom | wc -c | grep -qx 4"), 0);
}

TEST(Lab, TermToInitIsARecordedRebootRequest)
{
	ASSERT_EQ(kill(1, SIGTERM), 0);
	for (int i = 0; i < 200 && !f_exists("/lab/reboot-requested"); i++) usleep(10000);
	EXPECT_TRUE(f_exists("/lab/reboot-requested"));
	EXPECT_TRUE(has_line(traced(), "reboot"));
	EXPECT_EQ(kill(1, 0), 0) << "init carries on; lab/boot does the reboot";
}

TEST(Lab, StoreImageAtItsDefaultPathInTheLab)
{
	EXPECT_EQ(getenv("NVRAM_IMAGE"), nullptr);
	ASSERT_EQ(sh(build_path("nvram") + " set lab_kept=1 && " + build_path("nvram") + " commit"),
	          0);
	EXPECT_TRUE(f_exists("/lab/nvram/nvram.image"));
	// An event script's clean environment finds the same image.
	EXPECT_EQ(
	    run({"env", "-i", "NVRAM_DIR=/tmp/fresh", build_path("nvram"), "get", "lab_kept"}).out,
	    "1\n");
}
// The store's tool is a name of the one executable, installed as a link beside rc.
TEST(Lab, NvramIsANameOfService)
{
	char target[64] = {};
	ASSERT_GT(readlink("/sbin/nvram", target, sizeof(target) - 1), 0);
	EXPECT_STREQ(target, "service");
	EXPECT_EQ(run({"/sbin/nvram", "set", "lab_name=1"}).status, 0);
	EXPECT_EQ(run({"/sbin/nvram", "get", "lab_name"}).out, "1\n");
	// The service table's own nvram row (the store clean-up) is still there under service.
	EXPECT_NE(run({"/sbin/service"}).out.find("\tnvram\t"), std::string::npos);
}
} // namespace
