// The boot sequence, the boot-failure counter, the host name and the account files.
#include "scenario.h"

#include "platform/store.h"
#include "platform/sys.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::string service(const std::string &name)
{
	return run({build_path("service"), name, "start"}).err;
}

// The value the persistent image holds, as `nvram get` prints it from a fresh working copy
// loaded from the image ("" when unset).
std::string committed(const std::string &key)
{
	return run({"/bin/sh", "-c",
	            "NVRAM_DIR=$(mktemp -d) " + build_path("nvram") + " get " + key})
	    .out;
}

bool committed_becomes(const std::string &key, const std::string &value)
{
	for (int i = 0; i < 500; i++) {
		if (committed(key) == value + "\n") return true;
		usleep(10000);
	}
	return false;
}

TEST(BootFails, CounterCountsBootsThatDidNotComplete)
{
	struct {
		const char *before; // nullptr: unset
		const char *after;
		const char *log;
	} cases[] = {
	    {nullptr, "1", "init : no previous bootfails detected! (all ok)"},
	    {"0", "1", "init : no previous bootfails detected! (all ok)"},
	    {"3", "4", "init : boot failed 3 times, will reset after 5 attempts"},
	    // Below 0 (by hand) is no failed boot, not fewer than none.
	    {"-3", "1", "init : no previous bootfails detected! (all ok)"},
	    {"7", "7",
	     "init : boot still failed after reset. hopeless. do not alter count anymore"},
	};
	for (const auto &c : cases) {
		if (c.before)
			nvram_set("boot_fails", c.before);
		else
			nvram_unset("boot_fails");
		service("check_bootfails");
		EXPECT_EQ(nvram_safe_get("boot_fails"), c.after) << (c.before ? c.before : "unset");
		EXPECT_TRUE(logged(c.log)) << c.log;
		if (c.after != std::string(c.before ? c.before : "")) {
			EXPECT_TRUE(committed_becomes("boot_fails", c.after)) << "durable at once";
		}
	}
	nvram_set("boot_fails", "3");
	nvram_set("no_bootfails", "1");
	service("check_bootfails");
	EXPECT_EQ(nvram_safe_get("boot_fails"), "3") << "no_bootfails leaves the counter alone";
}

// The fifth failed boot resets the store and asks init for a reboot; the process then waits
// for the end, which a test does not.
void reset_boot(const char *before)
{
	nvram_set("boot_fails", before);
	// The image holds this counter, not the 6 an earlier reset left: the wait below is for
	// this reset's commit.
	ASSERT_EQ(nvram_commit(), 0);
	pid_t pid;
	_evalpid({build_path("service"), "check_bootfails", "start"}, nullptr, 0, &pid);
	ASSERT_TRUE(committed_becomes("boot_fails", "6"));
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
}

TEST(BootFails, FifthFailedBootResetsTheStore)
{
	struct {
		const char *before, *open, *keepip;
		bool radios_disabled, lan_kept;
	} cases[] = {
	    {"4", nullptr, nullptr, true, false},
	    {"5", "1", "1", false, true},
	};
	for (const auto &c : cases) {
		nvram_set("some_setting", "x");
		nvram_set("lan_ipaddr", "10.1.2.3");
		if (c.open) nvram_set("boot_fail_open", c.open);
		if (c.keepip) nvram_set("boot_fail_keepip", c.keepip);
		reset_boot(c.before);
		EXPECT_TRUE(logged("init : boot failed 5 times, do reset and reboot"));
		EXPECT_EQ(committed("some_setting"), "") << "the store was cleared";
		EXPECT_EQ(committed("boot_last_fail"), "6\n");
		EXPECT_NE(committed("router_name"), "") << "the factory defaults are back";
		EXPECT_EQ(committed("wlan0_net_mode") == "disabled\n", c.radios_disabled);
		EXPECT_EQ(committed("wl3_net_mode") == "disabled\n", c.radios_disabled);
		EXPECT_EQ(committed("lan_ipaddr") == "10.1.2.3\n", c.lan_kept);
	}
}

