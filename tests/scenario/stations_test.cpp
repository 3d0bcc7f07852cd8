// Client radios: the station files, checked and run by Debian's wpa_supplicant itself (driver
// none, on a veth named like the interface), mesh and ad-hoc cells, the repeater, and the LAN and
// WAN of a router whose WAN is a station.
#include "scenario.h"

#include "platform/store.h"
#include "platform/sys.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using keys = std::vector<std::pair<std::string, std::string>>;

// Pairs are set in list order after the clear, so a key that stands twice ends with its later
// value. The refused-cell loop further down relies on that to override a channel it has just
// listed.
void seed_keys(const keys &list)
{
	nvram_clear();
	for (const auto &[key, value] : list) nvram_set(key, value);
}

// The path is cut out of __FILE__: the text before the last "/tests/scenario/" plus "/lab/radios".
// The tests therefore find the radios file only while the source lies under that directory and the
// compiler is given a path that contains it.
void lab_radios()
{
	std::string file = __FILE__;
	setenv("WIFI_RADIOS_FILE",
	       (file.substr(0, file.rfind("/tests/scenario/")) + "/lab/radios").c_str(), 1);
	// Comes after the setenv, so that channels looked up from here on belong to the lab's radios
	// and not to a file used earlier in the same process.
	invalidate_channelcache();
}

