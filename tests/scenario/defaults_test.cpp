// The boot's clean-up and factory defaults: start_nvram then start_restore_defaults, as the
// boot runs them, over stores of every kind.
#include "scenario.h"

#include "boot/boot.h"
#include "build_settings.h"
#include "platform/store.h"
#include "platform/sys.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using keys = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A store of ours (router_name set) at the current layout, holding these keys besides.
void seed(const keys &values, bool ours = true)
{
	// Starts from nothing, so no key of an earlier case or test can reach this one.
	nvram_clear();
	// Without router_name the store counts as empty, and start_restore_defaults then does a full
	// reset.
	if (ours) {
		nvram_set("router_name", "test");
		nvram_set("nvram_ver", "13");
	}
	// Comes last so that a list can replace the two keys above, as the migration tests do with
	// nvram_ver. A nullopt entry is skipped, which leaves its key unset.
	for (const auto &[key, value] : values)
		if (value) nvram_set(key, *value);
}

// Keeps an unset key apart from one stored as an empty string. The tables need both: after a reset
// product_name must be gone, while an empty dhcp_start must stay empty.
std::optional<std::string> value(const std::string &key)
{
	if (!nvram_exists(key)) return std::nullopt;
	return nvram_safe_get(key);
}

// Checks the listed keys only; nullopt demands that the key is absent. Other keys in the store go
// unnoticed.
void expect(const keys &values)
{
	for (const auto &[key, wanted] : values) EXPECT_EQ(value(key), wanted) << key;
}

// The reset commits without waiting: its image appears within two seconds.
bool committed()
{
	// Allows 5 s (500 rounds of 10 ms), well over the expected time. An image left from before
	// would pass at once, so a caller that may have one must remove it first.
	for (int i = 0; i < 500 && !f_exists(nvram_image_path().c_str()); i++) usleep(10000);
	return f_exists(nvram_image_path().c_str());
}

// The order counts: the clean-up sees the old store with its old nvram_ver and renames or drops
// keys, and only then are missing keys filled in.
void boot()
{
	start_nvram();
	start_restore_defaults();
}

// What the board initialisation stores before the clean-up on a group A board.
const keys board_keys = {
    {"wl0_ifname", "ra0"},
    {"sw_cpuport", "6"},
    {"sw_wan", "4"},
    {"sw_lan1", "3"},
    {"sw_lan2", "2"},
    {"sw_lan3", "1"},
    {"sw_lan4", "0"},
    {"port0vlans", "2"},
    {"port1vlans", "1"},
    {"port4vlans", "1"},
    {"port5vlans", "1 2 16000"},
    {"et0macaddr_safe", "00:11:22:33:44:55"},
};

// The salt of an MD5-crypt hash, which must be the hash of "admin".
void expect_admin_hash(const std::string &hash)
{
	// 3 characters for "$1$", 8 of salt, 1 for the "$" after it and 22 of hash make 34.
	ASSERT_EQ(hash.size(), 34u) << hash;
	ASSERT_EQ(hash.substr(0, 3), "$1$") << hash;
	std::string salt = hash.substr(3, hash.find('$', 3) - 3);
	// The salt is random, so the hash cannot be compared with a fixed text. Hashing "admin" again
	// with the salt just read must give the same line, and mkpasswd ends it with a newline.
	EXPECT_EQ(run({"busybox", "mkpasswd", "-m", "md5", "-S", salt, "admin"}).out, hash + "\n");
}

