// Another local user on the router: add-ons and daemons that drop privileges share /tmp with
// the program. Each case plants what such a user can (as uid 1000, through setpriv) and checks
// that root never runs, believes or keeps it; and the command log keeps secrets out.
#include "scenario.h"

#include "firewall/firewall.h"
#include "lan/lan.h"
#include "platform/store.h"
#include "platform/sys.h"

#include <chrono>
#include <climits>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
const std::vector<std::string> user = {"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"};

// A shell line run as the unprivileged user.
int as_user(const std::string &line)
{
	std::vector<std::string> argv = user;
	argv.insert(argv.end(), {"/bin/sh", "-c", line});
	return run(argv).status;
}

// The same, left running in the background; its pid.
pid_t as_user_running(const std::string &line)
{
	std::vector<std::string> argv = user;
	argv.insert(argv.end(), {"/bin/sh", "-c", line});
	pid_t pid = -1;
	_evalpid(argv, nullptr, 0, &pid);
	return pid;
}

void stop_running(pid_t pid)
{
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
}

result service(const std::string &name, const std::string &action = "start")
{
	return run({"timeout", "30", build_path("service"), name, action});
}

long long now_ms()
{
	using namespace std::chrono;
	return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string messages() { return read_file("/tmp/messages").value_or(""); }

// A WAN port of the test's own with nobody behind it: the DHCP client starts, no lease comes.
void quiet_wan(const char *proto)
{
	ASSERT_EQ(sh("ip link add vlan9 type veth peer name vlan9p && ip link set vlan9 up"), 0);
	nvram_set("wan_proto", proto);
	nvram_set("wan_ifname", "vlan9");
	nvram_set("lan_ifname", "br0");
}

TEST(LocalUser, EventScriptLinkIsKeptOnlyWhenRootMadeIt)
{
	quiet_wan("dhcp");
	const char *plants[] = {
	    "ln -s /sbin/rc /tmp/dhcpc", // the right target, but the user may swap it any time
	    "ln -s /tmp/mine /tmp/dhcpc",
	    "printf '#!/bin/sh\\ntouch /tmp/planted-ran\\n' >/tmp/dhcpc && chmod 755 /tmp/dhcpc",
	    "mkdir /tmp/dhcpc",
	};
	for (const char *plant : plants) {
		sh("rm -rf /tmp/dhcpc");
		ASSERT_EQ(as_user(plant), 0) << plant;
		service("wan_boot");
		struct stat st;
		ASSERT_EQ(lstat("/tmp/dhcpc", &st), 0) << plant;
		EXPECT_TRUE(S_ISLNK(st.st_mode)) << plant;
		EXPECT_EQ(st.st_uid, 0u) << plant;
		char target[PATH_MAX];
		ssize_t n = readlink("/tmp/dhcpc", target, sizeof(target) - 1);
		EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), "/sbin/rc")
		    << plant;
	}
	EXPECT_TRUE(logged("/tmp/dhcpc was a directory: moved aside to /tmp/dhcpc.moved-"));
	// Root's own link stays as it is.
	struct stat before, after;
	ASSERT_EQ(lstat("/tmp/dhcpc", &before), 0);
	service("wan_boot");
	ASSERT_EQ(lstat("/tmp/dhcpc", &after), 0);
	EXPECT_EQ(before.st_ino, after.st_ino);
	EXPECT_FALSE(f_exists("/tmp/planted-ran"));
	service("wan", "stop");
}

TEST(LocalUser, FirewallRunsOnlyRootsScripts)
{
	nvram_set("openvpncl_enable", "1");
	nvram_set("openvpn_enable", "1");
	auto script = [](const char *mark) {
		return std::string("#!/bin/sh\ntouch /tmp/ran-") + mark + "\n";
	};
	// The user's VPN rules and hook script; root's own server rules.
	for (const char *name : {"openvpncl_fw.sh", ".rc_firewall"})
		ASSERT_EQ(as_user("printf '" + script(name) + "' >/tmp/" + name +
		                  " && chmod 755 /tmp/" + name),
		          0);
	write_file("/tmp/openvpnsrv_fw.sh", script("openvpnsrv_fw.sh"), 0700);
	service("firewall");
	EXPECT_FALSE(f_exists("/tmp/ran-openvpncl_fw.sh"));
	EXPECT_FALSE(f_exists("/tmp/ran-.rc_firewall"));
	EXPECT_TRUE(f_exists("/tmp/ran-openvpnsrv_fw.sh")) << "root's own script runs";
	EXPECT_TRUE(logged("firewall : /tmp/openvpncl_fw.sh is not root's: not used"));

	// Root's, but anybody may change it.
	write_file("/tmp/openvpncl_fw.sh", script("openvpncl_fw.sh"), 0777);
	service("firewall");
	EXPECT_FALSE(f_exists("/tmp/ran-openvpncl_fw.sh"));
	EXPECT_TRUE(logged("/tmp/openvpncl_fw.sh is writable by others: not used"));
}