// Integers follow one rule: debug_mask "010" is ten (bits 1 and 3: commands and steps are
// logged), not octal eight (steps alone).
TEST(Integers, DebugMaskIsDecimal)
{
	sh("mkdir -p /etc/config && printf '#!/bin/sh\\n' >/etc/config/d.startup && "
	   "chmod 755 /etc/config/d.startup");
	nvram_set("debug_mask", "010");
	service("modules");
	EXPECT_TRUE(logged("run /etc/config/d.startup: status 0"));
	sh("rm -rf /etc/config");
}

TEST(Boot, HostNameAndDomainFromTheStore)
{
	nvram_set("router_name", "gw1");
	nvram_set("wan_domain", "example.net");
	service("hostname");
	EXPECT_EQ(run({"hostname"}).out, "gw1\n");
	EXPECT_EQ(run({"domainname"}).out, "example.net\n");
	nvram_set("router_name", "");
	service("hostname");
	EXPECT_EQ(run({"hostname"}).out, "vornix\n");
}

TEST(Boot, InitStartNamesEveryLabelledStepInOrder)
{
	nvram_set("debug_mask", "8");
	nvram_set("boot_fails", "1");
	service("init_start");
	ASSERT_TRUE(logged("step stop_resetbutton"));
	std::string log;
	for (int i = 0; i < 300; i++, usleep(10000)) { // the last label follows
		log = read_file("/tmp/messages").value_or("");
		if (log.rfind("step start_resetbutton") > log.find("step stop_resetbutton")) break;
	}
	size_t at = 0;
	for (const char *label :
	     {"init_start",        "start_jffs2",     "start_syslog",      "start_resetbutton",
	      "start_setup_vlans", "start_bridging",  "start_ubus",        "start_lan",
	      "start_setup_vlans", "start_stabridge", "start_vlantagging", "start_bridgesif",
	      "start_usteer",      "start_wan_boot",  "start_ttraff",      "start_radio_on",
	      "start_radio_timer", "start_chilli",    "start_wifidog",     "start_httpd",
	      "stop_resetbutton",  "start_resetbutton"}) {
		size_t found = log.find(std::string("step ") + label + "\n", at);
		EXPECT_NE(found, std::string::npos) << label << " missing or out of order";
		at = found == std::string::npos ? at : found + 1;
	}
	EXPECT_EQ(nvram_safe_get("sysup"), "1");
	EXPECT_EQ(nvram_safe_get("boot_fails"), "0")
	    << "a boot that ran to the end counts as completed";
}

TEST(Boot, RadiosStayOffOnlyWhenTheButtonAndTheSettingBothSaySo)
{
	// A radio of the older drivers: the LAN start spends no regulatory waits on it.
	ASSERT_EQ(write_file("/tmp/radios", "[wlan0]\nfamily=legacy\n"), 0);
	setenv("WIFI_RADIOS_FILE", "/tmp/radios", 1);
	ASSERT_EQ(sh("ip link show wlan0 >/dev/null 2>&1 || ip link add wlan0 type veth peer name "
	             "wlan0p"),
	          0);
	struct {
		const char *button, *boot_off, *label;
		bool up;
	} cases[] = {
	    {"1", "0", "start_radio_on", true},
	    {"1", "1", "start_radio_off", false},
	    {"0", "1", "start_radio_on", true},
	};
	for (const auto &c : cases) {
		nvram_set("debug_mask", "8");
		nvram_set("wlan0_akm", "disabled"); // an open access point: no hostapd
		nvram_set("radiooff_button", c.button);
		nvram_set("radiooff_boot_off", c.boot_off);
		size_t before = read_file("/tmp/messages").value_or("").size();
		service("init_start");
		ASSERT_TRUE(logged("step start_radio_timer"));
		std::string log = read_file("/tmp/messages").value_or("").substr(before);
		size_t step = log.find(std::string("step ") + c.label + "\n");
		EXPECT_NE(step, std::string::npos) << c.label;
		auto flags = read_file("/sys/class/net/wlan0/flags").value_or("0");
		EXPECT_EQ((std::stoul(flags, nullptr, 16) & 1) != 0, c.up) << c.label;
		// Switched off, the radios' LEDs show it.
		std::string leds = step == std::string::npos ? "" : log.substr(step);
		leds = leds.substr(0, leds.find("step start_radio_timer"));
		bool dark = leds.find("led 29: off") != std::string::npos &&
		            leds.find("led 30: off") != std::string::npos &&
		            leds.find("led 31: off") != std::string::npos;
		EXPECT_EQ(dark, !c.up) << c.label;
		ASSERT_TRUE(logged("step start_resetbutton")); // let the boot end before the next
	}
}