TEST(FactoryDefaults, EmptyStoreGetsTheDefaultsTheBoardKeysAndTheFactoryLogin)
{
	// Passing false leaves router_name out, so the store looks new although the board has already
	// put its keys in.
	seed(board_keys, false);
	boot();
	expect(board_keys);
	expect({{"router_name", "vornix"},
	        {"nvram_ver", "13"},
	        {"sv_restore_defaults", "0"},
	        {"lan_ifname", "br0"},
	        {"lan_ifnames", "vlan1 vlan2 ra0 ba0"},
	        {"wan_ifname2", "vlan2"},
	        {"wan_ifname", "vlan2"},
	        {"wan_default", "vlan2"},
	        {"wan_ifnames", "vlan2"},
	        {"lan_ipaddr", "192.168.1.1"},
	        {"lan_netmask", "255.255.255.0"},
	        {"lan_proto", "dhcp"},
	        {"dhcp_start", "192.168.1.100"},
	        {"wan_proto", "dhcp"},
	        {"filter", "on"},
	        {"os_version", BUILD_NUMBER},
	        {"ip_conntrack_tcp_timeouts", "3600"},
	        {"wanup", "0"},
	        {"sysup", "0"},
	        {"cpu_rating", "1000000.0"}}); // rated at once (the lab's stand-in rating)
	expect_admin_hash(nvram_safe_get("http_username"));
	expect_admin_hash(nvram_safe_get("http_passwd"));
	// A day below 10 is padded with a space, as in "Jan  5 2024", hence the blank in the first day
	// position.
	EXPECT_TRUE(std::regex_match(nvram_safe_get("os_date"),
	                             std::regex("[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}")))
	    << nvram_safe_get("os_date");
	EXPECT_TRUE(std::set<std::string>({"65536", "32768", "4096"})
	                .count(nvram_safe_get("ip_conntrack_max")));
	EXPECT_TRUE(std::set<std::string>({"262144", "24576"}).count(nvram_safe_get("sshd_rw")));
	EXPECT_TRUE(committed()) << "a reset is committed";
}

// The counterpart of the test above: with no board keys in the store, the defaults must leave them
// unset and not fill in those of some other board.
TEST(FactoryDefaults, BoardKeysAreNotInventedForABoardWithoutThem)
{
	seed({}, false);
	boot();
	expect(
	    {{"sw_cpuport", std::nullopt}, {"sw_wan", std::nullopt}, {"wl0_ifname", std::nullopt}});
}

TEST(FactoryDefaults, ResetOnlyOnANumericRequestOrInspection)
{
	// An empty or zero request does nothing, 1 and 2 both reset, and INSPECTION counts in capitals
	// only.
	struct {
		keys request;
		bool reset;
	} cases[] = {
	    {{}, false},
	    {{{"sv_restore_defaults", "0"}}, false},
	    {{{"sv_restore_defaults", ""}}, false},
	    {{{"sv_restore_defaults", "1"}}, true},
	    {{{"sv_restore_defaults", "2"}}, true},
	    {{{"product_name", "INSPECTION"}}, true},
	    {{{"product_name", "inspection"}}, false},
	};
	for (const auto &c : cases) {
		keys store = board_keys;
		store.insert(store.end(), c.request.begin(), c.request.end());
		// Four probes with values that are not defaults, so that a reset and a kept store cannot
		// be confused.
		store.insert(store.end(), {{"user_key", "kept"},
		                           {"lan_ipaddr", "10.0.0.1"},
		                           {"ip_conntrack_max", "1234"},
		                           {"ip_conntrack_tcp_timeouts", "99"}});
		seed(store);
		// Called without start_nvram, so the outcome comes from the defaults step alone.
		start_restore_defaults();
		SCOPED_TRACE(c.request.empty() ? "no request"
		                               : c.request[0].first + "=" + *c.request[0].second);
		// Board keys must survive in either case, as a reset cannot work them out again.
		expect(board_keys);
		if (c.reset) {
			// The request itself is gone afterwards: sv_restore_defaults is back to 0 and
			// product_name is unset. Otherwise the next boot would reset again.
			expect({{"user_key", std::nullopt},
			        {"lan_ipaddr", "192.168.1.1"},
			        {"router_name", "vornix"},
			        {"sv_restore_defaults", "0"},
			        {"product_name", std::nullopt},
			        {"ip_conntrack_tcp_timeouts", "3600"}});
			EXPECT_NE(nvram_safe_get("ip_conntrack_max"), "1234");
			EXPECT_FALSE(nvram_empty("ip_conntrack_max")) << "stored after the clear";
			EXPECT_FALSE(nvram_empty("sshd_rw")) << "stored after the clear";
		} else {
			expect({{"user_key", "kept"},
			        {"lan_ipaddr", "10.0.0.1"},
			        {"router_name", "test"},
			        {"ip_conntrack_max", "1234"},
			        {"ip_conntrack_tcp_timeouts", "99"}});
		}
	}
}