TEST(LocalUser, PrivateDirectoriesAreRootsOrMovedAside)
{
	ASSERT_EQ(as_user("mkdir -m 777 /tmp/etc && mkdir /tmp/root"), 0);
	service("mkfiles");
	for (const char *dir : {"/tmp/etc", "/tmp/root", "/tmp/root/.ssh"}) {
		struct stat st;
		ASSERT_EQ(lstat(dir, &st), 0) << dir;
		EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
		EXPECT_EQ(st.st_uid, 0u) << dir;
		EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
	}
	EXPECT_TRUE(
	    logged("/tmp/etc was owned by 1000 with mode 0777: moved aside to /tmp/etc.moved-"));
	EXPECT_TRUE(f_exists("/tmp/etc/passwd"));
	EXPECT_NE(as_user("echo x >/tmp/etc/passwd"), 0) << "the user cannot replace root's files";
}

TEST(LocalUser, DevinitDirectoriesOthersWriteAreSticky)
{
	run({build_path("service"), "devinit", "start"});
	struct {
		const char *dir;
		mode_t mode;
	} cases[] = {
	    {"/tmp/var", 0755},   {"/tmp/services", 0755},    {"/tmp/eap_identities", 0755},
	    {"/var/lock", 01777}, {"/var/lock/subsys", 0755}, {"/var/log", 0755},
	    {"/var/tmp", 01777},  {"/tmp/www", 0700},         {"/tmp/nvram", 0700},
	};
	for (const auto &c : cases) {
		struct stat st; // the directory itself, where the lab links it elsewhere
		ASSERT_EQ(stat(c.dir, &st), 0) << c.dir;
		EXPECT_EQ(st.st_mode & 07777, c.mode) << c.dir;
	}
}

TEST(LocalUser, PlantedMarkersStallNothing)
{
	// A pending-action marker of the user's does not make the DHCP events no-ops.
	ASSERT_EQ(symlink(build_path("service").c_str(), "/tmp/dhcpc"), 0);
	ASSERT_EQ(as_user("touch /tmp/.action_pending"), 0);
	quiet_wan("dhcp");
	auto deconfig = [] {
		std::vector<std::string> argv = {"env", "-i"};
		for (const char *variable : {"PATH", "NVRAM_DIR", "NVRAM_IMAGE"})
			if (const char *value = getenv(variable))
				argv.push_back(std::string(variable) + "=" + value);
		argv.insert(argv.end(), {"interface=vlan9", "/tmp/dhcpc", "deconfig"});
		return run(argv).status;
	};
	EXPECT_EQ(deconfig(), 0);
	EXPECT_TRUE(logged("/tmp/.action_pending is not root's: ignored"));
	sh("rm -f /tmp/.action_pending && touch /tmp/.action_pending");
	EXPECT_EQ(deconfig(), 255) << "root's marker holds the events";
	unlink("/tmp/.action_pending");

	// A FIFO where the old policy rules are read, and the user's own list of them.
	for (const char *plant : {"mkfifo /tmp/pbr_old", "echo '1>1>1>1>1' >/tmp/pbr_old"}) {
		ASSERT_EQ(as_user(plant), 0) << plant;
		long long start = now_ms();
		EXPECT_EQ(service("set_routes").status, 0) << plant;
		EXPECT_LT(now_ms() - start, 10000) << plant;
		EXPECT_FALSE(f_exists("/tmp/pbr_old")) << plant;
	}
	EXPECT_TRUE(logged("routes : /tmp/pbr_old is not a regular file: not used"));
	EXPECT_TRUE(logged("routes : /tmp/pbr_old is not root's: not used"));

	// The rule state file: a FIFO blocks nothing, the user's flags are not believed.
	for (const char *plant : {"mkfifo /tmp/.rule", "printf '1,1,1,' >/tmp/.rule"}) {
		ASSERT_EQ(as_user(plant), 0) << plant;
		alarm(10); // a blocked open ends the test here
		EXPECT_EQ(update_rule_state(1, 3), -1) << plant;
		alarm(0);
		unlink("/tmp/.rule");
	}
	write_file("/tmp/.rule", "1,0,1,");
	EXPECT_EQ(update_rule_state(1, 3), 1) << "root's file is read";
}

TEST(LocalUser, HostsFileTakesNoPlantedNames)
{
	// The DNS server's names, where write_hosts has just removed the file (or nobody made it).
	ASSERT_EQ(as_user("printf '203.0.113.66\\trouter\\n' >/tmp/hosts"), 0);
	add_host("printer", "192.168.1.5", false);
	EXPECT_EQ(read_file("/tmp/hosts"), "192.168.1.5\tprinter\n");
	EXPECT_TRUE(logged("hosts : /tmp/hosts is not root's: not used"));
	add_host("nas", "192.168.1.6", false);
	EXPECT_EQ(read_file("/tmp/hosts"), "192.168.1.5\tprinter\n192.168.1.6\tnas\n");
}

