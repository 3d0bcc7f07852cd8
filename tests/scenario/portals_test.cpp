// The hotspot portals in the lab: chilli's two modes (its files, the daemon's command line and
// environment, the reload of a running daemon, the stop that clears its state), wifidog's file
// and its rule, nodogsplash's file, and chilli's scripts and wifidog's rule loaded by the real
// iptables after the firewall start that restarts the portals. The daemons are the lab's
// stubs; their files are read back line by line in the unit tests.
#include "scenario.h"

#include "build_settings.h"
#include "platform/store.h"
#include "platform/sys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using keys = std::vector<std::pair<std::string, std::string>>;

result service(const std::string &name, const std::string &action = "start")
{
	return run({build_path("service"), name, action});
}

void configure(const keys &settings)
{
	run({build_path("service"), "defaults", "start"});
	for (const auto &[key, value] : settings) nvram_set(key, value);
}

std::vector<std::string> trace_lines() { return words(traced(), "\n"); }

int count_in_trace(const std::string &line)
{
	int n = 0;
	for (const auto &l : trace_lines()) n += l == line;
	return n;
}

// The mode bits of path, -1 when there is nothing there.
int mode_of(const char *path)
{
	struct stat st;
	return lstat(path, &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string environment_of(pid_t pid)
{
	std::string env =
	    read_file(("/proc/" + std::to_string(pid) + "/environ").c_str()).value_or("");
	for (char &c : env)
		if (c == '\0') c = '\n';
	return env;
}

const keys chillispot = {
    {"chilli_enable", "1"},           {"chilli_radius", "10.0.0.5"},
    {"chilli_pass", "radius-secret"}, {"chilli_url", "https://portal.example/login"},
    {"fon_userlist", "ann=pw1"},      {"chilli_additional", "uamport 3990\r\nlease 600\r\n"},
};

const char chilli_command[] = "chilli --statedir=/var/run/chilli1 "
                              "--pidfile=/var/run/chilli1/chilli.pid -c ";

TEST(Chilli, ChillispotStartsReloadsAndStopsWithItsState)
{
	configure(chillispot);
	// A hotspot file left from the other mode is not taken for this one's.
	ASSERT_EQ(
	    sh("mkdir -m 700 /tmp/chilli && echo 'radiusserver1 old' >/tmp/chilli/hotss.conf"), 0);
	ASSERT_EQ(service("chilli").status, 0);
	EXPECT_EQ(count_in_trace(std::string(chilli_command) + "/tmp/chilli/chilli.conf"), 1);
	EXPECT_FALSE(f_exists("/tmp/chilli/hotss.conf"));
	EXPECT_EQ(count_in_trace("insmod tun"), 1);
	EXPECT_EQ(nvram_safe_get("chilli_interface"), "wlan0") << "the default wireless interface";
	EXPECT_EQ(nvram_safe_get("chilli_additional"), "uamport 3990\nlease 600\n")
	    << "stored back without carriage returns";
	EXPECT_FALSE(nvram_exists("chilli_def_enable"));
	// The secrets' files are root's alone; the scripts chilli runs as root, too.
	for (const auto &[path, mode] :
	     std::vector<std::pair<const char *, int>>{{"/tmp/chilli", 0700},
	                                               {"/tmp/chilli/chilli.conf", 0600},
	                                               {"/tmp/chilli/fonusers.local", 0600},
	                                               {"/tmp/chilli/ip-up.sh", 0700},
	                                               {"/tmp/chilli/ip-down.sh", 0700},
	                                               {"/var/run/chilli1", 0700}})
		EXPECT_EQ(mode_of(path), mode) << path;
	EXPECT_EQ(read_file("/tmp/chilli/fonusers.local").value_or(""), "ann:pw1\n");
	std::string conf = read_file("/tmp/chilli/chilli.conf").value_or("");
	EXPECT_NE(conf.find("\nradiussecret radius-secret\n"), std::string::npos) << conf;
	EXPECT_NE(conf.find("\ndhcpif wlan0\n"), std::string::npos) << conf;
	EXPECT_FALSE(f_exists("/jffs/etc/chilli")) << "no persistent storage";
	pid_t daemon = pidof("chilli");
	ASSERT_NE(daemon, -1);
	EXPECT_NE(environment_of(daemon).find("\nCHILLISTATEDIR=/var/run/chilli1\n"),
	          std::string::npos);

	// A restart of a running chilli reloads it: no second daemon, no new command line.
	ASSERT_EQ(service("chilli", "restart").status, 0);
	for (int i = 0; i < 200 && count_in_trace("chilli got SIGHUP") == 0; i++) usleep(10000);
	EXPECT_EQ(count_in_trace("chilli got SIGHUP"), 1);
	EXPECT_EQ(count_in_trace(std::string(chilli_command) + "/tmp/chilli/chilli.conf"), 1);
	EXPECT_EQ(pidof("chilli"), daemon);

	// The stop removes the state directory and what is in it, without following a link out.
	ASSERT_EQ(sh("mkdir -p /var/run/chilli1/sessions && echo s >/var/run/chilli1/sessions/a && "
	             "echo keep >/tmp/outside && ln -s /tmp/outside /var/run/chilli1/link && "
	             "ln -s /tmp /var/run/chilli1/sessions/dir"),
	          0);
	ASSERT_EQ(service("chilli", "stop").status, 0);
	EXPECT_EQ(pidof("chilli"), -1);
	for (const char *path : {"/var/run/chilli1", "/tmp/chilli/chilli.conf",
	                         "/tmp/chilli/ip-up.sh", "/tmp/chilli/ip-down.sh"})
		EXPECT_EQ(mode_of(path), -1) << path;
	EXPECT_EQ(read_file("/tmp/outside").value_or(""), "keep\n");
	EXPECT_EQ(mode_of("/tmp"), 01777);
}

TEST(Chilli, HotspotSwitchesChilliOnAndOffAndRegistersOnce)
{
	// The registration goes to the provider, whom the lab has not: a recorder in its place.
	ASSERT_EQ(write_file("/tmp/bin/wget", "#!/bin/sh\nprintf '%s\\n' \"$@\" >>/tmp/wget.args\n",
	                     0755),
	          0);
	configure({{"hotss_enable", "1"},
	           {"chilli_enable", "0"},
	           {"hotss_operatorid", "op"},
	           {"hotss_locationid", "loc 1"},
	           {"hotss_remotekey", "12345678901"},
	           {"wl0_hwaddr", "00:11:22:33:44:55"},
	           {"et0macaddr_safe", "00:11:22:33:44:55"},
	           {"jffs_mounted", "1"}});
	ASSERT_EQ(service("chilli").status, 0);
	EXPECT_EQ(count_in_trace(std::string(chilli_command) + "/tmp/chilli/hotss.conf"), 1);
	EXPECT_EQ(nvram_safe_get("chilli_enable"), "1");
	EXPECT_EQ(nvram_safe_get("chilli_def_enable"), "0");
	EXPECT_EQ(nvram_safe_get("hotss_preconfig"), "1");
	EXPECT_EQ(nvram_safe_get("wl0_ssid"), HOTSPOT_SSID_PREFIX "-op_loc 1");
	EXPECT_EQ(mode_of("/tmp/chilli/hotss.conf"), 0600);
	std::string key = nvram_safe_get("hotss_remotekey");
	EXPECT_EQ(key.size(), 12u) << "an 11-character key is made again";
	EXPECT_NE(key, "12345678901");
	auto registration = [] { return read_file("/tmp/wget.args").value_or(""); };
	for (int i = 0; i < 300 && registration().find("remotekey") == std::string::npos; i++)
		usleep(10000);
	std::string url = "http://" HOTSPOT_REGISTER_HOST
	                  "/up.php?mac=00-11-22-33-44-55&operator=op"
	                  "&location=loc%201&remotekey=" +
	                  key;
	EXPECT_NE(registration().find("\n" + url + "\n"), std::string::npos) << registration();
	// The hook scripts on flash: made once, the owner's kept.
	EXPECT_EQ(read_file("/jffs/etc/chilli/con-up.sh").value_or(""), "#!/bin/sh\n");
	EXPECT_EQ(mode_of("/jffs/etc/chilli/con-down.sh"), 0700);
	write_file("/jffs/etc/chilli/con-up.sh", "#!/bin/sh\nlogger up\n", 0755);
	EXPECT_NE(pidof("cron"), -1) << "cron started again after the hotspot's file";

	// A second start: the key of 12 characters stays, nothing is registered again.
	unlink("/tmp/wget.args");
	nvram_set("wl0_ssid", "own");
	ASSERT_EQ(service("chilli", "stop").status, 0);
	ASSERT_EQ(service("chilli").status, 0);
	EXPECT_EQ(nvram_safe_get("hotss_remotekey"), key);
	EXPECT_EQ(nvram_safe_get("wl0_ssid"), "own") << "the SSID is preset once";
	EXPECT_EQ(read_file("/jffs/etc/chilli/con-up.sh").value_or(""), "#!/bin/sh\nlogger up\n");
	EXPECT_EQ(mode_of("/jffs/etc/chilli/con-up.sh"), 0700);
	usleep(200000);
	EXPECT_FALSE(f_exists("/tmp/wget.args"));

	// The hotspot off: the chilli it switched on goes with it.
	nvram_set("hotss_enable", "0");
	ASSERT_EQ(service("chilli").status, 0);
	EXPECT_EQ(nvram_safe_get("chilli_enable"), "0");
	EXPECT_FALSE(nvram_exists("chilli_def_enable"));
	EXPECT_EQ(pidof("chilli"), -1);
	EXPECT_FALSE(f_exists("/tmp/chilli/hotss.conf"));
}

TEST(Wifidog, FileOfRootsAloneAndOneRuleToTheServer)
{
	configure({{"wd_enable", "1"},
	           {"wd_iface", "vlan1"},
	           {"wd_hostname", "10.0.0.9"},
	           {"wd_auth", "1"},
	           {"wd_password", "auth-secret"}});
	for (int i = 0; i < 2; i++) ASSERT_EQ(service("wifidog").status, 0);
	EXPECT_EQ(count_in_trace("wifidog -c /tmp/wifidog/wifidog.conf"), 2);
	EXPECT_EQ(mode_of("/tmp/wifidog/wifidog.conf"), 0600);
	EXPECT_NE(
	    read_file("/tmp/wifidog/wifidog.conf").value_or("").find("HTTPDPassword auth-secret\n"),
	    std::string::npos);
	std::string forward = run({"iptables", "-S", "FORWARD"}).out;
	EXPECT_EQ(words(forward, "\n").at(1), "-A FORWARD -d 10.0.0.9/32 -i vlan1 -j ACCEPT")
	    << forward;
	EXPECT_EQ(forward.find("10.0.0.9"), forward.rfind("10.0.0.9"))
	    << "one rule after two starts";
	ASSERT_EQ(service("wifidog", "stop").status, 0);
	EXPECT_EQ(pidof("wifidog"), -1);

	// A server that is no host name adds no rule.
	nvram_set("wd_hostname", "-j DROP");
	run({"iptables", "-F", "FORWARD"});
	ASSERT_EQ(service("wifidog").status, 0);
	EXPECT_EQ(run({"iptables", "-S", "FORWARD"}).out, "-P FORWARD ACCEPT\n");
	EXPECT_TRUE(logged("the value of wd_hostname is not valid"));
}

TEST(Splashd, OwnFileFirstThenTheGeneratedOne)
{
	configure({{"ND_enable", "1"}, {"ND_GatewayName", "guests"}});
	ASSERT_EQ(service("splashd").status, 0);
	EXPECT_EQ(count_in_trace("nodogsplash -c /tmp/nodogsplash.conf"), 1);
	EXPECT_TRUE(logged("nocatsplash daemon successfully started"));
	std::string conf = read_file("/tmp/nodogsplash.conf").value_or("");
	EXPECT_NE(conf.find("\nGatewayInterface\tbr0\n"), std::string::npos) << conf;
	EXPECT_NE(conf.find("\nGatewayName\tguests\n"), std::string::npos) << conf;
	ASSERT_EQ(service("splashd", "stop").status, 0);
	EXPECT_EQ(pidof("nodogsplash"), -1);
	ASSERT_EQ(sh("mkdir -p /jffs/etc/nodogsplash && echo '#' "
	             ">/jffs/etc/nodogsplash/nodogsplash.conf"),
	          0);
	ASSERT_EQ(service("splashd").status, 0);
	EXPECT_EQ(count_in_trace("nodogsplash -c /jffs/etc/nodogsplash/nodogsplash.conf"), 1);
	nvram_set("ND_enable", "0");
	ASSERT_EQ(service("splashd", "stop").status, 0);
	ASSERT_EQ(service("splashd").status, 0);
	EXPECT_EQ(pidof("nodogsplash"), -1);
}

// The firewall start restarts the portals after its rule set: wifidog's rule goes in at the
// head of FORWARD, and chilli's scripts, run as chilli runs them, load their rules into the
// kernel and take them out again; the rule set then still passes iptables-restore's check.
TEST(Portals, FirewallStartRestartsThemAndTheirRulesLoad)
{
	configure({{"wan_proto", "dhcp"},
	           {"wan_ifname", "vlan2"},
	           {"wan_ipaddr", "10.0.0.2"},
	           {"chilli_enable", "1"},
	           {"chilli_interface", "vlan1"},
	           {"wd_enable", "1"},
	           {"wd_iface", "vlan1"},
	           {"wd_hostname", "10.0.0.9"},
	           {"ND_enable", "1"},
	           {"log_enable", "1"},
	           {"log_level", "2"}});
	ASSERT_EQ(service("firewall").status, 0);
	EXPECT_EQ(read_file("/tmp/messages").value_or("").find("FIREWALL NOT LOADED"),
	          std::string::npos);
	for (const char *daemon : {"chilli", "wifidog", "nodogsplash"})
		EXPECT_NE(pidof(daemon), -1) << daemon;
	EXPECT_EQ(count_in_trace(std::string(chilli_command) + "/tmp/chilli/chilli.conf"), 1);
	std::string forward = run({"iptables", "-S", "FORWARD"}).out;
	EXPECT_EQ(words(forward, "\n").at(1), "-A FORWARD -d 10.0.0.9/32 -i vlan1 -j ACCEPT")
	    << forward;

	std::string before = run({"iptables-save"}).out;
	auto chilli_runs = [](const char *script) {
		return run({"env", "DEV=tun0", "NET=10.1.0.0", "MASK=255.255.255.0", "sh", script});
	};
	result up = chilli_runs("/tmp/chilli/ip-up.sh");
	EXPECT_EQ(up.status, 0) << up.err;
	std::string filter = run({"iptables-save", "-t", "filter"}).out;
	std::string nat = run({"iptables-save", "-t", "nat"}).out;
	for (const char *rule : {"-A INPUT -i tun0 -j logaccept", "-A FORWARD -i tun0 -j logaccept",
	                         "-A FORWARD -o tun0 -j logaccept"})
		EXPECT_NE(filter.find(rule), std::string::npos) << rule << "\n" << filter;
	EXPECT_NE(filter.find("-A INPUT ! -s 10.1.0.0/24 -i vlan1 -j logdrop"), std::string::npos)
	    << filter;
	EXPECT_NE(nat.find("-A POSTROUTING -s 10.1.0.0/24 -o vlan2 -j SNAT --to-source 10.0.0.2"),
	          std::string::npos)
	    << nat;
	EXPECT_EQ(read_file("/proc/sys/net/ipv4/conf/vlan1/rp_filter").value_or(""), "1\n");
	result check = run({"sh", "-c", "iptables-save | iptables-restore --test"});
	EXPECT_EQ(check.status, 0) << check.err;

	result down = chilli_runs("/tmp/chilli/ip-down.sh");
	EXPECT_EQ(down.status, 0) << down.err;
	auto rules = [](const std::string &text) {
		std::vector<std::string> out;
		for (const auto &line : words(text, "\n"))
			if (line[0] == '-' || line[0] == '*') out.push_back(line);
		return out;
	};
	EXPECT_EQ(rules(run({"iptables-save"}).out), rules(before))
	    << "ip-down takes out what ip-up put in";
}

} // namespace