// The store is filled with all defaults and then altered, so a difference afterwards is the work
// of start_restore_defaults. A missing key is filled in and os_version is replaced though present;
// other values stay.
TEST(FactoryDefaults, FullStoreGetsOnlyItsMissingKeysAndTheBuild)
{
	nvram_clear();
	store_factory_defaults();
	nvram_set("lan_ifname", "br9"); // a board override the store already holds
	nvram_set("wan_proto", "static");
	nvram_unset("filter");
	nvram_set("os_version", "0");
	nvram_set("http_username", "someone");
	nvram_set("http_passwd", "their-hash");
	start_restore_defaults();
	expect({{"lan_ifname", "br9"},
	        {"wan_proto", "static"},
	        {"filter", "on"},
	        {"os_version", BUILD_NUMBER},
	        {"http_username", "someone"},
	        {"http_passwd", "their-hash"}});

	// The factory user name "admin" in clear text is replaced by the hashes.
	nvram_set("http_username", "admin");
	start_restore_defaults();
	expect_admin_hash(nvram_safe_get("http_username"));
	// The password goes with the name: it was "their-hash" until the name became "admin".
	expect_admin_hash(nvram_safe_get("http_passwd"));
}

TEST(FactoryDefaults, PassphrasesAreRandomPerStoreAndNeverLogged)
{
	// Each section stands for one radio, so the code under test finds two of them.
	write_file("/tmp/radios", "[wlan0]\n[wlan1]\n");
	setenv("WIFI_RADIOS_FILE", "/tmp/radios", 1);
	// Shared by both rounds: two stores with two radios give four passphrases, and insert reports
	// a repeat among any of them.
	std::set<std::string> seen;
	for (int store = 0; store < 2; store++) {
		seed({}, false);
		start_restore_defaults();
		for (int radio = 0; radio < 2; radio++) {
			std::string psk = nvram_nget("wlan%d_wpa_psk", radio);
			EXPECT_TRUE(std::regex_match(psk, std::regex("[2-9a-km-zA-HJ-NP-Z]{16}")))
			    << psk;
			EXPECT_TRUE(seen.insert(psk).second) << "passphrase repeated";
			EXPECT_EQ(nvram_nget("wlan%d_akm", radio), "psk2");
			EXPECT_EQ(nvram_nget("wlan%d_crypto", radio), "aes");
		}
		EXPECT_FALSE(nvram_exists("wlan2_wpa_psk"));
	}
	// A marker logged after the passphrases were made. Once it is in the log, earlier messages are
	// there too, so a passphrase not found below was never logged and is not just late.
	vx_loginfo("test", "end of the passphrase test");
	ASSERT_TRUE(logged("end of the passphrase test"));
	std::string log = read_file("/tmp/messages").value_or("");
	for (const std::string &psk : seen) EXPECT_EQ(log.find(psk), std::string::npos);

	// A radio that has its own key and mode keeps them.
	seed({{"wlan0_wpa_psk", "own passphrase"}, {"wlan0_akm", "psk3"}, {"wlan1_akm", "psk"}});
	// wlan1 has a mode but no key: it keeps psk and gets a new key of 16 characters. Mode and key
	// are filled in separately.
	setWifiPass();
	expect({{"wlan0_wpa_psk", "own passphrase"}, {"wlan0_akm", "psk3"}, {"wlan1_akm", "psk"}});
	EXPECT_EQ(nvram_safe_get("wlan1_wpa_psk").size(), 16u);
	unsetenv("WIFI_RADIOS_FILE");
}