TEST(LocalUser, OutputGoesOnlyToRootsOwnFile)
{
	write_file("/tmp/victim", "keep\n", 0644);
	const char *plants[] = {"ln -s /tmp/victim /tmp/out", "mkfifo /tmp/out",
	                        "echo theirs >/tmp/out"};
	for (const char *plant : plants) {
		unlink("/tmp/out");
		ASSERT_EQ(as_user(plant), 0) << plant;
		alarm(10); // a blocked open ends the test here
		EXPECT_EQ(_evalpid({"echo", "ours"}, "/tmp/out", 0, nullptr), 0) << plant;
		alarm(0);
		struct stat st;
		ASSERT_EQ(lstat("/tmp/out", &st), 0) << plant;
		EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0) << plant;
		EXPECT_EQ(read_file("/tmp/out"), "ours\n") << plant;
	}
	EXPECT_EQ(read_file("/tmp/victim"), "keep\n");

	// The tunnel broker's answer at the WAN's completion (wget would follow the link).
	ASSERT_EQ(symlink(build_path("service").c_str(), "/tmp/dhcpc"), 0);
	quiet_wan("dhcp");
	for (const auto &[key, value] : {std::pair{"ipv6_enable", "1"},
	                                 {"ipv6_typ", "ipv6in4"},
	                                 {"ipv6_tun_upd_url", "http://127.0.0.1:9/update"}})
		nvram_set(key, value);
	ASSERT_EQ(as_user("ln -s /tmp/victim /tmp/tunnelstat"), 0);
	std::vector<std::string> argv = {"env", "-i"};
	for (const char *variable : {"PATH", "NVRAM_DIR", "NVRAM_IMAGE"})
		if (const char *value = getenv(variable))
			argv.push_back(std::string(variable) + "=" + value);
	argv.insert(argv.end(), {"interface=vlan9", "ip=10.64.0.101", "subnet=255.255.255.0",
	                         "router=10.64.0.1", "lease=3600", "/tmp/dhcpc", "bound"});
	EXPECT_EQ(run(argv).status, 0);
	EXPECT_EQ(nvram_safe_get("wanup"), "1");
	EXPECT_EQ(read_file("/tmp/victim"), "keep\n");
	struct stat st;
	EXPECT_TRUE(lstat("/tmp/tunnelstat", &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0);
}

TEST(LocalUser, FirewallLockIsRootsAndItsWaitIsBounded)
{
	// The user recreates the lock every second: it is no lock, the start goes ahead at once.
	pid_t loop = as_user_running(
	    "while :; do rm -f /tmp/.fw_lock; printf L >/tmp/.fw_lock; sleep 1; done");
	for (int i = 0; i < 100 && !f_exists("/tmp/.fw_lock"); i++) usleep(10000);
	long long start = now_ms();
	EXPECT_EQ(service("firewall").status, 0);
	EXPECT_LT(now_ms() - start, 5000);
	EXPECT_TRUE(logged("firewall : /tmp/.fw_lock is not root's: no lock, taken"));
	stop_running(loop);

	// A root holder that keeps making new lock files (renamed into place, so that the lock is
	// never free): the wait still ends ten seconds after it began.
	_evalpid({"/bin/sh", "-c",
	          "while :; do printf L >/tmp/.fw_lock.new; mv -f /tmp/.fw_lock.new /tmp/.fw_lock; "
	          "sleep 2; done"},
	         nullptr, 0, &loop);
	for (int i = 0; i < 100 && !f_exists("/tmp/.fw_lock"); i++) usleep(10000);
	start = now_ms();
	EXPECT_EQ(service("firewall").status, 0);
	long long waited = now_ms() - start;
	EXPECT_GE(waited, 10000);
	EXPECT_LT(waited, 14000);
	stop_running(loop);
}

TEST(CommandLog, SecretArgumentsAreMasked)
{
	quiet_wan("dhcp_auth");
	nvram_set("debug_mask", "2");
	nvram_set("dhcp_authentication", "5ec7e75ec7e7");
	nvram_set("dhcp_clientid", "01020304");
	service("wan_boot");
	EXPECT_TRUE(logged("run udhcpc -i vlan9"));
	EXPECT_TRUE(logged("-x 0x5a:*** -x 0x3d:01020304"));
	EXPECT_EQ(messages().find("5ec7e75ec7e7"), std::string::npos);
	std::string cmdline;
	for (int i = 0; i < 1000 && cmdline.find("0x5a:") == std::string::npos; i++, usleep(10000))
		cmdline =
		    read_file(("/proc/" + std::to_string(pidof("udhcpc")) + "/cmdline").c_str())
		        .value_or("");
	EXPECT_NE(cmdline.find("0x5a:5ec7e75ec7e7"), std::string::npos)
	    << "the client gets the value itself";
	service("wan", "stop");
}
} // namespace