TEST(Mkfiles, AccountFilesThatTheShadowToolsAccept)
{
	const std::string hash = "$1$abcdefgh$0123456789abcdefghijkl";
	nvram_set("http_passwd", hash);
	service("mkfiles");
	EXPECT_EQ(
	    read_file("/tmp/etc/passwd"),
	    "root:" + hash + ":0:0:Root User,,,:/tmp/root:/bin/sh\nreboot:" + hash +
	        ":0:0:Root User,,,:/tmp/root:/sbin/reboot\nnobody:x:99:99:Nobody:/:/bin/false\n");
	EXPECT_EQ(read_file("/tmp/etc/group"), "root:x:0:\nnobody:x:99:\n");
	EXPECT_EQ(run({"grpck", "-r", "/tmp/etc/group"}).status, 0);
	struct stat st;
	ASSERT_EQ(stat("/tmp", &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 01777u);
	EXPECT_TRUE(f_exists("/var/spool/cron/crontabs/root"));

	// A value that would add a line or a field to the file locks the account instead.
	for (const char *bad : {"x:0:0::/:/bin/sh\nevil", "", "a:b"}) {
		nvram_set("http_passwd", bad);
		service("mkfiles");
		std::string passwd = read_file("/tmp/etc/passwd").value_or("");
		EXPECT_EQ(passwd.rfind("root:!:0:0:", 0), 0u) << bad;
		EXPECT_EQ(std::count(passwd.begin(), passwd.end(), '\n'), 3);
	}
	EXPECT_TRUE(logged("init : http_passwd is no crypt hash: root login locked"));
}

TEST(Sysinit, EthernetMacFromTheFactoryPartition)
{
	struct {
		std::string bytes, mac;
	} cases[] = {
	    {std::string("\x00\x0c\x43\x12\x34\x56", 6), "00:0C:43:12:34:56"},
	    {std::string("\xff\xff\xff\xff\xff\xff", 6), "00:11:22:33:44:55"},
	};
	ASSERT_EQ(sh("ip link show eth0 >/dev/null"), 0) << "the lab has the board's eth0";
	for (const auto &c : cases) {
		sh("mkdir -p /dev/mtdblock");
		write_file("/dev/mtdblock/2", "\x01\x02\x03\x04" + c.bytes + "rest");
		service("sysinit");
		EXPECT_EQ(nvram_safe_get("et0macaddr_safe"), c.mac);
		EXPECT_NE(run({"ip", "link", "show", "eth0"}).out.find(c.mac.substr(0, 2)),
		          std::string::npos);
	}
}

TEST(Sysinit, BoardGroupsConfigureTheSwitchOrLeaveItAlone)
{
	struct {
		const char *brand;
		const char *sw_wan, *sw_lan1; // nullptr: no switch roles stored
	} cases[] = {
	    {"1057039", "4", "3"},       // group A
	    {"58391", "0", "1"},         // group C
	    {"57105", nullptr, nullptr}, // group D: the switch is left alone
	    {"12345", "4", "0"},         // any other board
	};
	for (const auto &c : cases) {
		nvram_clear();
		run({"/bin/sh", "-c",
		     std::string("ROUTER_BRAND=") + c.brand + " " + build_path("service") +
		         " sysinit start"});
		EXPECT_EQ(nvram_exists("sw_cpuport"), c.sw_wan != nullptr) << c.brand;
		if (c.sw_wan) {
			EXPECT_EQ(nvram_safe_get("sw_wan"), c.sw_wan) << c.brand;
			EXPECT_EQ(nvram_safe_get("sw_lan1"), c.sw_lan1) << c.brand;
		}
		EXPECT_EQ(nvram_safe_get("port5vlans"), "1 2 16000");
	}
}
} // namespace