// Runs the same checks after four different resets, so a new way into the defaults belongs in this
// table. Each must keep the board keys and the clock flag, and end with a login and with wireless
// protection.
TEST(FactoryDefaults, EveryWayIntoTheDefaultsEndsProtectedWithTheFactoryLogin)
{
	write_file("/tmp/radios", "[wlan0]\n[wlan1]\n");
	setenv("WIFI_RADIOS_FILE", "/tmp/radios", 1);
	auto bootfail_reset = [] {
		nvram_set("boot_fails", "5");
		// Removes the old image, so that committed() can only see the one this reset writes.
		unlink(nvram_image_path().c_str());
		pid_t pid;
		// Started without waiting for its end, because the program does not return by itself after
		// the reset. It is killed once the image exists, and waitpid collects it.
		_evalpid({build_path("service"), "check_bootfails", "start"}, nullptr, 0, &pid);
		ASSERT_TRUE(committed()); // then it waits for the reboot, which a test does not
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	};
	const struct {
		const char *way;
		std::function<void()> reset;
	} ways[] = {
	    {"service defaults start",
	     [] {
		     run({build_path("service"), "defaults", "start"});
	     }},
	    {"empty store", [] { seed(board_keys, false), nvram_set("ntp_done", "1"), boot(); }},
	    {"sv_restore_defaults", [] { nvram_set("sv_restore_defaults", "1"), boot(); }},
	    {"boot-failure reset", bootfail_reset},
	};
	for (const auto &w : ways) {
		SCOPED_TRACE(w.way);
		// Seeded for each way. The empty-store row seeds again without router_name, which is what
		// makes its store count as empty.
		seed(board_keys);
		nvram_set("ntp_done", "1"); // the clock was set before the reset
		// An empty user name at the start means the factory login found below was made by the
		// reset.
		nvram_set("http_username", "");
		w.reset();
		expect(board_keys);
		EXPECT_EQ(value("ntp_done"), "1") << "carried over the clear";
		expect_admin_hash(nvram_safe_get("http_username"));
		expect_admin_hash(nvram_safe_get("http_passwd"));
		for (int radio = 0; radio < 2; radio++) {
			EXPECT_EQ(nvram_nget("wlan%d_wpa_psk", radio).size(), 16u) << radio;
			EXPECT_EQ(nvram_nget("wlan%d_akm", radio), "psk2") << radio;
		}
		// The next boots keep the owner's choice of an open access point.
		nvram_set("wlan1_akm", "disabled");
		nvram_set("wlan1_wpa_psk", "");
		// Takes back the request and the failure count of the ways above, so the boots that follow
		// are ordinary ones.
		nvram_set("sv_restore_defaults", "0");
		nvram_set("boot_fails", "0");
		// Booted twice, so a change that shows only at the second boot is caught as well.
		boot();
		boot();
		EXPECT_EQ(nvram_safe_get("wlan1_akm"), "disabled");
		EXPECT_EQ(nvram_safe_get("wlan1_wpa_psk"), "");
	}
	unsetenv("WIFI_RADIOS_FILE");
}

TEST(FactoryDefaults, HooksRunOnTheClearedStoreBeforeTheDefaults)
{
	// The hook writes the router_name it sees, in brackets. "[]" proves the moment it ran: before
	// the clear it would be "[test]", after the defaults "[vornix]".
	sh("mkdir -p /etc/config && printf '#!/bin/sh\\necho \"[$(nvram get router_name)]\" "
	   ">/tmp/pf_saw\\n' >/etc/config/a.pf && chmod 755 /etc/config/a.pf");
	seed({{"sv_restore_defaults", "1"}});
	start_restore_defaults();
	EXPECT_EQ(read_file("/tmp/pf_saw"), "[]\n");
	// Removed so that the hook does not run in later resets.
	sh("rm -rf /etc/config");
}

TEST(FactoryDefaults, StartValuesClockAndWebStyle)
{
	struct {
		keys before, after;
	} cases[] = {
	    {{{"dhcp_start", "100"}, {"lan_ipaddr", "192.168.1.1"}},
	     {{"dhcp_start", "192.168.1.100"}}},
	    {{{"dhcp_start", "5"}, {"lan_ipaddr", "10.1.2.3"}}, {{"dhcp_start", "10.1.2.5"}}},
	    {{{"dhcp_start", ""}, {"lan_ipaddr", "10.1.2.3"}}, {{"dhcp_start", ""}}},
	    {{{"dhcp_start", "1000"}}, {{"dhcp_start", "1000"}}},
	    {{{"dhcp_start", "10.0.0.9"}}, {{"dhcp_start", "10.0.0.9"}}},
	    {{{"clkfreq", "880,400,200"}}, {{"overclocking", "880"}}},
	    {{{"clkfreq", "1200"}}, {{"overclocking", "1200"}}},
	    {{{"clkfreq", "880,400"}, {"overclocking", "800"}}, {{"overclocking", "800"}}},
	    {{}, {{"overclocking", std::nullopt}}},
	    {{{"router_style", "elegant"}}, {{"router_style", "elegant"}}},
	    {{{"router_style", "gone"}}, {{"router_style", "blue"}}},
	    {{}, {{"router_style", "blue"}}},
	};
	// A style is kept if it has a directory here. "gone" has none, so it falls back to blue, as
	// does an unset style.
	sh("mkdir -p /www/style/pwc /www/style/elegant /www/style/blue");
	for (const auto &c : cases) {
		seed(c.before);
		start_restore_defaults();
		SCOPED_TRACE(c.before.empty() ? "" : c.before[0].first + "=" + *c.before[0].second);
		expect(c.after);
	}
}