// Matches whole lines only. The newline put in front lets the first line match as well, and the
// one behind keeps "\thtmode=HT40" from matching "\thtmode=HT40-". A last line without its newline
// is not found, and a leading tab has to be given.
bool has(const std::string &text, const std::string &line)
{
	return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// A missing file reads as "", in which no line is ever found. The checks for absent lines mean
// something only because the callers first assert that the write succeeded.
std::string conf(const std::string &ifname)
{
	return read_file(("/tmp/" + ifname + "_wpa_supplicant.conf").c_str()).value_or("");
}

// Debian's wpa_supplicant parses the file: "" when it took it (its parse check exits 255 either
// way: what it prints tells).
std::string refusal(const std::string &path)
{
	std::string out =
	    run({"/usr/sbin/wpa_supplicant", "-i", "none", "-D", "none", "-c", path}).out;
	// The parser reports a bad line as "Line N: ...". That text may open the output or follow a
	// newline, hence the two searches. On refusal the whole output is returned, so a failed
	// comparison shows the reason.
	bool bad = out.find("Failed to read or parse") != std::string::npos ||
	           out.find("\nLine ") != std::string::npos || out.starts_with("Line ");
	return bad ? out : "";
}

// The daemon runs the file on a veth named like the interface; what wpa_cli reads back of
// network 0.
std::string read_back(const std::string &ifname, const std::string &field)
{
	// The link is made only when it does not exist yet, so repeated cases share it. The peer's
	// name is at most ten characters of the interface's plus "p" (wlan0 gives wlan0p), which stays
	// within the 15 characters Linux allows.
	sh("ip link show " + ifname + " >/dev/null 2>&1 || ip link add " + ifname +
	   " type veth peer name " + ifname.substr(0, 10) + "p");
	std::string path = "/tmp/" + ifname + "_wpa_supplicant.conf";
	// With -B the command returns once the daemon is in the background, and a failed start shows
	// in its status. The marker text returned then equals no expected value, so the case fails
	// with a readable reason.
	if (run({"/usr/sbin/wpa_supplicant", "-B", "-P", "/tmp/check.pid", "-D", "none", "-i",
	         ifname, "-c", path})
	        .status != 0)
		return "(not started)";
	std::string out = run({"wpa_cli", "-p", "/var/run/wpa_supplicant", "-i", ifname,
	                       "get_network", "0", field})
	                      .out;
	// Waits until the process is really gone, because the next case starts another daemon on the
	// same interface, control socket and pid file. If the pid file vanishes first, kill -0 has no
	// argument, fails, and ends the loop too.
	sh("kill $(cat /tmp/check.pid); while kill -0 $(cat /tmp/check.pid) 2>/dev/null; do sleep "
	   "0.05; done");
	return out;
}

// A wpa_supplicant that knows every option (the router's own): its probe answers name only the
// probe's own markers, and its usage lists -H.
void router_supplicant()
{
	ASSERT_EQ(
	    write_file("/tmp/bin/wpa_supplicant",
	               "#!/bin/sh\necho \"$@\" >> /tmp/wpa_supplicant.calls\n"
	               "[ \"$1\" = -h ] && { printf 'options:\\n  -H = hostapd\\n'; exit 0; }\n"
	               "for a; do [ \"${p:-}\" = -c ] && c=$a; p=$a; done\n"
	               "grep -n probe_no_such \"$c\" | sed 's/:.*/: unknown field/; s/^/Line /'\n"
	               "exit 255\n",
	               0755),
	    0);
}

// A WPA2 station on 20 MHz with the second radio disabled. Tests lay their own keys over it
// through with(), so a change here reaches nearly every case and the exact file text expected in
// FilesHoldTheirLinesInOrder.
const keys station = {{"wlan0_mode", "sta"},     {"wlan0_net_mode", "ng-only"},
                      {"wlan0_channelbw", "20"}, {"wlan0_ssid", "upstream"},
                      {"wlan0_akm", "psk2"},     {"wlan0_wpa_psk", "a passphrase"},
                      {"lan_ifname", "br0"},     {"wlan1_net_mode", "disabled"}};

// The base is taken by value, so the shared station list is never altered. A known key is replaced
// in its place and a new one appended: {wlan0_akm, psk3} and {wlan0_sae_key, ...} over station
// change the fifth pair and add a ninth.
keys with(keys base, const keys &more)
{
	for (const auto &kv : more) {
		bool replaced = false;
		// Goes on after a match, so every pair with this key gets the new value and none is left
		// with the old one to win when the list is stored.
		for (auto &old : base)
			if (old.first == kv.first) old.second = kv.second, replaced = true;
		if (!replaced) base.push_back(kv);
	}
	return base;
}

// Each row passes three checks: the parser accepts the file, a running daemon reports the expected
// setting, and the file mode is private. Reading the value back from the daemon shows how it
// understood the file, not just what was written.
TEST(WirelessStations, EverySecurityGivesAFileTheDaemonRuns)
{
	lab_radios();
	// The expected text is in the daemon's own form, not the store's. "tkip+aes" reads back as
	// "CCMP TKIP", a set psk shows only as "*", and WEP key 2 becomes index 1 because
	// wpa_supplicant counts its keys from 0.
	struct {
		const char *name;
		keys more;
		const char *field, *expect;
	} cases[] = {
	    {"psk2", {}, "key_mgmt", "WPA-PSK"},
	    {"psk psk2 with TKIP and CCMP",
	     {{"wlan0_akm", "psk psk2"}, {"wlan0_crypto", "tkip+aes"}},
	     "pairwise",
	     "CCMP TKIP"},
	    {"psk3 by its SAE password",
	     {{"wlan0_akm", "psk3"}, {"wlan0_sae_key", "sae secret"}},
	     "key_mgmt",
	     "SAE"},
	    {"psk2-sha256", {{"wlan0_akm", "psk2-sha256"}, {"wlan0_mfp", "1"}}, "ieee80211w", "2"},
	    {"64 hex digits", {{"wlan0_wpa_psk", std::string(64, 'a')}}, "psk", "*"},
	    {"open", {{"wlan0_akm", "disabled"}}, "key_mgmt", "NONE"},
	    {"WEP, hex and ASCII keys",
	     {{"wlan0_akm", "wep"},
	      {"wlan0_key1", "0123456789"},
	      {"wlan0_key2", "abcde"},
	      {"wlan0_key", "2"}},
	     "wep_tx_keyidx",
	     "1"},
	    {"PEAP with its CA",
	     {{"wlan0_akm", "wpa2 peap"},
	      {"wlan0_peap8021xuser", "user"},
	      {"wlan0_peap8021xpasswd", "pass"},
	      {"wlan0_peap8021xca", "not a certificate"},
	      {"wlan0_peap8021xphase2", "auth=MSCHAPV2"},
	      {"wlan0_ccmp", "1"}},
	     "eap",
	     "PEAP"},
	    {"TLS", {{"wlan0_akm", "wpa2 tls"}, {"wlan0_tls8021xuser", "user"}}, "eap", "TLS"},
	    {"TTLS without a CA",
	     {{"wlan0_akm", "802.1x ttls"}, {"wlan0_ttls8021xuser", "u"}},
	     "key_mgmt",
	     "IEEE8021X"},
	    {"LEAP", {{"wlan0_akm", "wpa leap"}, {"wlan0_leap8021xuser", "u"}}, "eap", "LEAP"},
	    {"SSID with a quote", {{"wlan0_ssid", "Bob's \"net\""}}, "ssid", "\"Bob's \"net\"\""},
	    {"bgscan learn and a BSSID",
	     {{"wlan0_bgscan_mode", "learn"}, {"wlan0_bssid", "00:11:22:33:44:55"}},
	     "bssid",
	     "00:11:22:33:44:55"},
	};
	for (const auto &c : cases) {
		seed_keys(with(station, c.more));
		ASSERT_TRUE(write_supplicant_config("wlan0", 0)) << c.name;
		std::string file = conf("wlan0");
		EXPECT_EQ(refusal("/tmp/wlan0_wpa_supplicant.conf"), "") << c.name << "\n" << file;
		EXPECT_EQ(read_back("wlan0", c.field), c.expect) << c.name << "\n" << file;
		struct stat st {
		};
		// The result needs no check of its own: st starts zeroed, so a failed call leaves mode 0
		// and the comparison with 0600 below fails. The file holds passphrases, so only its owner
		// may read it.
		stat("/tmp/wlan0_wpa_supplicant.conf", &st);
		EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
	}
	// What Debian's lacks is left out, logged once.
	EXPECT_TRUE(logged("the installed wpa_supplicant does not know smps: left out"));
	// Only the PEAP row stores a CA, so this file comes from that row. It also shows that the
	// later rows, which have none, leave it in place.
	EXPECT_TRUE(f_exists("/tmp/wlan0/ca.pem"));
}

// The lines the Parts give, for a daemon that knows them all.
TEST(WirelessStations, FilesHoldTheirLinesInOrder)
{
	lab_radios();
	// Must come before the first write: with a daemon that reports no option as unknown, lines
	// such as smps stay in the file. Debian's lacks that one, and it would be left out.
	router_supplicant();
	seed_keys(station);
	ASSERT_TRUE(write_supplicant_config("wlan0", 0));
	// Compared byte for byte, so the order of the lines, their tabs and even the blank after
	// WPA-PSK count. Any change in the writer's output has to be repeated here.
	EXPECT_EQ(conf("wlan0"),
	          "ap_scan=1\nctrl_interface=/var/run/wpa_supplicant\nfast_reauth=1\n"
	          "eapol_version=1\nnetwork={\n\tdisable_vht=1\n\tsmps=0\n"
	          "\tdisable_ht40=1\n\tssid=\"upstream\"\n\tscan_ssid=1\n"
	          "\tkey_mgmt=WPA-PSK \n\tieee80211w=0\n\tproto=RSN\n"
	          "\tpsk=\"a passphrase\"\n}\n");
	// The test never sets this key, so the value was stored by the writer itself while it handled
	// the psk2 security.
	EXPECT_EQ(stored("wlan0_psk2"), "1");

	// The adhoc member is passed on as the writer's second argument. WEP keys are numbered from 1
	// in the store and from 0 in the file, so wlan0_key2 and wlan0_key4 become wep_key1 and
	// wep_key3. Ten hex digits are written bare, five characters in quotes.
	struct {
		const char *name;
		keys more;
		int adhoc;
		std::vector<std::string> present, absent;
	} cases[] = {
	    {"ad-hoc", {{"wlan0_channel", "2412"}}, 1, {"ap_scan=2", "\tmode=1"}, {"ap_scan=1"}},
	    {"mesh",
	     {{"wlan0_mode", "mesh"}, {"wlan0_channel", "2412"}},
	     0,
	     {"\tnoscan=1", "\tmode=5"},
	     {"ap_scan=1", "ap_scan=2"}},
	    {"bgscan simple, all 0",
	     {{"wlan0_bgscan_mode", "simple"}},
	     0,
	     {"\tbgscan=\"simple:30:-45:300\""},
	     {}},
	    {"BSSID with blanks",
	     {{"wlan0_bssid", " 00:11:22:33:44:55 "}},
	     0,
	     {"\tbssid=00:11:22:33:44:55"},
	     {}},
	    {"WEP keys 2 and 4, key 2",
	     {{"wlan0_akm", "wep"},
	      {"wlan0_key2", "0123456789"},
	      {"wlan0_key4", "abcde"},
	      {"wlan0_key", "2"}},
	     0,
	     {"wep_key1=0123456789", "wep_key3=\"abcde\"", "wep_tx_keyidx=1", "auth_alg=OPEN"},
	     {}},
	    {"SSID protection after the block",
	     {{"wlan0_akm", "psk3"}, {"wlan0_sae_key", "sae"}, {"wlan0_ssid_protection", "1"}},
	     0,
	     {"}\nssid_protection=1", "sae_groups=19 20 21", "\tsae_password=\"sae\""},
	     {"\tpsk=\"a passphrase\""}},
	    {"TTLS without a CA",
	     {{"wlan0_akm", "wpa2 ttls"}},
	     0,
	     {"\teap=TTLS"},
	     {"\tca_cert=\"/tmp/wlan0/ca.pem\""}},
	};
	for (const auto &c : cases) {
		seed_keys(with(station, c.more));
		// Clears what an earlier case may have left, so the check after the loop speaks only of
		// the last row, TTLS without a CA. That row has to stay last.
		sh("rm -rf /tmp/wlan0");
		ASSERT_TRUE(write_supplicant_config("wlan0", c.adhoc)) << c.name;
		std::string file = conf("wlan0");
		// Here a line may be given without its start, since only its end is anchored by the
		// newline. The absent lines below go through has() and need their exact text, tab
		// included, or the check would prove nothing.
		for (const auto &line : c.present)
			EXPECT_NE(file.find(line + "\n"), std::string::npos) << c.name << "\n"
			                                                     << file;
		for (const auto &line : c.absent)
			EXPECT_FALSE(has(file, line)) << c.name << "\n" << file;
	}
	EXPECT_FALSE(f_exists("/tmp/wlan0")) << "TTLS without a CA makes no directory";

	// The legacy radios' writer: the same WEP lines, the daemon started with wext (a client
	// bridge on its bridge).
	seed_keys(with(station, {{"wlan0_mode", "wet"},
	                         {"wlan0_bridged", "1"},
	                         {"wlan0_akm", "wep"},
	                         {"wlan0_key2", "0123456789"},
	                         {"wlan0_key4", "abcde"},
	                         {"wlan0_key", "2"}}));
	// The fourth word is an SSID that takes precedence over the stored one: the store says
	// "upstream" and the file is expected to hold "other".
	EXPECT_EQ(run({build_path("service"), "supplicant", "main", "wlan0", "other"}).status, 0);
	std::string file = conf("wlan0");
	for (const char *line :
	     {"wep_key1=0123456789", "wep_key3=\"abcde\"", "wep_tx_keyidx=1", "\tssid=\"other\""})
		EXPECT_TRUE(has(file, line)) << line << "\n" << file;
	// The script logs its arguments without the program name, so the text starts at -P. The "-b
	// br0" comes from wlan0_bridged and lan_ifname together.
	EXPECT_NE(read_file("/tmp/wpa_supplicant.calls")
	              .value_or("")
	              .find("-P /var/run/wlan0_wpa_supplicant.pid -b br0 -B -Dwext -iwlan0 -c "
	                    "/tmp/wlan0_wpa_supplicant.conf"),
	          std::string::npos);
}

// No store value adds a line or opens a network: a value the file cannot hold leaves the
// interface without a file (the old one removed), logged by its key.
TEST(WirelessStations, ValuesThatWouldChangeTheFileAreRefused)
{
	lab_radios();
	// Static, because the table keeps only the pointer from c_str(). At 64 characters the value
	// has the length of a raw key, which must be hex digits, and x is none; the same length of "a"
	// is accepted in the first test.
	static const std::string not_hex(64, 'x');
	// Several values miss by one property only. "short" has 5 characters where a passphrase needs
	// 8, the long SSID has 35 bytes where 32 fit, and the first BSSID reaches the 17 characters of
	// a MAC only through its newline. The WEP key abc"d has a valid length of 5 but contains a
	// quote.
	struct {
		const char *key, *value;
	} cases[] = {
	    {"wlan0_wpa_psk", "short"},
	    {"wlan0_wpa_psk", "line\nnetwork={"},
	    {"wlan0_wpa_psk", not_hex.c_str()},
	    {"wlan0_ssid", ""},
	    {"wlan0_ssid", "a name longer than thirty-two bytes"},
	    {"wlan0_bssid", "00:11:22:33:44:5\n"},
	    {"wlan0_bssid", "not a mac"},
	    {"wlan0_sae_key", "line\nbreak"},
	    {"wlan0_peap8021xuser", "me\"\n\tpassword=\"x"},
	    {"wlan0_peap8021xaddopt", "a=1\nb=2"},
	    {"wlan0_peap8021xphase1", "x\ny"},
	    {"wlan0_key1", "abc\"d"},
	    {"wlan0_key1", "123"},
	};
	for (const auto &c : cases) {
		// The security is picked from the key's name so that the writer really uses the value
		// under test. wlan0_key1 needs wep, wlan0_sae_key needs psk3 and the 8021x keys need PEAP;
		// the SSID, BSSID and passphrase are tested under psk2. A new row whose key belongs to
		// another security needs a branch here.
		std::string akm = std::string(c.key).find("8021x") != std::string::npos
		                      ? "wpa2 peap"
		                  : std::string(c.key).find("sae") != std::string::npos  ? "psk3"
		                  : std::string(c.key).find("key1") != std::string::npos ? "wep"
		                                                                         : "psk2";
		seed_keys(with(station, {{"wlan0_akm", akm}, {c.key, c.value}}));
		// A file is planted first, so its absence afterwards proves that the refusal removed it
		// and not merely that nothing was written.
		write_file("/tmp/wlan0_wpa_supplicant.conf", "old keys\n");
		EXPECT_FALSE(write_supplicant_config("wlan0", 0)) << c.key << " " << c.value;
		EXPECT_FALSE(f_exists("/tmp/wlan0_wpa_supplicant.conf")) << c.key;
	}
	EXPECT_TRUE(
	    logged("the value of wlan0_wpa_psk is not valid for wpa_supplicant passphrase"));
	EXPECT_TRUE(logged("wlan0 not configured: a setting was refused"));

	// A security no branch writes (only an EAP key management word): no file, none left behind.
	seed_keys(with(station, {{"wlan0_akm", "wpa2"}}));
	write_file("/tmp/wlan0_wpa_supplicant.conf", "old keys\n");
	EXPECT_FALSE(write_supplicant_config("wlan0", 0));
	EXPECT_FALSE(f_exists("/tmp/wlan0_wpa_supplicant.conf"));

	// The main routine checks its interface before it builds a path or a command.
	seed_keys(station);
	// The names stand for a path that climbs out of its directory, an option, a second shell
	// command and nothing at all. Each has to end with status 1.
	for (const char *bad : {"../etc/x", "-c", "wlan0;reboot", ""}) {
		result r = run({build_path("service"), "supplicant", "main", bad});
		EXPECT_EQ(r.status, 1) << bad;
	}
	// The trace accumulates, so one look after the loop covers all four names: no daemon was
	// started for any of them.
	EXPECT_EQ(traced().find("wpa_supplicant -P"), std::string::npos) << traced();
	// An SSID argument with a line break is the daemon's hex form, never a line of its own.
	EXPECT_EQ(run({build_path("service"), "supplicant", "main", "wlan0", "two\nlines"}).status,
	          0);
	// The bytes of "two", the newline 0a and "lines" written as hex without quotes. In that form
	// wpa_supplicant reads the digits as raw bytes, so the newline stays inside the SSID.
	EXPECT_TRUE(has(conf("wlan0"), "\tssid=74776f0a6c696e6573")) << conf("wlan0");
}

TEST(WirelessStations, MeshAndAdHocCellsByFrequencyAndWidth)
{
	lab_radios();
	router_supplicant();
	// Rates are in units of 100 kbit/s, so 55 is 5.5 Mbit/s. The 80 MHz block around 5240 runs
	// from 5170 to 5250 with its centre at 5210, and 5240 is the upper half of its 40 MHz pair,
	// hence HT40-. For 5180 at 160 MHz the block ends at 5330, the centre is 5250 and the pair
	// extends upwards, hence HT40+.
	struct {
		const char *name;
		const char *ifname;
		keys more;
		int adhoc;
		std::vector<std::string> present, absent;
	} cases[] = {
	    {"2.4 GHz mesh, density 0, legacy",
	     "wlan0",
	     {{"wlan0_mode", "mesh"}, {"wlan0_channel", "2412"}},
	     0,
	     {"\tmesh_basic_rates=55 60 110 120 240", "\tmesh_fwding=1", "\tbeacon_int=100",
	      "\tdtim_period=2", "\tfixed_freq=1", "\tfrequency=2412", "\thtmode=HT20"},
	     {"\tht40=1"}},
	    {"2.4 GHz mesh, density 2, no legacy",
	     "wlan0",
	     {{"wlan0_mode", "mesh"},
	      {"wlan0_channel", "2412"},
	      {"wlan0_cell_density", "2"},
	      {"wlan0_legacy", "0"}},
	     0,
	     {"\tmesh_basic_rates=120 240"},
	     {}},
	    {"5 GHz mesh, 80 MHz above its centre",
	     "wlan1",
	     {{"wlan1_mode", "mesh"},
	      {"wlan1_net_mode", "mixed"},
	      {"wlan1_channel", "5240"},
	      {"wlan1_channelbw", "80"}},
	     0,
	     {"\tmesh_basic_rates=60 120 240", "\tht40=1", "\thtmode=HT40-", "\tvht=1",
	      "\tmax_oper_chwidth=1", "\tvht_center_freq1=5210"},
	     {}},
	    {"5 GHz ad-hoc, 160 MHz",
	     "wlan1",
	     {{"wlan1_net_mode", "mixed"}, {"wlan1_channel", "5180"}, {"wlan1_channelbw", "160"}},
	     1,
	     {"\tmode=1", "\tmax_oper_chwidth=2", "\tvht_center_freq1=5250", "\thtmode=HT40+"},
	     {"\tmesh_fwding=1"}},
	    {"ad-hoc, 20 MHz, with a cell id",
	     "wlan0",
	     {{"wlan0_channel", "2437"},
	      {"wlan0_channelbw", "20"},
	      {"wlan0_cellid", "02:11:22:33:44:55"}},
	     1,
	     {"\thtmode=HT20", "\tbssid=02:11:22:33:44:55", "\tfrequency=2437"},
	     {"\tht40=1", "\tscan_ssid=1"}},
	    {"ad-hoc, 5 MHz",
	     "wlan0",
	     {{"wlan0_channel", "2437"}, {"wlan0_channelbw", "5"}},
	     1,
	     {"\thtmode=HT20"},
	     {"\tht40=1"}},
	};
	for (const auto &c : cases) {
		// Built afresh instead of from station, because the rows differ in interface and the cells
		// are open. The key names are put together from the row's ifname, and only what the row
		// adds sets mode, channel and width.
		keys base = {{"lan_ifname", "br0"}};
		base.push_back({std::string(c.ifname) + "_ssid", "cell"});
		base.push_back({std::string(c.ifname) + "_akm", "disabled"});
		seed_keys(with(base, c.more));
		ASSERT_TRUE(write_supplicant_config(c.ifname, c.adhoc)) << c.name;
		std::string file = conf(c.ifname);
		for (const auto &line : c.present)
			EXPECT_TRUE(has(file, line)) << c.name << "\n" << file;
		for (const auto &line : c.absent)
			EXPECT_FALSE(has(file, line)) << c.name << "\n" << file;
	}
	// A cell id is a MAC, a channel one of the radio's.
	for (const auto &bad : keys{{"wlan0_cellid", "x\ny"}, {"wlan0_channel", "5180"}}) {
		// The bad pair stands last on purpose: keys are stored in order, so the 5180 replaces the
		// valid 2412 before it, while the bad cell id is tested beside a valid channel.
		seed_keys({{"wlan0_ssid", "cell"},
		           {"wlan0_akm", "disabled"},
		           {"wlan0_channel", "2412"},
		           bad});
		EXPECT_FALSE(write_supplicant_config("wlan0", 1)) << bad.first;
	}

	// Debian's wpa_supplicant takes a mesh point's file once the lines it lacks are left out.
	unlink("/tmp/bin/wpa_supplicant");
	// The script has just been removed, so from here on both the writer's probe and the checks
	// meet Debian's daemon. Mode 5, read back below, is wpa_supplicant's number for a mesh point.
	seed_keys({{"wlan0_mode", "mesh"},
	           {"wlan0_ssid", "cell"},
	           {"wlan0_channel", "2412"},
	           {"wlan0_akm", "psk3"},
	           {"wlan0_sae_key", "mesh secret"},
	           {"lan_ifname", "br0"}});
	ASSERT_TRUE(write_supplicant_config("wlan0", 0));
	EXPECT_EQ(refusal("/tmp/wlan0_wpa_supplicant.conf"), "") << conf("wlan0");
	EXPECT_EQ(read_back("wlan0", "mode"), "5") << conf("wlan0");
}

TEST(WirelessStations, MeshParametersInTheirOrder)
{
	lab_radios();
	// Two valid values and one that a shell would split at the semicolon. The other parameters
	// have no key in the store, so the values expected for them below are the code's defaults.
	seed_keys({{"wlan0_mesh_ttl", "7"},
	           {"wlan0_mesh_power_mode", "deep"},
	           {"wlan0_mesh_retry_timeout", "x;y"}});
	set_mesh_params("wlan0");
	std::string trace = traced();
	std::vector<std::string> lines;
	// The prefix is exactly 28 characters long, so substr(28) leaves the parameter's name and
	// value. Lines of other commands in the trace are skipped.
	for (const auto &line : words(trace, "\n"))
		if (line.starts_with("iw dev wlan0 set mesh_param "))
			lines.push_back(line.substr(28));
	ASSERT_EQ(lines.size(), 27u) << trace; // 28 parameters, one refused
	EXPECT_EQ(lines.front(), "mesh_fwding 1");
	EXPECT_EQ(lines[1], "mesh_confirm_timeout 100") << "the refused one is left out";
	EXPECT_NE(std::find(lines.begin(), lines.end(), "mesh_ttl 7"), lines.end());
	EXPECT_NE(std::find(lines.begin(), lines.end(), "mesh_rssi_threshold -80"), lines.end());
	EXPECT_NE(std::find(lines.begin(), lines.end(), "mesh_sync_offset_max_neighor 10"),
	          lines.end());
	// Positions are counted without the refused parameter. It would have stood ahead of this one,
	// so a parameter added or dropped before this point shifts the index.
	EXPECT_EQ(lines[21], "mesh_power_mode deep");
	EXPECT_EQ(lines.back(), "mesh_connected_to_as 0");
	EXPECT_TRUE(logged("the value of wlan0_mesh_retry_timeout is not valid"));
}

// The radio bring-up of client radios: the interface for the mode, the file, the daemon.
TEST(WirelessStations, RadiosInClientModesGetTheirInterfaceAndDaemon)
{
	lab_radios();
	sh("ip link add wlan0 type veth peer name wlan0p; ip link add br0 type bridge");
	// Each mode is checked in both directions: the iw line that must appear, and whether a
	// supplicant is started at all. Of these modes only tdma runs without one.
	struct {
		const char *mode;
		const char *iw_line;
		bool daemon;
	} cases[] = {
	    {"sta", "iw phy0 interface add wlan0 type managed", true},
	    {"wdssta_mtik", "iw phy0 interface add wlan0 type managed 4addr on mtikwds on", true},
	    {"wet", "iw phy0 interface add wlan0 type managed", true},
	    {"mesh", "iw phy0 interface add wlan0 type mp mesh_id cell", true},
	    {"infra", "iw dev wlan0 ibss join cell 2412 HT20", true},
	    {"tdma", "iw phy0 interface add wlan0 type ibss", false},
	};
	for (const auto &c : cases) {
		seed_keys(with(station, {{"wlan0_mode", c.mode},
		                         {"wlan0_ssid", "cell"},
		                         {"wlan0_akm", "disabled"},
		                         {"wlan0_channel", "2412"},
		                         {"wlan0_bridged", "1"}}));
		// Empties the trace before the old setup is taken down, so each case is judged by its own
		// commands. Otherwise the daemon started for "infra" would still be seen in the "tdma"
		// case.
		sh(": > /lab/trace");
		deconfigure_wifi();
		hostapd_files files;
		configure_single(0, files);
		std::string trace = traced();
		// The newline belongs to the match: without it "type managed" would also be found in the
		// longer "type managed 4addr on mtikwds on" line.
		EXPECT_NE(trace.find(c.iw_line + std::string("\n")), std::string::npos)
		    << c.mode << "\n"
		    << trace;
		bool started = trace.find("wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid") !=
		               std::string::npos;
		EXPECT_EQ(started, c.daemon) << c.mode << "\n" << trace;
		std::string mode = c.mode;
		// wlan0_bridged is 1 in every case, yet sta and infra are expected to start their daemon
		// without -b, so the mode decides and not the key alone.
		bool bridged =
		    trace.find("wlan0_wpa_supplicant.pid -b br0 -B") != std::string::npos;
		EXPECT_EQ(bridged, mode == "wet" || mode == "mesh" || mode == "wdssta_mtik")
		    << trace;
		// Only the mesh sets its frequency by a command of its own; the ad-hoc cell names it in
		// its join line.
		bool freq = trace.find("iw dev wlan0 set freq 2412 HT20\n") != std::string::npos;
		EXPECT_EQ(freq, mode == "mesh") << trace;
	}
	// The station runs (driver none in the lab) and the supervision finds it by its pid file.
	seed_keys(station);
	run({build_path("service"), "configurewifi", "start"});
	auto pid = read_file("/var/run/wlan0_wpa_supplicant.pid");
	ASSERT_TRUE(pid) << traced();
	// The pid is cut at the newline of its file. In /proc the arguments are separated by NUL bytes
	// and begin with the program, so this shows that the number belongs to a live wpa_supplicant
	// and is not just a leftover.
	auto cmdline = read_file(("/proc/" + pid->substr(0, pid->find('\n')) + "/cmdline").c_str());
	EXPECT_TRUE(cmdline && cmdline->starts_with("wpa_supplicant")) << cmdline.value_or("");
	EXPECT_EQ(run({"wpa_cli", "-p", "/var/run/wpa_supplicant", "-i", "wlan0", "get_network",
	               "0", "ssid"})
	              .out,
	          "\"upstream\"");
}

// Station and access point on one radio: both files, each taken by its daemon, and the station's
// supplicant runs beside the access point.
TEST(WirelessStations, RepeaterWritesBothFilesAndRunsTheSupplicant)
{
	lab_radios();
	sh("ip link add wlan0 type veth peer name wlan0p; ip link add br0 type bridge");
	seed_keys(with(station, {{"wlan0_vifs", "wlan0.1 wlan0.2"},
	                         {"wlan0.1_mode", "mesh"},
	                         {"wlan0.1_ssid", "meshcell"},
	                         {"wlan0.1_akm", "disabled"},
	                         {"wlan0.2_mode", "ap"},
	                         {"wlan0.2_ssid", "repeated"},
	                         {"wlan0.2_akm", "psk2"},
	                         {"wlan0.2_wpa_psk", "another passphrase"},
	                         {"wlan0.2_crypto", "aes"}}));
	nvram_set("wlan0_channel", "2412");
	run({build_path("service"), "configurewifi", "start"});
	std::string hostap = read_file("/tmp/wlan0_hostap.conf").value_or("");
	EXPECT_TRUE(has(hostap, "interface=wlan0.2")) << hostap;
	// hostapd would stay in the foreground, so timeout ends it after five seconds. The exit status
	// therefore says nothing about the file, and the printed message is judged instead.
	std::string errors = run({"timeout", "5", "hostapd", "/tmp/wlan0_hostap.conf"}).out;
	EXPECT_EQ(errors.find("errors found in configuration file"), std::string::npos) << errors;
	EXPECT_EQ(refusal("/tmp/wlan0_wpa_supplicant.conf"), "") << conf("wlan0");
	EXPECT_EQ(refusal("/tmp/wlan0.1_wpa_supplicant.conf"), "") << conf("wlan0.1");
	std::string trace = traced();
	EXPECT_NE(trace.find("iw phy0 interface add wlan0.2 type managed\n"), std::string::npos)
	    << trace;
	EXPECT_NE(trace.find("iw phy0 interface add wlan0.1 type mp mesh_id meshcell\n"),
	          std::string::npos);
	EXPECT_NE(trace.find("wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -B -Dnl80211 "
	                     "-iwlan0 -c /tmp/wlan0_wpa_supplicant.conf"),
	          std::string::npos)
	    << "Debian's has no -H: started without it\n"
	    << trace;
	EXPECT_TRUE(logged("the installed wpa_supplicant does not know -H"));
	EXPECT_EQ(run({"wpa_cli", "-p", "/var/run/wpa_supplicant", "-i", "wlan0", "get_network",
	               "0", "ssid"})
	              .out,
	          "\"upstream\"");

	// The router's own daemon attaches to the access point's control socket (position 2).
	router_supplicant();
	// The run is repeated with the script in place, which lists -H. The socket named is that of
	// wlan0.2, the access point; wlan0.1 comes first in wlan0_vifs but is a mesh point and is
	// passed over.
	run({build_path("service"), "configurewifi", "start"});
	EXPECT_NE(
	    read_file("/tmp/wpa_supplicant.calls")
	        .value_or("")
	        .find("-iwlan0 -H /var/run/hostapd/wlan0.2 -c /tmp/wlan0_wpa_supplicant.conf"),
	    std::string::npos)
	    << read_file("/tmp/wpa_supplicant.calls").value_or("");

	// With every virtual interface disabled it is a plain station, started with its radio.
	nvram_set("wlan0.1_mode", "disabled");
	// The two interfaces are switched off by different keys, one by its mode and one by its
	// net_mode, so both ways have to count as disabled.
	nvram_set("wlan0.2_net_mode", "disabled");
	// The log is dropped because the earlier run wrote a -H into it. The search below is
	// case-sensitive, so a -h call that asks for the usage does not disturb it.
	unlink("/tmp/wpa_supplicant.calls");
	run({build_path("service"), "configurewifi", "start"});
	std::string calls = read_file("/tmp/wpa_supplicant.calls").value_or("");
	EXPECT_EQ(calls.find("-H"), std::string::npos) << calls;
	EXPECT_NE(calls.find("-iwlan0 -c /tmp/wlan0_wpa_supplicant.conf"), std::string::npos)
	    << calls;
}

// A station that carries the WAN: the LAN leaves every port to the bridge and the WAN runs on the
// radio; a client bridge serves no DHCP and relays.
TEST(WirelessStations, StationCarriesTheWanAndClientBridgeRelays)
{
	lab_radios();
	sh("ip link add wlan0 type veth peer name wlan0p");
	seed_keys(with(station, {{"wan_proto", "dhcp"},
	                         {"lan_ipaddr", "192.168.1.1"},
	                         {"lan_netmask", "255.255.255.0"},
	                         {"wlan0_bridged", "0"},
	                         {"wlan0_ipaddr", "0.0.0.0"},
	                         {"wlan0_netmask", "0.0.0.0"}}));
	run({build_path("service"), "lan", "start"});
	EXPECT_EQ(stored("wan_ifname"), "");
	EXPECT_EQ(stored("sta_ifname"), "wlan0");
	EXPECT_FALSE(stored("wan_hwaddr").empty());
	EXPECT_TRUE(f_exists("/sys/class/net/br0/brif/vlan2")) << "the WAN port joins the LAN";
	EXPECT_EQ(run({build_path("service"), "get_wanface", "main"}).out, "wlan0");
	run({build_path("service"), "wan_boot", "start"});
	// Selects processes by the command name udhcpc and prints their arguments without a header,
	// which shows the DHCP client running on the radio.
	EXPECT_NE(run({"sh", "-c", "ps -o args= -C udhcpc"}).out.find("-i wlan0"),
	          std::string::npos)
	    << run({"ps", "ax"}).out;

	// Seeding clears the store, so no WAN key of the first half survives. lan_proto asks for a
	// DHCP server on purpose: the client bridge has to leave the range out all the same.
	seed_keys(with(station, {{"wlan0_mode", "wet"},
	                         {"lan_ipaddr", "192.168.1.1"},
	                         {"lan_netmask", "255.255.255.0"},
	                         {"lan_proto", "dhcp"},
	                         {"dhcpfwd_enable", "0"}}));
	run({build_path("service"), "dnsmasq", "start"});
	std::string dnsmasq = read_file("/tmp/dnsmasq.conf").value_or("");
	EXPECT_EQ(dnsmasq.find("dhcp-range"), std::string::npos) << dnsmasq;
	run({build_path("service"), "stabridge", "start"});
	// relayd is left running: its call reaches the trace a moment later.
	for (int i = 0; i < 50 && traced().find("relayd") == std::string::npos; i++) usleep(20000);
	EXPECT_NE(traced().find("relayd -I br0 -I wlan0 -L 192.168.1.1 -D -B\n"), std::string::npos)
	    << traced();
	// Debugging: the same relay with -dd, its output handed to the system log.
	nvram_set("wlan0_relayd_debug", "1");
	run({build_path("service"), "stabridge", "start"});
	// Waits for "-dd" and not for "relayd", because the first call is already in the trace and
	// would end the wait at once. Fifty rounds of 20 ms make one second at most.
	for (int i = 0; i < 50 && traced().find("-dd") == std::string::npos; i++) usleep(20000);
	EXPECT_NE(traced().find("relayd -I br0 -I wlan0 -L 192.168.1.1 -D -B -dd\n"),
	          std::string::npos)
	    << traced();
}

} // namespace