TEST(FactoryDefaults, StartDefaultsReplacesTheStoreAndCommits)
{
	keys store = board_keys;
	store.insert(store.end(), {{"user_key", "x"}, {"lan_ipaddr", "10.0.0.1"}});
	seed(store);
	start_defaults();
	expect(board_keys);
	// Goes through the table itself, so a newly added default is checked without a change here. As
	// the board keys are checked too, no row may contradict one of them.
	for (const auto &row : load_defaults()) EXPECT_EQ(value(row.key), row.value) << row.key;
	expect({{"user_key", std::nullopt}});
	// Looked up once, without polling: start_defaults must have written the image by the time it
	// returns.
	EXPECT_TRUE(f_exists(nvram_image_path().c_str()));
}

// The store is already at layout 13, so these repairs do not hang on a version step.
TEST(CleanUp, LeftoversAndOldValues)
{
	seed({{"forward_port5", "80>1.2.3.4:80:tcp:on"},
	      {"forward_port999", "x"},
	      {"wan_get_dns", "1.1.1.1"},
	      {"wl0_hwaddr", "00:11:22:33:44:55"},
	      {"svqos_port2bw", "full"},
	      {"svqos_port3bw", "1000"},
	      {"tod5_enabled", "1"},
	      {"wlan3_off", "1"},
	      {"openvpn_lzo", "0"},
	      {"openvpncl_lzo", "1"},
	      {"hopseq", ""},
	      {"hopdwell", "5"},
	      {"svqos_macs", "00:11:22:33:44:55 1 2 laptop | 00:11:22:33:44:66 1 2 hostapd |"},
	      {"svqos_ips", "10.0.0.1 1 2 | 10.0.0.2 1 |"}});
	start_nvram();
	// In svqos_macs the hostapd entry is dropped and the laptop entry gains "0 0". The second
	// svqos_ips entry has two fields where three are needed, and that leaves the whole value
	// alone, its good first entry included.
	expect({{"forward_port5", std::nullopt},
	        {"forward_port999", std::nullopt},
	        {"forward_cur", "0"},
	        {"filter_id", "1"},
	        {"wan_get_dns", ""},
	        {"wl0_hwaddr", std::nullopt},
	        {"svqos_port2bw", "FULL"},
	        {"svqos_port3bw", "1000"},
	        {"tod5_enabled", std::nullopt},
	        {"wlan3_off", std::nullopt},
	        {"openvpn_lzo", "no"},
	        {"openvpncl_lzo", "adaptive"},
	        {"hopseq", "0"},
	        {"hopdwell", "1000"},
	        {"dist_type", "std"},
	        {"svqos_macs", "00:11:22:33:44:55 1 2 laptop 0 0 |"},
	        {"svqos_ips", "10.0.0.1 1 2 | 10.0.0.2 1 |"}}); // malformed: left as it was
}

TEST(CleanUp, OnlyTheQueueingDisciplinesOfThisBuildRemain)
{
	// A name must match in full: fq_codel stays but fq_codel_fast becomes sfq, as do an empty and
	// an unset value.
	struct {
		std::optional<std::string> before;
		std::string after;
	} cases[] = {
	    {"cake", "sfq"}, {"pie", "pie"},        {"fq_codel", "fq_codel"},
	    {"sfq", "sfq"},  {"codel", "sfq"},      {"fq_codel_fast", "sfq"},
	    {"", "sfq"},     {std::nullopt, "sfq"},
	};
	for (const auto &c : cases) {
		seed({{"svqos_aqd", c.before}});
		start_nvram();
		EXPECT_EQ(nvram_safe_get("svqos_aqd"), c.after) << c.before.value_or("(unset)");
	}
}

TEST(CleanUp, WirelessNamesOfVersion4AreRenamedInPlace)
{
	// Doubled blanks, a tab and line breaks are there on purpose. The renaming must change the
	// interface name and nothing else, since scripts and option texts depend on their layout.
	const std::string script = "#!/bin/sh\nifconfig  ath0 up\n\techo   done  \n";
	seed({{"nvram_ver", "4"},
	      {"ath0_ssid", "ath0 lan"},
	      {"bat_ath1_enable", "1"},
	      {"rc_startup", script},
	      {"dnsmasq_options", "a  b\n\tc"},
	      {"bridgesif", "br0>ath0>63 br1>eth1>10>1>0>20"},
	      {"static_route", "10.0.0.0:255.0.0.0:0.0.0.0:0:ath1 "
	                       "0.0.0.0>0.0.0.0>10.0.0.1>5>ath0>>4>>>100"},
	      {"vlan_tags", "ath0>10>3"},
	      {"mdhcpd", "ath0.1>On>100>50>3600"}});
	start_nvram();
	// A bridgesif entry of three fields is filled up with 0, 1 and 100, while one of six stays. In
	// static_route the first five separators become colons and later ones stay ">"; the entry that
	// already had four colons gets the fifth at its end.
	expect({{"ath0_ssid", std::nullopt},
	        {"wlan0_ssid", "wlan0 lan"},
	        {"bat_ath1_enable", std::nullopt},
	        {"bat_wlan1_enable", "1"},
	        {"rc_startup", "#!/bin/sh\nifconfig  wlan0 up\n\techo   done  \n"},
	        {"dnsmasq_options", "a  b\n\tc"},
	        {"bridgesif", "br0>wlan0>63>0>1>100 br1>eth1>10>1>0>20"},
	        {"static_route", "10.0.0.0:255.0.0.0:0.0.0.0:0:wlan1: "
	                         "0.0.0.0:0.0.0.0:10.0.0.1:5:wlan0:>4>>>100"},
	        {"vlan_tags", "wlan0>10>3"},
	        {"mdhcpd", "wlan0.1>On>100>50>3600"},
	        {"block_multicast", "1"},
	        {"nvram_ver", "13"}});
}

TEST(CleanUp, LaterMigrationsRunOnceEach)
{
	// A step runs only when nvram_ver is below its version: port1vlans goes when coming from 5 but
	// stays from 10. From 12, sv_localdns replaces lan_dns and is removed; at 13 it is left alone.
	struct {
		keys before, after;
	} cases[] = {
	    // From 5 every later step runs: the renumbered port lists go with version 10.
	    {{{"nvram_ver", "5"}, {"port1vlans", "1 18 21"}},
	     {{"port1vlans", std::nullopt},
	      {"portvlan_count", "16"},
	      {"portvlanlist", "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"},
	      {"wifi_display", "wlan0"},
	      {"vlans", "0"},
	      {"nvram_ver", "13"}}},
	    {{{"nvram_ver", "10"}, {"port1vlans", "1 18 21"}, {"vlans", "1"}},
	     {{"port1vlans", "1 18 21"}, {"vlans", "1"}, {"wifi_display", std::nullopt}}},
	    {{{"nvram_ver", "12"}, {"sv_localdns", "10.0.0.53"}, {"lan_dns", "9.9.9.9"}},
	     {{"lan_dns", "10.0.0.53"}, {"sv_localdns", std::nullopt}, {"nvram_ver", "13"}}},
	    {{{"nvram_ver", "12"}, {"lan_dns", "9.9.9.9"}},
	     {{"lan_dns", "9.9.9.9"}, {"sv_localdns", std::nullopt}}},
	    {{{"nvram_ver", "13"}, {"sv_localdns", "10.0.0.53"}}, {{"sv_localdns", "10.0.0.53"}}},
	};
	for (const auto &c : cases) {
		seed(c.before);
		start_nvram();
		// Names the case by its first pair, so nvram_ver has to come first in each row.
		SCOPED_TRACE(*c.before[0].second);
		expect(c.after);
	}
}
} // namespace
