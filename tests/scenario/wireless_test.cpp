// Access points: the hostapd files, checked by Debian's hostapd itself, and the radio bring-up.
#include "scenario.h"

#include "platform/store.h"
#include "platform/sys.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"

#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// A 2.4 GHz radio with 256-QAM and a 5 GHz AC radio, as the lab gives the router.
constexpr const char *two_radios =
    "[wlan0]\n"
    "chipset=mt7615\n"
    "bands=2g\n"
    "caps=qam256 uapsd static_smps\n"
    "ht_capa=0x19ef\n"
    "vht_capa=0x339071b2\n"
    "antennas=3 3\n"
    "mac=00:11:22:33:44:55\n"
    "channels=2412 2417 2422 2427 2432 2437 2442 2447 2452 2457 2462\n"
    "[wlan1]\n"
    "phy=3\n"
    "chipset=mt7615\n"
    "bands=5g\n"
    "caps=ac uapsd\n"
    "ht_capa=0x19ef\n"
    "vht_capa=0x339071b2\n"
    "antennas=3 3\n"
    "mac=00:11:22:33:44:66\n"
    "channels=5180 5200 5220 5240 5260 5280 5300 5320\n";

// The radios are described in a file named by an environment variable, because the tests need them
// in two places: in this process, where write_hostapd_config is called directly, and in the
// services started later as processes of their own. The description replaces that of an earlier
// call.
void give_radios(const char *description)
{
	// A fatal assertion returns from the function it stands in, which is why this helper has to be
	// void. The caller goes on after it.
	ASSERT_EQ(write_file("/tmp/radios", description), 0);
	setenv("WIFI_RADIOS_FILE", "/tmp/radios", 1);
	// This comes last: whatever channels this process has already worked out for an earlier
	// description have to be dropped once the new file and its variable are in place, or direct
	// calls would go on with the old radios.
	invalidate_channelcache();
}

// The store is emptied first, so a case sees no key of the case before it, nor anything a test set
// earlier: extra keys have to be set after this call. The pairs are then set in list order, so for
// a key listed twice the later value wins; the steering test relies on that to switch wlan1 off
// again.
void seed(const std::vector<std::pair<std::string, std::string>> &keys)
{
	nvram_clear();
	for (const auto &[key, value] : keys) nvram_set(key, value);
}

// Lines that keep a driver=none hostapd waiting for a regulatory update: checked by text, left
// out of the read-back.
bool set_aside(const std::string &line)
{
	// The equals sign is part of each prefix, so an option whose name merely begins the same way
	// is kept for the read-back.
	for (const char *prefix : {"country_code=", "ieee80211d=", "ieee80211h="})
		if (line.starts_with(prefix)) return true;
	return false;
}

// Rebuilds the file line by line for a hostapd without a radio: the regulatory lines go, the
// driver is swapped and the rest passes unchanged, so what is read back still comes from the
// router's own lines.
std::string for_hostapd(const std::string &file)
{
	std::string out;
	for (const auto &line : words(file, "\n")) {
		if (set_aside(line)) continue;
		// Debian's hostapd knows neither driver of the router's radios.
		out += line == "driver=nl80211" || line == "driver=madwifi" ? "driver=none" : line;
		out += "\n";
	}
	return out;
}

// hostapd parses the whole file, as it is, before it touches a driver: "" when it found no error.
std::string parse_errors(const std::string &path)
{
	// A hostapd that accepts the file may keep running, so timeout ends it after five seconds. The
	// exit status tells nothing here, since a killed daemon and one that stops at its driver both
	// fail; the message in the output decides. On an error the whole output is returned, so that
	// the failed comparison shows it.
	std::string out = run({"timeout", "5", "hostapd", path}).out;
	return out.find("errors found in configuration file") == std::string::npos ? "" : out;
}

// What hostapd_cli answered to get_config and to status. Both stay empty when hostapd does not
// start, so a check for a line that must be there fails, while a check for a line that must be
// absent would pass: pair the second kind with one of the first.
struct readback {
	std::string config, status;
};

// One BSS of a file handed to hostapd (driver none) as its only interface; what it parsed.
readback parsed(const std::string &path, const std::string &bss)
{
	// The file is split in two: `radio` takes the lines before the first interface= or bss= line,
	// which every access point shares, and `section` takes the lines of the wanted access point.
	// Together they form a file with a single interface. An unreadable file counts as empty and
	// leads to an empty answer.
	std::string file = read_file(path.c_str()).value_or(""), radio, section;
	bool in_radio = true, mine = false;
	for (const auto &line : words(file, "\n")) {
		bool start = line.starts_with("interface=") || line.starts_with("bss=");
		// A start line ends the radio part for good and decides whether the following lines are
		// wanted. The name is compared whole, so asking for wlan0 does not pick up the section of
		// wlan0.2.
		if (start) in_radio = false, mine = line.substr(line.find('=') + 1) == bss;
		// For wlan0.2 the line "bss=wlan0.2" is written as "interface=wlan0.2", since a bss line
		// needs an interface before it and here the virtual access point stands alone. Lines of
		// other sections fall through both branches and are dropped.
		if (in_radio)
			radio += line + "\n";
		else if (mine)
			section += (start ? "interface=" + bss : line) + "\n";
	}
	// A file without a control socket (a legacy radio's) gets one, to be read back through.
	if (file.find("ctrl_interface=") == std::string::npos)
		radio = "ctrl_interface=/var/run/hostapd\n" + radio;
	// The driver and regulatory lines are changed in this copy only; the file under test stays as
	// the router wrote it for the text checks.
	write_file("/tmp/check.conf", for_hostapd(radio + section));
	// hostapd wants a network interface of that name to exist. One that is there already is used
	// as it is; otherwise a veth pair stands in, its far end named with a "p" added.
	sh("ip link show " + bss + " >/dev/null 2>&1 || ip link add " + bss +
	   " type veth peer name " + bss + "p");
	readback r;
	// With -B the call comes back with hostapd in the background, so the control socket can be
	// asked straight away. A failed start returns the empty answer and leaves no daemon to stop.
	if (run({"hostapd", "-B", "-P", "/tmp/check.pid", "/tmp/check.conf"}).status != 0) return r;
	r.config = run({"hostapd_cli", "-p", "/var/run/hostapd", "-i", bss, "get_config"}).out;
	r.status = run({"hostapd_cli", "-p", "/var/run/hostapd", "-i", bss, "status"}).out;
	// The wait matters because the next call uses the same pid file, and often the same interface
	// and socket. The loop ends when kill -0 fails, which it also does when hostapd has removed
	// its pid file and kill is left without a number.
	sh("kill $(cat /tmp/check.pid); while kill -0 $(cat /tmp/check.pid) 2>/dev/null; do sleep "
	   "0.05; done");
	return r;
}

// Matches a whole line: the newline put before the text lets its first line match, and the one
// after the wanted line keeps "channel=1" from matching "channel=11". The last line of the text
// has to end in a newline to be found.
bool has_line(const std::string &text, const std::string &line)
{
	return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Each case seeds the store, has the file written by a direct call in this process, and then looks
// at it in three ways: hostapd's parser must find no error, a running hostapd must report the
// expected settings, and the text must hold the lines that hostapd does not report back.
TEST(WirelessHostapd, SecurityModesAreParsedAndReadBack)
{
	give_radios(two_radios);
	struct {
		// The value of wlan0_akm. Several words combine: "psk psk2" must give wpa=3, which is bit
		// 1 for WPA plus bit 2 for WPA2, and "psk2 psk3" must offer WPA-PSK and SAE together with
		// management frame protection optional (1) instead of required (2).
		const char *akm;
		// The values also cover how keys are told apart. A pre-shared key of 64 hex digits goes
		// out as wpa_psk, a shorter one as wpa_passphrase. WEP keys count from 1 in the store and
		// from 0 in hostapd, so wlan0_key3 becomes wep_key2 and a chosen key 3 becomes default 2;
		// a choice of -1 becomes 0. Ten hex digits are written bare, five characters in quotes.
		std::vector<std::pair<std::string, std::string>> keys;
		std::vector<std::string> config; // lines hostapd reads back
		std::vector<std::string> file;   // lines of the file, by text
	} cases[] = {
	    {"psk2",
	     {{"wlan0_wpa_psk", "correct horse battery"}, {"wlan0_crypto", "aes"}},
	     {"wpa=2", "key_mgmt=WPA-PSK", "rsn_pairwise_cipher=CCMP"},
	     {"ieee80211w=0", "wpa_passphrase=correct horse battery", "okc=0",
	      "disable_pmksa_caching=1"}},
	    {"psk2", // no cipher named: CCMP, never hostapd's TKIP
	     {{"wlan0_wpa_psk", "correct horse battery"}},
	     {"wpa=2", "rsn_pairwise_cipher=CCMP"},
	     {"wpa_pairwise=CCMP"}},
	    {"psk3",
	     {{"wlan0_sae_key", "a sae password"}, {"wlan0_crypto", "aes"}},
	     {"wpa=2", "key_mgmt=SAE"},
	     {"ieee80211w=2", "sae_require_mfp=1", "sae_password=a sae password",
	      "sae_groups=19 20 21"}},
	    {"psk2 psk3",
	     {{"wlan0_wpa_psk", "transition mode"}, {"wlan0_crypto", "aes"}},
	     {"wpa=2", "key_mgmt=WPA-PSK SAE"},
	     {"ieee80211w=1", "sae_require_mfp=1", "wpa_passphrase=transition mode"}},
	    {"psk psk2",
	     {{"wlan0_wpa_psk", std::string(64, 'a')}, {"wlan0_crypto", "tkip+aes"}},
	     {"wpa=3", "key_mgmt=WPA-PSK", "wpa_pairwise_cipher=CCMP TKIP"},
	     {"wpa_psk=" + std::string(64, 'a')}},
	    {"owe",
	     {{"wlan0_ft", "1"}, {"wlan0_crypto", "aes"}},
	     {"key_mgmt=OWE"},
	     {"owe_groups=19 20 21"}},
	    {"wpa2",
	     {{"wlan0_radius_ipaddr", "192.168.1.10"},
	      {"wlan0_radius_port", "1812"},
	      {"wlan0_radius_key", "radius secret"},
	      {"wlan0_radius2_ipaddr", "192.168.1.11"},
	      {"wlan0_crypto", "aes"},
	      {"lan_ipaddr", "192.168.1.1"},
	      {"wan_proto", "disabled"}},
	     {"wpa=2", "key_mgmt=WPA-EAP"},
	     {"ieee8021x=1", "own_ip_addr=192.168.1.1", "auth_server_addr=192.168.1.10",
	      "auth_server_port=1812"}},
	    {"wpa3-192",
	     {{"wlan0_radius_ipaddr", "192.168.1.10"},
	      {"wlan0_radius_port", "1812"},
	      {"wlan0_radius_key", "radius secret"}},
	     {"key_mgmt=WPA-EAP-SUITE-B-192", "rsn_pairwise_cipher=GCMP-256"},
	     {"group_mgmt_cipher=BIP-GMAC-256", "okc=1"}},
	    {"wep",
	     {{"wlan0_key3", "0123456789"}, {"wlan0_key", "3"}},
	     {},
	     {"wep_key2=0123456789", "wep_default_key=2"}},
	    {"wep",
	     {{"wlan0_key1", "abcde"}, {"wlan0_key", "-1"}},
	     {},
	     {"wep_key0=\"abcde\"", "wep_default_key=0"}},
	    {"disabled", {}, {}, {}},
	};
	for (const auto &c : cases) {
		seed(c.keys);
		// The key is set after seed(), which would have cleared it.
		nvram_set("wlan0_akm", c.akm);
		// The arguments 1 and 0 start the radio's file afresh with its main access point; 0 and a
		// number n, used further down, add the section of virtual interface n to the file that is
		// there.
		ASSERT_TRUE(write_hostapd_config("wlan0", 1, 0)) << c.akm;
		std::string file = read_file("/tmp/wlan0_hostap.conf").value_or("");
		struct stat st;
		ASSERT_EQ(stat("/tmp/wlan0_hostap.conf", &st), 0);
		EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds keys";
		EXPECT_EQ(parse_errors("/tmp/wlan0_hostap.conf"), "") << c.akm << "\n" << file;
		readback r = parsed("/tmp/wlan0_hostap.conf", "wlan0");
		// This check runs for every case, also for WEP and for an open network, whose lists of
		// settings to read back are empty: there it is the proof that hostapd runs what was
		// written.
		EXPECT_TRUE(has_line(r.status, "state=ENABLED")) << c.akm << "\n" << file;
		for (const auto &line : c.config) {
			EXPECT_TRUE(has_line(r.config, line)) << c.akm << ": " << line << "\n"
			                                      << r.config;
		}
		for (const auto &line : c.file) {
			EXPECT_TRUE(has_line(file, line)) << c.akm << ": " << line << "\n" << file;
		}
		// An open access point must not carry the option at all, so the text is searched anywhere
		// and not line by line.
		if (std::string(c.akm) == "disabled") {
			EXPECT_EQ(file.find("wpa="), std::string::npos);
		}
	}
	// The loop left the store with the open case, so a protected access point is seeded again
	// before the derived keys are looked at.
	seed({{"wlan0_akm", "psk2"},
	      {"wlan0_wpa_psk", "correct horse battery"},
	      {"wlan0_crypto", "aes"}});
	write_hostapd_config("wlan0", 1, 0);
	// Writing the file also leaves marks in the store: one key per security word and one per
	// cipher. The seed holds neither of them, so both values come from the call above.
	EXPECT_EQ(nvram_safe_get("wlan0_psk2"), "1");
	EXPECT_EQ(nvram_safe_get("wlan0_ccmp"), "1");

	// hostapd reads these parts of an SAE password as fields of their own: refused, and no
	// access point with another password than the owner's.
	for (const char *password : {"a password|id=guest", "a password|mac=02:00:00:00:00:01",
	                             "a password|vlanid=3", "a password|pk=x"}) {
		seed({{"wlan0_akm", "psk3"}, {"wlan0_sae_key", password}});
		// A file left by the case before would hide whether this call wrote one.
		unlink("/tmp/wlan0_hostap.conf");
		// The refusal covers the whole radio: the call reports failure and leaves no file behind,
		// so hostapd cannot be started with an open or half-written access point.
		EXPECT_FALSE(write_hostapd_config("wlan0", 1, 0)) << password;
		EXPECT_FALSE(f_exists("/tmp/wlan0_hostap.conf")) << password;
		EXPECT_TRUE(logged("the value of wlan0_sae_key is not valid")) << password;
	}
}

// The store names a channel by its frequency in MHz, hostapd by its number: 2437 is (2437 - 2407)
// / 5 = 6 and 5180 is (5180 - 5000) / 5 = 36. The cases follow this conversion together with the
// channel width, the network mode and what happens to a frequency that the radio does not have.
TEST(WirelessHostapd, RadioSectionsFor24And5GHz)
{
	give_radios(two_radios);
	struct {
		const char *radio;
		std::vector<std::pair<std::string, std::string>> keys;
		// These values are derived by hostapd or by the router. At 40 MHz with the upper side
		// channel, channel 6 has its centre at 6 + 2 = 8. At 80 MHz the channels 36 to 48 form one
		// block with centre 42, so 36 and 48 share the centre but have their second channel above
		// (1) and below (-1).
		std::vector<std::string> status; // what hostapd made of it
		std::vector<std::string> file;   // lines by text
		// Beginnings of lines, so that an option can be ruled out whatever its value:
		// "ieee80211n=" must be missing for an 802.11b-only radio and for WEP, neither of which
		// may offer 802.11n.
		std::vector<std::string> absent; // line beginnings that must not be there
	} cases[] = {
	    {"wlan0",
	     {{"wlan0_net_mode", "mixed"},
	      {"wlan0_channel", "2437"},
	      {"wlan0_channelbw", "40"},
	      {"wlan0_nctrlsb", "upper"},
	      {"wlan0_turbo_qam", "1"}},
	     {"channel=6", "secondary_channel=1", "ieee80211n=1"},
	     {"hw_mode=g", "ieee80211n=1", "vendor_vht=1", "vht_oper_centr_freq_seg0_idx=8"},
	     {"require_ht=", "vht_oper_chwidth=1"}},
	    {"wlan0",
	     {{"wlan0_net_mode", "mixed"}, {"wlan0_channel", "2412"}, {"wlan0_channelbw", "40"}},
	     {"channel=1", "secondary_channel=1"},
	     {"channel=1"},
	     {}},
	    {"wlan1",
	     {{"wlan1_net_mode", "mixed"}, {"wlan1_channel", "5180"}, {"wlan1_channelbw", "80"}},
	     {"channel=36", "ieee80211ac=1", "secondary_channel=1", "vht_oper_chwidth=1",
	      "vht_oper_centr_freq_seg0_idx=42"},
	     {"hw_mode=a", "vht_oper_centr_freq_seg0_idx=42", "ieee80211d=1", "ieee80211h=1"},
	     {"ieee80211ac=0"}},
	    {"wlan1",
	     {{"wlan1_net_mode", "mixed"}, {"wlan1_channel", "5240"}, {"wlan1_channelbw", "80"}},
	     {"channel=48", "secondary_channel=-1", "vht_oper_centr_freq_seg0_idx=42"},
	     {"vht_oper_centr_freq_seg0_idx=42"},
	     {}},
	    {"wlan1", // automatic: the lowest channel with a whole 80 MHz block
	     {{"wlan1_net_mode", "ac-only"}, {"wlan1_channel", "0"}, {"wlan1_channelbw", "80"}},
	     {"channel=36", "ieee80211ac=1"},
	     {"channel=36", "require_vht=1", "vht_oper_centr_freq_seg0_idx=42"},
	     {}},
	    {"wlan1", // a channel number, not a frequency: refused, chosen automatically
	     {{"wlan1_net_mode", "mixed"}, {"wlan1_channel", "36"}, {"wlan1_channelbw", "20"}},
	     {"channel=36"},
	     {"hw_mode=a", "channel=36"},
	     {"hw_mode=g", "channel=-"}},
	    {"wlan1", // a 2.4 GHz frequency on the 5 GHz radio
	     {{"wlan1_net_mode", "mixed"}, {"wlan1_channel", "2437"}, {"wlan1_channelbw", "20"}},
	     {"channel=36"},
	     {"hw_mode=a", "channel=36"},
	     {"hw_mode=g"}},
	    {"wlan0", // a 5 GHz frequency on the 2.4 GHz radio
	     {{"wlan0_net_mode", "mixed"}, {"wlan0_channel", "5180"}},
	     {"channel=1"},
	     {"hw_mode=g", "channel=1"},
	     {"hw_mode=a"}},
	    {"wlan0",
	     {{"wlan0_net_mode", "b-only"}, {"wlan0_channel", "2462"}, {"wlan0_cell_density", "2"}},
	     {"channel=11"},
	     {"hw_mode=b"},
	     {"supported_rates=", "basic_rates=", "ieee80211n="}},
	    {"wlan0",
	     {{"wlan0_net_mode", "mixed"},
	      {"wlan0_channel", "2437"},
	      {"wlan0_channelbw", "40"},
	      {"wlan0_akm", "wep"},
	      {"wlan0_key1", "0123456789"}},
	     {"channel=6"},
	     {"wep_key0=0123456789"},
	     {"ieee80211n="}},
	};
	for (const auto &c : cases) {
		seed(c.keys);
		// A refused channel does not make the call fail: it falls back to the automatic choice and
		// still writes a file, unlike a refused key.
		ASSERT_TRUE(write_hostapd_config(c.radio, 1, 0));
		std::string path = std::string("/tmp/") + c.radio + "_hostap.conf";
		std::string file = read_file(path.c_str()).value_or("");
		EXPECT_EQ(parse_errors(path), "") << file;
		// The radio's name doubles as the name of its main access point, so this reads back the
		// first section together with the radio part.
		readback r = parsed(path, c.radio);
		for (const auto &line : c.status) {
			EXPECT_TRUE(has_line(r.status, line)) << line << "\n" << file << r.status;
		}
		for (const auto &line : c.file) {
			EXPECT_TRUE(has_line(file, line)) << line << "\n" << file;
		}
		for (const auto &start : c.absent) {
			// The newline put in front anchors the search to the start of a line, also for the
			// first one.
			EXPECT_EQ(("\n" + file).find("\n" + start), std::string::npos)
			    << start << "\n"
			    << file;
		}
	}
	// The refusals belong to cases inside the loop: 36 and 2437 on wlan1, 5180 on wlan0. The log
	// is not emptied between cases, so one look after the loop is enough.
	EXPECT_TRUE(logged("the value of wlan1_channel is not a channel frequency (MHz) of wlan1"));
	EXPECT_TRUE(logged("the value of wlan0_channel is not a channel frequency (MHz) of wlan0"));
	// Without a key and without a width, WEP must still leave the capability line in place,
	// beginning with the plain 20 MHz flag.
	seed({{"wlan0_net_mode", "mixed"}, {"wlan0_channel", "2437"}, {"wlan0_akm", "wep"}});
	write_hostapd_config("wlan0", 1, 0);
	EXPECT_NE(read_file("/tmp/wlan0_hostap.conf").value_or("").find("ht_capab=[HT20]"),
	          std::string::npos);
}

// The search goes on one character after each hit, so overlapping hits would count separately:
// "aa" is found twice in "aaa". The parts searched for in this file do not overlap themselves.
size_t count_of(const std::string &text, const std::string &part)
{
	size_t n = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
		n++;
	return n;
}

// The options of our format that a hostapd may lack: left out for Debian's, kept for one that
// knows them all (the router's own), asked once per run.
TEST(WirelessHostapd, FilesFollowTheInstalledHostapd)
{
	give_radios(two_radios);
	// Channel 36 at 80 MHz gives both notations of the centre something to show: index 42, or 5000
	// + 42 * 5 = 5210 MHz. The other keys switch on the options that a stock hostapd does not
	// have.
	const std::vector<std::pair<std::string, std::string>> keys = {
	    {"wlan1_net_mode", "mixed"}, {"wlan1_channel", "5180"},
	    {"wlan1_channelbw", "80"},   {"wlan1_mode", "apup"},
	    {"wlan1_akm", "psk2"},       {"wlan1_wpa_psk", "a passphrase"},
	    {"wlan1_crypto", "aes"},     {"wlan1_ssid_protection", "1"}};
	// One list serves both halves of the test: none of these lines may be in the file for Debian's
	// hostapd, and each of them must be in the file for the one that knows them all.
	const char *every_line[] = {"noscan=1",         "dynamic_ht40=0",
	                            "no_country_ie=1",  "vht_oper_centr_freq_seg0_idx_freq=5210",
	                            "frequency=5180",   "signal_connect=-128",
	                            "signal_stay=-128", "signal_poll_time=10",
	                            "signal_strikes=3", "apup=1",
	                            "ssid_protection=1"};

	// Debian's hostapd: what it lacks is left out, the centre frequency as a channel index.
	seed(keys);
	ASSERT_TRUE(write_hostapd_config("wlan1", 1, 0));
	// The second write is there for the count below: the answer about the installed hostapd is
	// kept, so the message must not be logged again.
	ASSERT_TRUE(write_hostapd_config("wlan1", 1, 0));
	std::string file = read_file("/tmp/wlan1_hostap.conf").value_or("");
	EXPECT_EQ(parse_errors("/tmp/wlan1_hostap.conf"), "") << file;
	EXPECT_TRUE(has_line(file, "vht_oper_centr_freq_seg0_idx=42")) << file;
	EXPECT_TRUE(has_line(file, "channel=36")) << file;
	for (const char *line : every_line) {
		EXPECT_FALSE(has_line(file, line)) << line << "\n" << file;
	}
	readback r = parsed("/tmp/wlan1_hostap.conf", "wlan1");
	EXPECT_TRUE(has_line(r.status, "state=ENABLED")) << file << r.status;
	EXPECT_TRUE(has_line(r.status, "vht_oper_centr_freq_seg0_idx=42")) << r.status;
	ASSERT_TRUE(logged("the installed hostapd does not know noscan: left out"));
	ASSERT_TRUE(
	    logged("does not know vht_oper_centr_freq_seg0_idx_freq: written in its stock"));
	// The log is read only after both messages have been seen in it, so the lines to count have
	// arrived by now.
	std::string log = read_file("/tmp/messages").value_or("");
	EXPECT_EQ(count_of(log, "does not know noscan"), 1u) << "logged once";

	// A hostapd that knows every option (the router's own): every line stays; it is asked once
	// in a configuration run.
	ASSERT_EQ(write_file("/tmp/bin/hostapd",
	                     "#!/bin/sh\necho \"$@\" >> /tmp/hostapd.calls\n"
	                     "case $1 in *probe*) echo \"Line 3: unknown configuration item "
	                     "'probe_no_such_option'\"; exit 1 ;; esac\n",
	                     0755),
	          0);
	seed(keys);
	// This process has already asked Debian's hostapd. The full set of lines expected below
	// therefore also shows that the kept answer does not outlast a change of the installed
	// program.
	ASSERT_TRUE(write_hostapd_config("wlan1", 1, 0));
	file = read_file("/tmp/wlan1_hostap.conf").value_or("");
	for (const char *line : every_line) {
		EXPECT_TRUE(has_line(file, line)) << line << "\n" << file;
	}
	unlink("/tmp/hostapd.calls");
	sh("ip link add wlan0 type veth peer name wlan0p; ip link add wlan1 type veth peer name "
	   "wlan1p");
	// The keys so far describe wlan1 alone. With this one the run has two files to write, which
	// gives the single question below its meaning.
	nvram_set("wlan0_net_mode", "mixed");
	run({build_path("service"), "configurewifi", "start"});
	std::string calls = read_file("/tmp/hostapd.calls").value_or("");
	// Two files were written in the run, but the installed hostapd was asked once.
	EXPECT_EQ(count_of(calls, "probe"), 1u) << calls;
	// Both radios are handed to one hostapd process, so one start is expected and not one for each
	// radio.
	EXPECT_EQ(count_of(calls, "-B -P /var/run/global_hostapd.pid"), 1u) << calls;
	// The channel of wlan0 is not set, so its number is left to the automatic choice; only the
	// band is checked, by the leading 2 of a 2.4 GHz frequency.
	EXPECT_NE(read_file("/tmp/wlan0_hostap.conf").value_or("").find("\nfrequency=2"),
	          std::string::npos);
	EXPECT_TRUE(has_line(read_file("/tmp/wlan1_hostap.conf").value_or(""), "frequency=5180"))
	    << read_file("/tmp/wlan1_hostap.conf").value_or("") << calls;
}

// A main WPA2/WPA3 access point and an open guest one on one radio.
const std::vector<std::pair<std::string, std::string>> main_and_guest = {
    {"wlan0_net_mode", "mixed"},
    {"wlan0_channel", "2437"},
    {"wlan0_akm", "psk2 psk3"},
    {"wlan0_wpa_psk", "main passphrase"},
    {"wlan0_crypto", "aes"},
    {"wlan0_ssid", "home"},
    {"wlan0_vifs", "wlan0.1 wlan0.2"},
    {"wlan0.1_mode", "disabled"},
    {"wlan0.2_mode", "ap"},
    {"wlan0.2_ssid", "guest"},
    {"wlan0.2_akm", "disabled"},
};

TEST(WirelessHostapd, VirtualAccessPointsAreFurtherSections)
{
	give_radios(two_radios);
	seed(main_and_guest);
	// The order of the two calls counts: the first starts the file anew with the radio part and
	// the main access point, the second appends to it.
	ASSERT_TRUE(write_hostapd_config("wlan0", 1, 0));
	ASSERT_TRUE(write_hostapd_config("wlan0", 0, 2));
	std::string file = read_file("/tmp/wlan0_hostap.conf").value_or("");
	EXPECT_TRUE(has_line(file, "interface=wlan0"));
	EXPECT_TRUE(has_line(file, "bss=wlan0.2"));
	// The first octet changes from 00 to 06 for virtual interface 2 and to 0A for number 3 further
	// down. Both fit the locally administered bit plus four for each number after the first: 2 + 4
	// * 1 = 6 and 2 + 4 * 2 = 10.
	EXPECT_TRUE(has_line(file, "bssid=06:11:22:33:44:55"))
	    << "derived from the radio's address";
	// The derived address is also put into the store, where a later write finds it as the
	// interface's own.
	EXPECT_EQ(nvram_safe_get("wlan0.2_hwaddr"), "06:11:22:33:44:55");
	EXPECT_EQ(parse_errors("/tmp/wlan0_hostap.conf"), "") << file;
	readback guest = parsed("/tmp/wlan0_hostap.conf", "wlan0.2");
	// This line has to come before the next check: it shows that hostapd answered, without which
	// the absence of wpa=2 would prove nothing.
	EXPECT_TRUE(has_line(guest.config, "ssid=guest")) << guest.config;
	EXPECT_FALSE(has_line(guest.config, "wpa=2")) << "the guest access point is open";
	readback home = parsed("/tmp/wlan0_hostap.conf", "wlan0");
	EXPECT_TRUE(has_line(home.config, "key_mgmt=WPA-PSK SAE")) << home.config;

	// Virtual interface 3 of a radio at 00:11:22:33:44:55 is 0A:...; its own address wins.
	nvram_set("wlan0.3_ssid", "third");
	// Appends a third section to the existing file. The key set just before is the only one this
	// interface has, so the address must come from the radio.
	write_hostapd_config("wlan0", 0, 3);
	EXPECT_EQ(nvram_safe_get("wlan0.3_hwaddr"), "0A:11:22:33:44:55");
	nvram_set("wlan0.3_hwaddr", "02:AA:BB:CC:DD:EE");
	// The file is started again so that the section of interface 3 is written anew with the
	// address set above.
	write_hostapd_config("wlan0", 1, 0);
	write_hostapd_config("wlan0", 0, 3);
	EXPECT_TRUE(
	    has_line(read_file("/tmp/wlan0_hostap.conf").value_or(""), "bssid=02:AA:BB:CC:DD:EE"));
}

// Each case changes one key of a configuration that is otherwise good. A bad value in the main
// access point stops the whole file, a bad value in the guest costs only the guest's section, and
// some values are replaced or written in another form.
TEST(WirelessHostapd, NoStoreValueAddsALine)
{
	give_radios(two_radios);
	// Both are one over the limit: 64 digits for a raw key and 32 bytes for an SSID. They are
	// named variables because the table keeps plain pointers into them, which must stay valid as
	// long as the loop runs.
	const std::string long_psk(65, 'a'), long_ssid(33, 'x');
	struct {
		const char *key, *value;
		bool radio_written; // the radio's file exists
		bool guest_written; // the guest section is in it
		// For the guest SSID that contains a line break the expected line is the name in
		// hexadecimal, byte by byte, with 0a for the break. The name is kept as the owner gave it
		// and still cannot begin a new line.
		const char *line;   // a line of the file, or nullptr
	} cases[] = {
	    {"wlan0_wpa_psk", "main passphrase\nwpa=0", false, false, nullptr},
	    {"wlan0_wpa_psk", "short", false, false, nullptr},
	    {"wlan0_wpa_psk", long_psk.c_str(), false, false, nullptr},
	    {"wlan0_maxassoc", "12\nauth_algs=0", false, false, nullptr},
	    {"wlan0_ssid", long_ssid.c_str(), false, false, nullptr},
	    {"wlan0.2_ssid", "guest\nwpa=0", true, true, "ssid2=67756573740a7770613d30"},
	    {"wlan0.2_dtim", "2\nap_isolate=0", true, false, nullptr},
	    {"wlan0.2_akm", "psk2", true, false, nullptr}, // without a passphrase
	    {"wlan0.2_hwaddr", "not a mac", true, true, "bssid=06:11:22:33:44:55"},
	    {"wlan0.2_config", "max_listen_interval=100", true, true, "max_listen_interval=100"},
	};
	for (const auto &c : cases) {
		seed(main_and_guest);
		nvram_set(c.key, c.value);
		unlink("/tmp/wlan0_hostap.conf");
		bool written = write_hostapd_config("wlan0", 1, 0);
		// The guest's section is requested even when the radio was refused. The checks below then
		// also show that this call does not create a file of its own, without the radio part.
		write_hostapd_config("wlan0", 0, 2);
		auto file = read_file("/tmp/wlan0_hostap.conf");
		EXPECT_EQ(written, c.radio_written) << c.key;
		EXPECT_EQ(file.has_value(), c.radio_written) << c.key;
		if (!file) continue;
		// With the radio written and the guest refused, the section must be missing as a whole;
		// the parse check at the end makes sure that no part of it was left in the file.
		EXPECT_EQ(has_line(*file, "bss=wlan0.2"), c.guest_written) << c.key << "\n"
		                                                           << *file;
		if (c.line) {
			EXPECT_TRUE(has_line(*file, c.line)) << c.key << "\n" << *file;
		}
		EXPECT_EQ(parse_errors("/tmp/wlan0_hostap.conf"), "") << c.key << "\n" << *file;
	}
}

// hostapd as configure_wifi starts it: the words it was given, recorded.
void record_hostapd()
{
	ASSERT_EQ(
	    write_file("/tmp/bin/hostapd", "#!/bin/sh\necho \"$@\" > /tmp/hostapd.args\n", 0755),
	    0);
}

// Runs the whole bring-up as a service with a recording hostapd and looks at what it was given,
// which files were left and which keys were stored. One radio has access points; the other has a
// security mode that gets no hostapd file here.
TEST(WirelessRadios, ConfigureWifiHandsHostapdOnlyTheFilesItWrote)
{
	give_radios(two_radios);
	record_hostapd();
	sh("ip link add wlan0 type veth peer name wlan0p; ip link add wlan1 type veth peer name "
	   "wlan1p; ip link add br0 type bridge");
	seed(main_and_guest);
	nvram_set("lan_ifname", "br0");
	nvram_set("wlan0_bridged", "1");
	// The radio describes its antennas as 3, so 7 asks for more than there is and must be stored
	// as 3, while the receive value 1 is within range and stays.
	nvram_set("wlan0_txantenna", "7");
	nvram_set("wlan0_rxantenna", "1");
	nvram_set("wlan1_akm", "8021X");
	nvram_set("wlan1_net_mode", "mixed");
	// Stale files of an earlier run, under the radio's name and under its phy's number.
	write_file("/tmp/wlan1_hostap.conf", "interface=wlan1\n");
	// The service writes the files and only then starts hostapd, with the file names as words. The
	// recorder overwrites its record at each call, so what is read below is the last start.
	run({build_path("service"), "configurewifi", "start"});
	EXPECT_EQ(read_file("/tmp/hostapd.args").value_or(""),
	          "-B -P /var/run/global_hostapd.pid /tmp/wlan0_hostap.conf\n");
	EXPECT_FALSE(f_exists("/tmp/wlan1_hostap.conf")) << "the teardown removes it";
	std::string file = read_file("/tmp/wlan0_hostap.conf").value_or("");
	EXPECT_TRUE(has_line(file, "bss=wlan0.2")) << file;
	EXPECT_FALSE(has_line(file, "bss=wlan0.1")) << "a disabled virtual interface";
	EXPECT_EQ(parse_errors("/tmp/wlan0_hostap.conf"), "") << file;
	// The marker says that a radio was handled, not that it has an access point: wlan1 gets one
	// too, although no hostapd file is written for it.
	for (const char *marker : {"/tmp/wlan0_configured", "/tmp/wlan1_configured"})
		EXPECT_TRUE(f_exists(marker)) << marker;
	EXPECT_EQ(stored("wlan0_hwaddr"), "00:11:22:33:44:55");
	EXPECT_EQ(stored("wlan0_txantenna"), "3") << "clamped to what the radio offers";
	EXPECT_EQ(stored("wlan0_rxantenna"), "1");
	EXPECT_EQ(stored("wlan0_psk3"), "1");
	// The seed does not hold this key: the bring-up stores a value for what is missing.
	EXPECT_EQ(stored("wlan0_br1_enable"), "0");
	EXPECT_TRUE(f_exists("/sys/class/net/br0/brif/wlan0")) << "the radio is a LAN bridge port";
	EXPECT_TRUE(has_line(file, "bridge=br0")) << file;

	// A station radio: its own station file, and its access point opens a hostapd file.
	nvram_set("wlan0_mode", "sta");
	// The second run works on the store and the files that the first one left, so it also goes
	// through the teardown of a radio that was an access point.
	nvram_set("wlan0_ssid", "upstream");
	run({build_path("service"), "configurewifi", "start"});
	EXPECT_TRUE(f_exists("/tmp/wlan0_wpa_supplicant.conf"));
	file = read_file("/tmp/wlan0_hostap.conf").value_or("");
	// With the radio itself a station there is no main section to write. The guest therefore opens
	// the file with an interface= line, where it had been a bss= line before.
	EXPECT_TRUE(has_line(file, "interface=wlan0.2")) << file;
	EXPECT_TRUE(f_exists("/tmp/wlan0_configured"));
}

// A virtual access point is the one its name says, whatever its place in the list; a name that
// says no number of this radio is left out, never written as someone else's open access point.
TEST(WirelessRadios, VirtualAccessPointsFollowTheirNames)
{
	give_radios(two_radios);
	sh("ip link add wlan0 type veth peer name wlan0p; ip link add wlan1 type veth peer name "
	   "wlan1p");
	// Of the five names in the list one must survive. guest0 is no radio's name, wlan0.02 has a
	// leading zero, wlan1.2 belongs to the other radio, and the second wlan0.2 is a repetition.
	// wlan1 is disabled to keep it out of the picture.
	seed({{"wlan0_net_mode", "mixed"},
	      {"wlan0_channel", "2437"},
	      {"wlan0_akm", "psk2"},
	      {"wlan0_wpa_psk", "main passphrase"},
	      {"wlan0_crypto", "aes"},
	      {"wlan0_ssid", "home"},
	      {"wlan0_vifs", "guest0 wlan0.02 wlan1.2 wlan0.2 wlan0.2"},
	      {"wlan0.2_ssid", "guest"},
	      {"wlan0.2_akm", "psk2"}, // no cipher named
	      {"wlan0.2_wpa_psk", "guest passphrase"},
	      {"wlan1_net_mode", "disabled"}});
	result configured = run({build_path("service"), "configurewifi", "start"});
	// The bring-up calls another service by name to set the LEDs; a name that could not be found
	// would show up here as a message, not as a failed run.
	EXPECT_EQ(configured.err.find("method resetleds not found"), std::string::npos)
	    << configured.err;
	std::string file = read_file("/tmp/wlan0_hostap.conf").value_or("");
	// Exactly one section: the repeated name must not give a second one, and the three foreign
	// names none at all.
	EXPECT_EQ(count_of(file, "\nbss="), 1u) << file;
	EXPECT_TRUE(has_line(file, "bss=wlan0.2")) << file;
	EXPECT_EQ(parse_errors("/tmp/wlan0_hostap.conf"), "") << file;
	readback guest = parsed("/tmp/wlan0_hostap.conf", "wlan0.2");
	// The guest names no cipher, so this also covers the default: CCMP, the same as for a main
	// access point.
	for (const char *line :
	     {"ssid=guest", "wpa=2", "key_mgmt=WPA-PSK", "rsn_pairwise_cipher=CCMP"})
		EXPECT_TRUE(has_line(guest.config, line)) << line << "\n" << guest.config;
	readback home = parsed("/tmp/wlan0_hostap.conf", "wlan0");
	EXPECT_TRUE(has_line(home.status, "ieee80211n=1")) << "the guest keeps HT on\n"
	                                                   << home.status;
	for (const char *name : {"guest0", "wlan0.02", "wlan1.2"})
		EXPECT_TRUE(
		    logged(std::string("virtual interface ") + name + " is not wlan0.<1-15>"))
		    << name;
	// The name is valid but was listed twice; the first entry was used and the second is the one
	// reported.
	EXPECT_TRUE(logged("virtual interface wlan0.2 is not wlan0.<1-15> or is listed twice"));
}

// The lab's two radios with the factory settings: hostapd takes both files as configurewifi wrote
// them, and runs each radio's access point (on the driver that needs no radio).
TEST(WirelessRadios, LabRadiosGetFilesHostapdTakes)
{
	std::string file = __FILE__;
	// The root of the source tree is cut out of this file's own path, so the test uses the very
	// file the lab gives the router. It needs a build that passes a path containing
	// /tests/scenario/. setenv copies the string, so the temporary may go.
	setenv("WIFI_RADIOS_FILE",
	       (file.substr(0, file.rfind("/tests/scenario/")) + "/lab/radios").c_str(), 1);
	invalidate_channelcache();
	sh("ip link add wlan0 type veth peer name wlan0p; ip link add wlan1 type veth peer name "
	   "wlan1p");
	// The factory settings have to be in the store before the bring-up reads it. Nothing is seeded
	// in this test, so a change of the defaults is tested with it.
	run({build_path("service"), "defaults", "start"});
	run({build_path("service"), "configurewifi", "start"});
	for (const char *radio : {"wlan0", "wlan1"}) {
		std::string path = std::string("/tmp/") + radio + "_hostap.conf";
		ASSERT_TRUE(f_exists(path.c_str())) << path;
		EXPECT_EQ(parse_errors(path), "") << read_file(path.c_str()).value_or("");
		// The file names a driver that needs a radio, so it is run through the changed copy. Each
		// radio is tried on its own.
		readback r = parsed(path, radio);
		EXPECT_TRUE(has_line(r.status, "state=ENABLED")) << radio << "\n" << r.status;
	}
}

// hostapd's debug log holds key material: it never goes where another user's link points, nor into
// a file another user can read; root's own log is kept.
TEST(WirelessDaemons, DebugFileIsOursBeforeHostapdOpensIt)
{
	const std::string as_user = "setpriv --reuid=1000 --regid=1000 --clear-groups ";
	ASSERT_EQ(write_file("/etc/victim", "keep\n"), 0);
	// Three starting points are set up: a link of another user's that leads to a file of root's, a
	// file of another user's that everybody can write, and a log of root's own. The first two must
	// be replaced, the third must be continued.
	ASSERT_EQ(sh(as_user + "ln -s /etc/victim /tmp/global_debug"), 0);
	// A umask of 0 gives the file mode 0666, the widest that the shell creates.
	ASSERT_EQ(sh(as_user + "sh -c 'umask 0; : > /tmp/wlan0_debug'"), 0);
	ASSERT_EQ(write_file("/tmp/wlan1_debug", "earlier\n", 0600), 0);
	nvram_set("wpa_debug", "1");
	nvram_set("wlan0_wpa_debug", "1");
	nvram_set("wlan1_wpa_debug", "1");
	// Without an interface name the global daemon's log is used, with one the log of that
	// interface. The cast gives the list a common type, as nullptr alone has a type of its own.
	// The configuration file does not exist on purpose: hostapd opens its log before it gives up,
	// so no daemon stays behind.
	for (const char *ifname : {(const char *)nullptr, "wlan0", "wlan1"})
		start_hostapd({"/tmp/missing_hostap.conf"}, ifname);
	EXPECT_EQ(read_file("/etc/victim"), "keep\n") << "the link was not followed";
	for (const char *path : {"/tmp/global_debug", "/tmp/wlan0_debug", "/tmp/wlan1_debug"}) {
		struct stat st;
		// lstat looks at the name itself. With stat a link that was still there would be taken for
		// the regular file it leads to.
		ASSERT_EQ(lstat(path, &st), 0) << path;
		EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
		EXPECT_EQ(st.st_uid, 0u) << path;
		// The mask keeps the bits of group and others; none of them may be set.
		EXPECT_EQ(st.st_mode & 077, 0u) << path;
	}
	// The log is not empty although hostapd found no configuration, which shows that it really
	// opened the file that was prepared for it.
	EXPECT_NE(read_file("/tmp/global_debug").value_or(""), "")
	    << "hostapd writes its log there";
	// The earlier text must still come first: a log that already belongs to root is added to, not
	// emptied.
	EXPECT_TRUE(read_file("/tmp/wlan1_debug").value_or("").starts_with("earlier\n"));
}

// The LED calls of one service run, in order ("11 on 12 off ..."), from the debug log.
std::string leds_of(const std::string &service)
{
	// The log goes on growing over the whole test, so its present length marks where this run's
	// lines begin.
	size_t before = read_file("/tmp/messages").value_or("").size();
	run({build_path("service"), service, "start"});
	// The log is filled by another process. Once this last line has arrived, the lines that the
	// service logged before it are there too.
	run({"logger", "-t", "test", "leds done"});
	logged("leds done");
	std::string log = read_file("/tmp/messages").value_or("").substr(before), calls;
	// Each place where "led " occurs is tried, and one that is not followed by a number, a colon
	// and a state is skipped. The state takes at most three of the letters o, n and f, which fits
	// the four bytes with the terminating zero: "led 11: on" becomes "11 on".
	for (size_t at = log.find("led "); at != std::string::npos; at = log.find("led ", at + 1)) {
		int led = 0;
		char state[4] = {};
		if (sscanf(log.c_str() + at, "led %d: %3[onf]", &led, state) == 2)
			calls += (calls.empty() ? "" : " ") + std::to_string(led) + " " + state;
	}
	return calls;
}

TEST(WirelessLeds, RadioAndSecurityLedsFollowTheConfiguration)
{
	give_radios(two_radios);
	struct {
		std::vector<std::pair<std::string, std::string>> keys;
		// The first list is the second with the two radio LEDs in front: 11 for wlan0 and 12 for
		// wlan1. Of the security LEDs, 30 and 31, both are switched off before the ones that apply
		// are switched on, so a radio that has lost its protection ends dark.
		const char *resetleds, *ses_led_control;
	} cases[] = {
	    {{{"wlan0_akm", "psk2"}, {"wlan1_net_mode", "disabled"}, {"wlan1_akm", "psk2"}},
	     "11 on 12 off 30 off 31 off 30 on",
	     "30 off 31 off 30 on"},
	    // A protected station lights nothing, a protected access point on it does.
	    {{{"wlan0_mode", "sta"},
	      {"wlan0_akm", "psk2"},
	      {"wlan1_mode", "sta"},
	      {"wlan1_akm", "psk2"},
	      {"wlan1_vifs", "wlan1.1"},
	      {"wlan1.1_akm", "wep"},
	      {"wlan0_off", "1"}},
	     "11 off 12 on 30 off 31 off 31 on",
	     "30 off 31 off 31 on"},
	    {{{"wlan0_akm", "disabled"}, {"wlan1_akm", "owe"}},
	     "11 on 12 on 30 off 31 off 31 on",
	     "30 off 31 off 31 on"},
	};
	for (const auto &c : cases) {
		seed(c.keys);
		// The LED calls are only visible as debug lines, and the mask that lets them through has
		// to be set after seed(), which clears it.
		nvram_set("debug_mask", "8");
		EXPECT_EQ(leds_of("resetleds"), c.resetleds) << c.keys.front().second;
		EXPECT_EQ(leds_of("ses_led_control"), c.ses_led_control) << c.keys.front().second;
	}
}

// Reads the administrative state, which does not depend on a carrier: a veth whose far end is down
// still counts as up. An interface that does not exist counts as down. The kernel writes the flags
// in hexadecimal with 0x in front, which base 16 accepts.
bool is_up(const char *ifname)
{
	auto flags = read_file((std::string("/sys/class/net/") + ifname + "/flags").c_str());
	return flags && (std::stoul(*flags, nullptr, 16) & 1) != 0; // IFF_UP
}

TEST(WirelessRadios, OnAndOffSwitchEachRadiosInterfaces)
{
	give_radios(two_radios);
	seed({{"wlan0_vifs", "wlan0.1"}});
	// A veth pair is made for each name that is missing, as the services only switch interfaces
	// that exist.
	for (const char *name : {"wlan0", "wlan0.1", "wlan1"})
		ASSERT_EQ(sh(std::string("ip link show ") + name +
		             " >/dev/null 2>&1 || ip link add " + name + " type veth peer name " +
		             name + "p"),
		          0);
	// The steps build on each other: each one starts from the state the one before left. That is
	// why radio_on_1 after radio_off must leave wlan0 down, and why the two steps for a third
	// radio must repeat the state before them.
	struct {
		const char *service;
		bool wlan0, wlan0_1, wlan1;
		const char *logged; // nullptr: nothing switched
	} steps[] = {
	    {"radio_on", true, true, true, "radio : wlan1 on"},
	    {"radio_off_0", false, false, true, "radio : wlan0.1 off"},
	    {"radio_on_0", true, true, true, "radio : wlan0.1 on"},
	    {"radio_off", false, false, false, "radio : wlan1 off"},
	    {"radio_on_1", false, false, true, "radio : wlan1 on"},
	    {"radio_on_2", false, false, true, nullptr}, // no third radio
	    {"radio_off_2", false, false, true, nullptr},
	};
	for (const auto &s : steps) {
		// Remembers where the log ends now, so that the check for silence below does not see the
		// lines of earlier steps.
		size_t before = read_file("/tmp/messages").value_or("").size();
		run({build_path("service"), s.service, "start"});
		EXPECT_EQ(is_up("wlan0"), s.wlan0) << s.service;
		EXPECT_EQ(is_up("wlan0.1"), s.wlan0_1) << s.service;
		EXPECT_EQ(is_up("wlan1"), s.wlan1) << s.service;
		if (s.logged) {
			EXPECT_TRUE(logged(s.logged)) << s.service;
		} else {
			// Silence can only be judged once the log is complete: the marker is logged after the
			// service has ended and waited for before the log is read.
			run({"logger", "-t", "test", "switched"});
			logged("switched");
			std::string log = read_file("/tmp/messages").value_or("").substr(before);
			EXPECT_EQ(log.find("radio : "), std::string::npos) << s.service;
		}
		EXPECT_EQ(run({build_path("service"), s.service, "stop"}).status, 0) << s.service;
		EXPECT_EQ(is_up("wlan1"), s.wlan1) << s.service << ": the stop does nothing";
	}
}

// The cases separate the two conditions. A schedule for any radio is enough as long as some radio
// is in use, not necessarily the same one; with all three radios disabled the schedules do not
// count. A radio without a mode in the store is taken to be in use, as the last case shows.
TEST(WirelessRadios, TheTimerRunsOnlyWithAScheduleAndARadioInUse)
{
	struct {
		std::vector<std::pair<std::string, std::string>> keys;
		bool starts;
	} cases[] = {
	    {{}, false}, // no schedule
	    {{{"radio2_timer_enable", "1"},
	      {"wlan0_net_mode", "disabled"},
	      {"wlan1_net_mode", "disabled"},
	      {"wlan2_net_mode", "mixed"}},
	     true},
	    {{{"radio0_timer_enable", "1"},
	      {"radio1_timer_enable", "1"},
	      {"radio2_timer_enable", "1"},
	      {"wlan0_net_mode", "disabled"},
	      {"wlan1_net_mode", "disabled"},
	      {"wlan2_net_mode", "disabled"}},
	     false},
	    {{{"radio0_timer_enable", "0"}, {"radio1_timer_enable", "1"}}, true},
	};
	for (const auto &c : cases) {
		seed(c.keys);
		// Emptied for each case, because the check looks for the name anywhere in the recorded
		// calls.
		write_file("/lab/trace", "");
		run({build_path("service"), "radio_timer", "start"});
		std::string trace = traced();
		EXPECT_EQ(trace.find("radio_timer") != std::string::npos, c.starts) << trace;
		if (c.starts) {
			// The start comes back before the daemon can be found under its name, so up to three
			// seconds are allowed.
			for (int i = 0; i < 300 && pidof("radio_timer") == -1; i++) usleep(10000);
			EXPECT_NE(pidof("radio_timer"), -1);
		}
		// Also run when nothing was started: the stop must cope with that, and the next case has
		// to begin without a daemon.
		run({build_path("service"), "radio_timer", "stop"});
		EXPECT_EQ(pidof("radio_timer"), -1);
	}
}

TEST(WirelessSteering, TheDaemonGetsValidJsonForTheAccessPointsThatTakePart)
{
	give_radios(two_radios);
	// Gives an interface all that it needs to take part: both roaming options, its own switch and
	// a name. What keeps an interface out in this test is then a single cause, set separately.
	auto steering = [](const char *ifname, const std::string &ssid) {
		std::vector<std::pair<std::string, std::string>> keys;
		for (const char *suffix : {"80211k", "80211v", "usteer"})
			keys.emplace_back(std::string(ifname) + "_" + suffix, "1");
		keys.emplace_back(std::string(ifname) + "_ssid", ssid);
		return keys;
	};
	std::vector<std::pair<std::string, std::string>> keys{
	    {"wlan0_vifs", "wlan0.1 wlan0.2 wlan0.3"},
	    {"wlan0.3_mode", "disabled"},
	    {"wlan1_vifs", "wlan1.1"},
	    {"usteer_ipv6", "1"}, // without ipv6_enable: false
	    {"usteer_min_snr", "22"},
	    {"usteer_prefer_5ghz", "3"},
	    {"usteer_debug", "1"}};
	// The names test the text handling: a quote, a backslash, a control character and a two-byte
	// letter must come through escaped, and a lone byte ff is not UTF-8. wlan0.3 is disabled and
	// must not appear at all.
	for (const auto &more :
	     {steering("wlan0", "same"), steering("wlan1", "same"),
	      steering("wlan0.1", "a\"b\\c\x01\xc3\xa9"), steering("wlan0.2", "bad\xff"),
	      steering("wlan0.3", "off"), steering("wlan1.1", "skipped")})
		keys.insert(keys.end(), more.begin(), more.end());
	// Appended after the 1 from the list above, and so the value that stays. wlan1.1 has all its
	// own options set and is still left out with its radio.
	keys.emplace_back("wlan1_80211k", "0"); // wlan1 and its virtual interfaces stay out
	seed(keys);

	write_file("/lab/trace", "");
	run({build_path("service"), "usteer", "start"});
	EXPECT_EQ(traced(), "") << "no hostapd runs: nothing starts";

	// The gate asks for a process of hostapd's name.
	sh("mkdir -p /tmp/gate && ln -sf $(command -v sleep) /tmp/gate/hostapd && "
	   "(/tmp/gate/hostapd 30 >/dev/null 2>&1 &)");
	// The background process needs a moment to appear under the name hostapd; without this wait
	// the service could find the gate closed a second time.
	for (int i = 0; i < 300 && pidof("hostapd") < 1; i++) usleep(10000);
	ASSERT_GT(pidof("hostapd"), 0);
	run({build_path("service"), "usteer", "start"});
	auto lines = words(traced(), "\n");
	// The lines are indexed next, so the number is checked first and fatally; the exact number
	// follows before the sixth is used.
	ASSERT_GE(lines.size(), 5u) << traced();
	// The order is part of the contract: the access points have to be on the bus before the daemon
	// starts, and the daemon itself before it can be given its settings. wlan0.2 is waited for
	// too, although its name is left out of the list.
	EXPECT_EQ(lines[0], "ubus -t 10 wait_for hostapd.wlan0");
	EXPECT_EQ(lines[1], "ubus -t 10 wait_for hostapd.wlan0.1");
	EXPECT_EQ(lines[2], "ubus -t 10 wait_for hostapd.wlan0.2");
	EXPECT_EQ(lines[3], "usteerd -i br0 -s -v 1");
	EXPECT_EQ(lines[4], "ubus -t 10 wait_for usteer");
	ASSERT_EQ(lines.size(), 6u) << traced();
	std::string doc = read_file("/tmp/usteer.json").value_or("");
	EXPECT_EQ(lines[5], "ubus call usteer set_config '" + doc + "'")
	    << "the document is one word";
	EXPECT_TRUE(logged("wlan0.2: the SSID is not UTF-8 text"));

	// A JSON parser of its own reads the file, so the escaping is judged by its result. In this
	// Python text \xe9 is the single letter that the two bytes c3 a9 stand for. The keys print in
	// the order of the document, which makes the expected text depend on it.
	auto parsed =
	    run({"python3", "-c",
	         "import json; d = json.load(open('/tmp/usteer.json')); "
	         "print(' '.join(d)); print(d['ssid_list'] == ['same', 'a\"b\\\\c\\x01\\xe9']); "
	         "print(d['ipv6'], d['min_snr'], d['prefer_5ghz'], d['debug_level'], "
	         "d['interfaces'], d['event_log_types'])"});
	ASSERT_EQ(parsed.status, 0) << doc;
	EXPECT_EQ(
	    parsed.out,
	    "syslog debug_level ipv6 local_mode sta_block_timeout local_sta_timeout "
	    "local_sta_update max_neighbor_reports max_retry_band seen_policy_timeout "
	    "measurement_report_timeout load_balancing_threshold band_steering_threshold "
	    "remote_update_interval remote_node_timeout assoc_steering min_connect_snr min_snr "
	    "min_snr_kick_delay steer_reject_timeout roam_process_timeout roam_scan_snr "
	    "roam_scan_tries roam_scan_timeout roam_scan_interval roam_trigger_snr "
	    "roam_trigger_interval roam_kick_delay signal_diff_threshold initial_connect_delay "
	    "load_kick_enabled load_kick_threshold load_kick_delay load_kick_min_clients "
	    "load_kick_reason_code band_steering_interval band_steering_min_snr "
	    "link_measurement_interval budget_5ghz prefer_5ghz prefer_he interfaces ssid_list "
	    "event_log_types\nTrue\nFalse 22 True 1 ['br0'] ['auth_req_deny', "
	    "'assoc_req_deny', 'load_kick_client', 'signal_kick']\n")
	    << doc;
	EXPECT_NE(doc.find("\"sta_block_timeout\": 30000,\"local_sta_timeout\": 120000,"),
	          std::string::npos)
	    << "items as the daemon's parser takes them: name, colon, blank, value";
	run({build_path("service"), "usteer", "stop"});
	EXPECT_EQ(pidof("usteerd"), -1);
	killall("hostapd", SIGKILL);
}

TEST(WirelessDaemons, OnlyTheOldHostapdIsStoppedAndWaitedFor)
{
	record_hostapd();
	// A link to sleep under this name gives a process that is called hostapd but does nothing. The
	// other case runs sleep under its own name, as if the pid in the file had passed to a
	// different program.
	sh("mkdir -p /tmp/old && ln -sf $(command -v sleep) /tmp/old/hostapd");
	struct {
		const char *program;
		bool stopped;
	} cases[] = {{"/tmp/old/hostapd", true}, {"sleep", false}};
	for (const auto &c : cases) {
		// Started by a shell that exits, so that the process is not this test's child.
		sh(std::string("sh -c '") + c.program +
		   " 30 >/dev/null 2>&1 & echo $! > /var/run/global_hostapd.pid'");
		// A missing file reads as 0, which the assertion below stops. That matters because kill
		// with 0 would signal the test's own process group.
		pid_t pid = static_cast<pid_t>(
		    std::stol(read_file("/var/run/global_hostapd.pid").value_or("0")));
		ASSERT_GT(pid, 0);
		// Until the shell's child has become the program.
		std::string cmdline = vx_snprintf("/proc/%d/cmdline", pid);
		// Between fork and exec the child still shows the shell's command line and would be taken
		// for a stranger. Up to one second is allowed for the change.
		for (int i = 0;
		     i < 100 && !read_file(cmdline.c_str()).value_or("").starts_with(c.program);
		     i++)
			usleep(10000);
		start_hostapd({"/tmp/wlan0_hostap.conf"}, nullptr);
		// Looked at without any delay: start_hostapd must not come back before the old process has
		// gone. As the process is not a child of the test, it does not linger as a zombie that
		// would still answer to its number.
		EXPECT_EQ(kill(pid, 0) != 0, c.stopped) << c.program;
		kill(pid, SIGKILL);
	}
	nvram_set("wpa_debug", "2");
	// Both files go to one process, and a debug level of 2 turns into -dd and a log file. The
	// recorder keeps the words in the order given.
	start_hostapd({"/tmp/wlan0_hostap.conf", "/tmp/wlan1_hostap.conf"}, nullptr);
	EXPECT_EQ(
	    read_file("/tmp/hostapd.args").value_or(""),
	    "-B -P /var/run/global_hostapd.pid -dd -f /tmp/global_debug /tmp/wlan0_hostap.conf "
	    "/tmp/wlan1_hostap.conf\n");
}

// ---- legacy driver radios -------------------------------------------------------------------

// One radio of the older driver family; the lab's wlanconfig makes its interfaces as veths.
constexpr const char *legacy_radio = "[wlan0]\n"
                                     "family=legacy\n"
                                     "bands=2g\n"
                                     "caps=emp\n"
                                     "mac=00:11:22:33:44:55\n"
                                     "channels=2412 2437 2462\n";

// The driver's tuning knobs of wifi0, as the driver offers them under /proc/sys/dev.
const char *const legacy_knobs[] = {"pollingmode", "maxvaps",   "distance",       "dynack_count",
                                    "csma",        "intmit",    "noise_immunity", "ofdm_weak_det",
                                    "powerfix",    "diversity", "rxantenna",      "txantenna"};

// Makes the radio, the bridge and the empty knob files. The bridge must not exist yet, or the
// assertion fails, so a test that calls this in a loop deletes br0 and the knob directory before
// each round.
void give_legacy_radio()
{
	give_radios(legacy_radio);
	ASSERT_EQ(sh("ip link add br0 type bridge && mkdir -p /proc/sys/dev/wifi0"), 0);
	for (const char *knob : legacy_knobs)
		ASSERT_EQ(write_file((std::string("/proc/sys/dev/wifi0/") + knob).c_str(), ""), 0);
}

// The knobs written, by name.
std::map<std::string, std::string> knob_values()
{
	std::map<std::string, std::string> values;
	for (const char *knob : legacy_knobs) {
		std::string value =
		    read_file((std::string("/proc/sys/dev/wifi0/") + knob).c_str()).value_or("");
		// The knob files start out empty, so an empty one was not written to. This lets a test
		// tell a knob that was left alone from one that was set to 0.
		if (!value.empty()) values[knob] = value;
	}
	return values;
}

// The calls of the legacy radio tools so far, in order.
std::vector<std::string> legacy_calls()
{
	std::vector<std::string> calls;
	// The blank after each tool name makes the match end at the whole word. Calls of other
	// programs in the same trace, such as those for bridges, are left out.
	for (const auto &line : words(traced(), "\n"))
		for (const char *tool : {"wlanconfig ", "iwpriv ", "iwconfig ", "vnx-radauth "})
			if (line.starts_with(tool)) calls.push_back(line);
	return calls;
}

// Joins the calls so that two lists are compared as text, which makes a mismatch readable line by
// line.
std::string joined(const std::vector<std::string> &lines)
{
	std::string text;
	for (const auto &line : lines) text += line + "\n";
	return text;
}

// Each of `lines` among the calls, in this order.
bool in_order(const std::vector<std::string> &calls, const std::vector<std::string> &lines)
{
	// Other calls may stand between the wanted ones. The search goes on after each hit, so a line
	// listed twice has to be called twice: the station case uses this for the SSID, which is set
	// two times. An empty list is met by any calls.
	auto at = calls.begin();
	for (const auto &line : lines) {
		at = std::find(at, calls.end(), line);
		if (at == calls.end()) return false;
		++at;
	}
	return true;
}

// The kernel keeps an entry under the bridge's brif directory for each of its ports, so no tool
// has to be run.
bool is_port_of(const char *ifname, const char *bridge)
{
	return f_exists((std::string("/sys/class/net/") + bridge + "/brif/" + ifname).c_str());
}

// Whether the log holds text by now: a line logged after everything before it marks the end.
bool in_log(const std::string &text)
{
	// The counter makes each marker different. With a fixed text the marker of an earlier call
	// would be found at once and the log read too soon.
	static int mark;
	std::string line = "end of the lines so far " + std::to_string(++mark);
	sh("logger -t test '" + line + "'");
	if (!logged(line)) return true; // cannot tell: count it as there
	return read_file("/tmp/messages").value_or("").find(text) != std::string::npos;
}

// hostapd as a per-interface instance: up in the background under the name hostapd, its pid in
// the file -P names.
void fake_hostapd()
{
	// Inside the script, bash replaces itself by sleep through exec, so the pid that is written
	// stays valid, and -a gives the process the name it is looked for by. The redirections keep it
	// from holding the output of the service that started it.
	ASSERT_EQ(write_file("/tmp/bin/hostapd",
	                     "#!/bin/sh\n"
	                     "while [ $# -gt 0 ]; do [ \"$1\" = -P ] && pidfile=$2; shift; done\n"
	                     "bash -c 'exec -a hostapd sleep 1000' </dev/null >/dev/null 2>&1 &\n"
	                     "echo $! > \"$pidfile\"\n",
	                     0755),
	          0);
}

// The pid in a daemon's pid file, once that process runs under the daemon's name.
pid_t running(const std::string &pidfile, const std::string &name)
{
	// Waits up to three seconds and reads the file anew each time, since a restart may replace the
	// pid in the meantime. An empty file is skipped, as there is no number in it to convert. The
	// command line has to begin with the name, so neither a dead process nor a shell before its
	// exec is taken for the daemon.
	for (int i = 0; i < 300; i++) {
		auto text = read_file(pidfile.c_str());
		if (text && !text->empty()) {
			pid_t pid = static_cast<pid_t>(std::stol(*text));
			auto cmdline = read_file(vx_snprintf("/proc/%d/cmdline", pid).c_str());
			if (cmdline && cmdline->starts_with(name)) return pid;
		}
		usleep(10000);
	}
	// Nothing turned up in time. No process has the pid 0, so callers ask for a value above it.
	return 0;
}

// Nearly every key leaves a trace in the expected commands: g-only gives mode 3 with pureg 1, CTS
// protection gives protmode 1, a closed network gives hide_ssid 1, deny gives maccmd 2 and allow
// maccmd 1. The second entry of the guest's list is no address and must be the only one dropped.
const std::vector<std::pair<std::string, std::string>> legacy_access_points = {
    {"lan_ifname", "br0"},
    {"wlan0_akm", "psk2"},
    {"wlan0_wpa_psk", "correct horse"},
    {"wlan0_crypto", "aes"},
    {"wlan0_ssid", "home"},
    {"wlan0_channel", "2437"},
    {"wlan0_chanshift", "-10"},
    {"wlan0_pollingmode", "1"},
    {"wlan0_macmode", "deny"},
    {"wlan0_maclist", "00:11:22:33:44:01"},
    {"wlan0_scanlist", "2412 2437"},
    {"wlan0_rts", "1"},
    {"wlan0_rtsvalue", "800"},
    {"wlan0_protmode", "CTS"},
    {"wlan0_net_mode", "g-only"},
    {"wlan0_closed", "1"},
    {"wlan0_vifs", "wlan0.1"},
    {"wlan0.1_akm", "radius"},
    {"wlan0.1_radmactype", "3"},
    {"wlan0.1_radius_ipaddr", "192.168.1.10"},
    {"wlan0.1_radius_port", "1812"},
    {"wlan0.1_radius_key", "s3cret radius"},
    {"wlan0.1_ssid", "guest"},
    {"wlan0.1_ap_isolate", "1"},
    {"wlan0.1_macmode", "allow"},
    {"wlan0.1_maclist", "00:11:22:33:44:02 not-a-mac"},
};

TEST(WirelessLegacy, AccessPointRadioGetsItsCommandsKnobsAndDaemons)
{
	give_legacy_radio();
	fake_hostapd();
	seed(legacy_access_points);
	run({build_path("service"), "configurewifi", "start"});
	// The complete sequence, repetitions included, compared one to one. Steps depend on those
	// before them, so a change in the bring-up has to be carried over here line by line.
	const std::vector<std::string> expected = {
	    "wlanconfig wlan0 create wlandev wifi0 wlanmode ap",
	    "wlanconfig wlan0.1 create wlandev wifi0 wlanmode ap",
	    // the radio's mode, on its first virtual interface and on itself
	    "iwpriv wlan0.1 xr 0", "iwpriv wlan0.1 mode 3", "iwpriv wlan0.1 pureg 1",
	    "iwpriv wlan0.1 xr 0", "iwpriv wlan0.1 ff 0", "iwpriv wlan0 xr 0",
	    "iwpriv wlan0 mode 3", "iwpriv wlan0 pureg 1", "iwpriv wlan0 xr 0", "iwpriv wlan0 ff 0",
	    "iwpriv wlan0 bintval 100", "iwpriv wlan0 dtim_period 2",
	    "iwpriv wlan0 wmm 1", // forced by the polling mode
	    "iwpriv wlan0 doth 0", "iwpriv wlan0 setscanlist -ALL",
	    "iwpriv wlan0 setscanlist +2412", "iwpriv wlan0 setscanlist +2437",
	    "iwpriv wlan0.1 xr 0", "iwpriv wlan0.1 mode 3", "iwpriv wlan0.1 pureg 1",
	    "iwpriv wlan0.1 xr 0", "iwpriv wlan0.1 ff 0", "iwpriv wlan0 xr 0",
	    "iwpriv wlan0 mode 3", "iwpriv wlan0 pureg 1", "iwpriv wlan0 xr 0", "iwpriv wlan0 ff 0",
	    "iwconfig wlan0 rts 800", "iwpriv wlan0 protmode 1", "iwpriv wlan0 maxassoc 256",
	    "iwpriv wlan0 channelshift 2", // a shift of -10
	    "iwpriv wlan0 wdssep 0",
	    // the virtual interface
	    "iwpriv wlan0.1 maxassoc 256", "iwpriv wlan0.1 channelshift 2",
	    "iwpriv wlan0 setscanlist -ALL", "iwpriv wlan0 setscanlist +2412",
	    "iwpriv wlan0 setscanlist +2437", "iwconfig wlan0.1 rts off",
	    "iwpriv wlan0.1 protmode 0", "iwpriv wlan0.1 bgscan 0", "iwconfig wlan0.1 freq 2437M",
	    "iwconfig wlan0.1 essid -- guest", "iwpriv wlan0.1 hide_ssid 0", "iwpriv wlan0.1 wmm 0",
	    "iwpriv wlan0.1 ap_bridge 0", "iwpriv wlan0.1 addmtikie 1", "iwpriv wlan0.1 wdssep 0",
	    // the radio again
	    "iwpriv wlan0 addmtikie 1", "iwconfig wlan0 essid -- home", "iwpriv wlan0 hide_ssid 1",
	    "iwpriv wlan0 bgscan 0", "iwpriv wlan0 shpreamble 1", "iwconfig wlan0 txpower 16dBm",
	    "iwpriv wlan0 xr 0", "iwpriv wlan0 mode 3", "iwpriv wlan0 pureg 1", "iwpriv wlan0 xr 0",
	    "iwpriv wlan0 ff 0", "iwpriv wlan0 maccmd 3", "iwpriv wlan0 maccmd 2",
	    "iwpriv wlan0 addmac 00:11:22:33:44:01", "iwpriv wlan0.1 maccmd 3",
	    "iwpriv wlan0.1 maccmd 1", "iwpriv wlan0.1 addmac 00:11:22:33:44:02",
	    "iwconfig wlan0 freq 2437M", "iwpriv wlan0 inact_tick 15", "iwpriv wlan0 inact 300",
	    "iwpriv wlan0.1 inact_tick 15", "iwpriv wlan0.1 inact 300",
	    // the daemons: wlan0's hostapd is not a stub; the MAC authenticator without an option
	    "vnx-radauth wlan0.1 192.168.1.10 1812 's3cret radius' 1 1 0"};
	std::vector<std::string> calls = legacy_calls();
	EXPECT_EQ(joined(calls), joined(expected));
	// dynack_count and powerfix are missing, so they must not have been written. With polling
	// switched on the distance is 100000; the defaults in the next test, without polling, are 2000
	// and a dynack_count of 0.
	EXPECT_EQ(knob_values(), (std::map<std::string, std::string>{{"pollingmode", "1"},
	                                                             {"maxvaps", "4"},
	                                                             {"distance", "100000"},
	                                                             {"csma", "1"},
	                                                             {"intmit", "-1"},
	                                                             {"noise_immunity", "4"},
	                                                             {"ofdm_weak_det", "1"},
	                                                             {"diversity", "0"},
	                                                             {"rxantenna", "1"},
	                                                             {"txantenna", "1"}}));
	EXPECT_TRUE(is_port_of("wlan0", "br0"));
	EXPECT_TRUE(is_port_of("wlan0.1", "br0"));
	// The entry that is no address is reported under its key, while the good one beside it still
	// appears among the calls above.
	EXPECT_TRUE(logged("wlan0.1_maclist"));
	EXPECT_EQ(stored("wlan0_hwaddr"), "00:11:22:33:44:55");
	EXPECT_TRUE(f_exists("/tmp/wlan0_configured"));
	EXPECT_GT(running("/var/run/wlan0_hostapd.pid", "hostapd"), 0)
	    << "the access point's own hostapd";
	EXPECT_FALSE(f_exists("/tmp/wlan0.1_hostap.conf")) << "MAC authentication needs no hostapd";
	EXPECT_GT(pidof("vnx-radauth"), 0);

	// The vifs service programs the virtual interfaces' MAC filters again.
	write_file("/lab/trace", "");
	run({build_path("service"), "vifs", "start"});
	// Only the virtual interface is handled: the radio itself also has a filter, but no call for
	// it may show up. Command 3 comes first in each filter sequence, before the policy and the
	// addresses are set.
	EXPECT_EQ(joined(legacy_calls()), "iwpriv wlan0.1 maccmd 3\niwpriv wlan0.1 maccmd 1\n"
	                                  "iwpriv wlan0.1 addmac 00:11:22:33:44:02\n");
}

TEST(WirelessLegacy, WdsAndStationRadios)
{
	// What a radio without special settings gets. The cases then name only the knobs in which they
	// differ.
	const std::pair<std::string, std::string> default_knobs[] = {
	    {"pollingmode", "0"},    {"maxvaps", "4"},       {"distance", "2000"},
	    {"dynack_count", "0"},   {"csma", "1"},          {"intmit", "-1"},
	    {"noise_immunity", "4"}, {"ofdm_weak_det", "1"}, {"diversity", "0"},
	    {"rxantenna", "1"},      {"txantenna", "1"}};
	struct {
		const char *name;
		std::vector<std::pair<std::string, std::string>> keys;
		std::vector<std::string> calls;           // among the calls, in this order
		// maxvaps shows the rule behind such a value: it is 4 for the radios with no virtual
		// interface, and 5 for the station with four access points beside it, one for each
		// interface.
		std::map<std::string, std::string> knobs; // those not at the driver defaults
		std::vector<std::pair<std::string, std::string>> stored;
	} cases[] = {
	    {"WDS access point",
	     {{"wlan0_mode", "wdsap"},
	      {"wlan0_akm", "wep"},
	      {"wlan0_key1", "0123456789"},
	      {"wlan0_key", "1"},
	      {"wlan0_distance", "0"},
	      {"wlan0_noise_immunity", "-3"},
	      {"wlan0_minrate", "9"}, // width 20 without XR cannot carry it
	      {"wlan0_maxrate", "54"},
	      {"wlan0_wds1_if", "wlan0.wds0"},
	      {"wlan0_wds1_enable", "1"},
	      {"wlan0_wds1_hwaddr", "00:11:22:33:44:77"},
	      {"wlan0_wds2_if", "wlan0.wds1"},
	      {"wlan0_wds2_enable", "1"},
	      {"wlan0_wds2_hwaddr", "00:11:22:33:44:78; reboot"}},
	     {"wlanconfig wlan0 create wlandev wifi0 wlanmode ap", "iwpriv wlan0 maxassoc 256",
	      "iwpriv wlan0 channelshift 0", "iwpriv wlan0 wds 1", "iwpriv wlan0 wdssep 1",
	      "iwpriv wlan0 maxrate 54", "iwconfig wlan0 channel 0",
	      "iwpriv wlan0 wds_add 00:11:22:33:44:77", "iwpriv wlan0 maxrate 54"},
	     {{"distance", "100000"}, {"dynack_count", "20"}},
	     {{"wlan0_minrate", "0"}}},
	    {"station",
	     {{"wlan0_mode", "sta"},
	      {"wlan0_ssid", "upstream"},
	      {"wlan0_net_mode", "b-only"},
	      {"wlan0_channelbw", "5"},
	      {"wlan0_minrate", "18"},
	      {"wlan0_cardtype", "1"},
	      {"wlan0_bridged", "0"},
	      {"wlan0_ipaddr", "192.168.7.1"},
	      {"wlan0_netmask", "255.255.255.0"}},
	     {"wlanconfig wlan0 create wlandev wifi0 wlanmode sta", "iwpriv wlan0 mode 2",
	      "iwpriv wlan0 wdssep 0", "iwconfig wlan0 essid -- upstream",
	      "iwconfig wlan0 essid -- upstream", "iwconfig wlan0 rate 11M auto",
	      "iwpriv wlan0 inact 300"},
	     {{"powerfix", "7"}},
	     {{"wlan0_minrate", "0"}}},
	    {"station with an access point beside it",
	     {{"wlan0_mode", "sta"},
	      {"wlan0_vifs", "wlan0.1 wlan0.2 wlan0.3 wlan0.4"},
	      {"wlan0.1_mode", "ap"},
	      {"wlan0_channel", "2462"}},
	     {"wlanconfig wlan0.1 create wlandev wifi0 wlanmode ap",
	      "wlanconfig wlan0.2 create wlandev wifi0 wlanmode ap",
	      "wlanconfig wlan0.3 create wlandev wifi0 wlanmode ap",
	      "wlanconfig wlan0.4 create wlandev wifi0 wlanmode ap",
	      "wlanconfig wlan0 create wlandev wifi0 wlanmode sta nosbeacon",
	      "iwconfig wlan0.1 freq 2462M", "iwconfig wlan0.1 key off"},
	     {{"maxvaps", "5"}},
	     {}},
	    {"ad-hoc cell",
	     {{"wlan0_mode", "infra"},
	      {"wlan0_ssid", "cell"},
	      {"wlan0_cellid", "02:11:22:33:44:55"}},
	     {"wlanconfig wlan0 create wlandev wifi0 wlanmode adhoc nosbeacon",
	      "iwconfig wlan0 ap 02:11:22:33:44:55", "iwconfig wlan0 essid -- cell",
	      "iwconfig wlan0 essid -- cell", "iwconfig wlan0 channel 0", "iwconfig wlan0 key off"},
	     {},
	     {}},
	};
	for (const auto &c : cases) {
		// give_legacy_radio makes the bridge and the knob files afresh and needs them gone. The
		// trace is emptied so that the calls are those of this case.
		sh("ip link del br0 2>/dev/null; rm -rf /proc/sys/dev/wifi0; : > /lab/trace");
		give_legacy_radio();
		seed(c.keys);
		nvram_set("lan_ifname", "br0");
		run({build_path("service"), "configurewifi", "start"});
		std::vector<std::string> calls = legacy_calls();
		EXPECT_TRUE(in_order(calls, c.calls)) << c.name << "\n" << joined(calls);
		std::map<std::string, std::string> knobs = c.knobs;
		// insert leaves a key that is already in the map as it is, so the values of the case win
		// and the defaults fill the gaps. For the WDS case, distance stays at 100000 and maxvaps
		// becomes 4.
		knobs.insert(std::begin(default_knobs), std::end(default_knobs));
		EXPECT_EQ(knob_values(), knobs) << c.name;
		// A minimum rate that the radio cannot carry is put back to 0 in the store as well, not
		// just left out of the commands: 9 at full width without XR, and 18 for an 802.11b-only
		// station.
		for (const auto &[key, value] : c.stored) EXPECT_EQ(stored(key), value) << c.name;
		// The second WDS peer has text after its address. The whole value is refused, so not even
		// the valid beginning reaches a command.
		EXPECT_EQ(joined(calls).find("78; reboot"), std::string::npos) << c.name;
	}
	EXPECT_TRUE(logged("wlan0_wds2_if"));
}

// Values of the store reach the radio tools only as what they are: names, MACs, channels and
// numbers are parsed first; a value that is none is refused by its key and never passed on.
TEST(WirelessLegacy, ValuesAreParsedBeforeTheyReachACommand)
{
	give_legacy_radio();
	struct {
		// Either a piece of the bad value or the name of the command it was meant for. The second
		// form is stricter: "100 -x" begins with a valid number, yet no bintval call may be made
		// at all.
		const char *key, *value, *never; // `never` is in no call
	} bad[] = {
	    {"wlan0_vifs", "-evil wlan0.1", "-evil"},
	    {"wlan0_scanlist", "2412 +ALL;reboot", "reboot"},
	    {"wlan0_cellid", "any;reboot", "reboot"},
	    {"wlan0_bcn", "100 -x", "bintval"},
	    {"wlan0_dtim", "0x2", "0x2"},
	    {"wlan0_txpwrdbm", "16dBm", "txpower"},
	    {"wlan0_minrate", "1e3", "1e3"},
	    {"wlan0_maxrate", "-54", "maxrate"},
	    {"wlan0_rtsvalue", "500 -x", "-x"},
	    {"wlan0_inact", "300s", "300s"},
	    {"wlan0_distance", "far", "far"},
	    {"wlan0_channel", "2437 -x", "freq"},
	    {"wlan0_ssid", "a name of more than thirty-two bytes", "thirty-two"},
	    {"wlan0_maclist", "00:11:22:33:44:5", "addmac"},
	};
	// These settings open the paths on which the bad values are read: an ad-hoc radio uses the
	// cell id, the RTS switch its value, and a filter policy its list.
	seed({{"lan_ifname", "br0"},
	      {"wlan0_mode", "infra"},
	      {"wlan0_rts", "1"},
	      {"wlan0_macmode", "deny"}});
	// They are all set at once, so one run must get past each refusal to reach the next.
	for (const auto &b : bad) nvram_set(b.key, b.value);
	run({build_path("service"), "configurewifi", "start"});
	std::string calls = joined(legacy_calls());
	for (const auto &b : bad) {
		EXPECT_TRUE(logged(std::string("the value of ") + b.key + " is not valid"))
		    << b.key;
		EXPECT_EQ(calls.find(b.never), std::string::npos) << b.key << "\n" << calls;
	}
	// A refused distance leaves its knob as it was, with no default written in its place.
	EXPECT_EQ(knob_values().count("distance"), 0u);
	// What stands in for a refused value: the automatic channel, the rest of the scan list.
	EXPECT_TRUE(
	    in_order(legacy_calls(), {"wlanconfig wlan0.1 create wlandev wifi0 wlanmode ap",
	                              "iwpriv wlan0 setscanlist +2412", "iwconfig wlan0 rts off",
	                              "iwconfig wlan0 channel 0"}))
	    << calls;
}

TEST(WirelessLegacy, AccessPointFilesAreParsedByHostapd)
{
	struct {
		const char *name;
		std::vector<std::pair<std::string, std::string>> keys;
		std::vector<std::string> config; // lines hostapd reads back
		std::vector<std::string> file;   // lines of the file, by text
	} cases[] = {
	    {"WEP",
	     {{"wlan0_akm", "wep"},
	      {"wlan0_key1", "0123456789"},
	      {"wlan0_key2", "abcde"},
	      {"wlan0_key", "2"},
	      {"wlan0_authmode", "shared"}},
	     {}, // hostapd shows no WEP settings: that it runs is the answer
	     {"interface=wlan0", "bridge=br0", "driver=madwifi", "debug=0", "auth_algs=2",
	      "wep_key0=0123456789", "wep_key1=\"abcde\"", "wep_default_key=1"}},
	    {"WPA2",
	     {{"wlan0_akm", "psk2"},
	      {"wlan0_wpa_psk", "correct horse"},
	      {"wlan0_crypto", "aes"},
	      {"wlan0_config", "max_listen_interval=100"}},
	     {"wpa=2", "key_mgmt=WPA-PSK", "rsn_pairwise_cipher=CCMP"},
	     {"interface=wlan0", "driver=madwifi", "wpa_passphrase=correct horse",
	      "max_listen_interval=100"}},
	    {"WPA2 and WPA3",
	     {{"wlan0_akm", "psk2 psk3"},
	      {"wlan0_wpa_psk", "correct horse"},
	      {"wlan0_crypto", "aes"}},
	     {"wpa=2", "key_mgmt=WPA-PSK SAE"},
	     {"ieee80211w=1", "sae_require_mfp=1"}},
	};
	for (const auto &c : cases) {
		sh("ip link del br0 2>/dev/null; ip link del wlan0 2>/dev/null; rm -rf "
		   "/proc/sys/dev/wifi0");
		give_legacy_radio();
		seed(c.keys);
		nvram_set("lan_ifname", "br0");
		run({build_path("service"), "configurewifi", "start"});
		std::string path = "/tmp/wlan0_hostap.conf";
		std::string file = read_file(path.c_str()).value_or("");
		for (const auto &line : c.file)
			EXPECT_TRUE(has_line(file, line)) << c.name << ": " << line << "\n" << file;
		struct stat st;
		ASSERT_EQ(stat(path.c_str(), &st), 0) << c.name;
		EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
		// The driver line set aside: hostapd parses the rest and runs it.
		readback r = parsed(path, "wlan0");
		// An empty answer means that hostapd did not start. For WEP, whose list of settings is
		// empty, this is the check that counts.
		EXPECT_FALSE(r.config.empty()) << c.name << "\n" << file;
		for (const auto &line : c.config)
			EXPECT_TRUE(has_line(r.config, line)) << c.name << ": " << line << "\n"
			                                      << r.config;
	}
}

// The RADIUS secret on the MAC authenticator's command line reaches the daemon, never the log; an
// access point whose security cannot be set up stays down, with no daemon and no old file.
TEST(WirelessLegacy, SecretsStayOutOfTheLogAndRefusedSecurityKeepsTheInterfaceDown)
{
	give_legacy_radio();
	fake_hostapd();
	seed(legacy_access_points);
	// Makes the service log the commands it runs, without which the hidden secret could not be
	// looked for. Like the next key it is set after seed().
	nvram_set("debug_mask", "2");
	// Type 1 adds the option -n2 to the authenticator's command line, where the type 3 of the
	// shared settings adds none.
	nvram_set("wlan0.1_radmactype", "1");
	run({build_path("service"), "configurewifi", "start"});
	// The trace shows what the program was really given, so the secret has to be in it; the log
	// must show the same command with stars in its place.
	EXPECT_TRUE(in_order(legacy_calls(),
	                     {"vnx-radauth -n2 wlan0.1 192.168.1.10 1812 's3cret radius' 1 1 0"}))
	    << joined(legacy_calls());
	EXPECT_TRUE(logged("vnx-radauth -n2 wlan0.1 192.168.1.10 1812 *** 1 1 0"));
	// Comes after the logged command has been found, so the line that could have held the secret
	// is already in the text that is searched.
	EXPECT_EQ(read_file("/tmp/messages").value_or("").find("s3cret"), std::string::npos);

	struct {
		const char *name;
		std::vector<std::pair<std::string, std::string>> keys;
	} refused_cases[] = {
	    {"passphrase on two lines",
	     {{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "correct horse\nwpa=0"}}},
	    {"WEP key of no length", {{"wlan0_akm", "wep"}, {"wlan0_key1", "abc"}}},
	    {"MAC authentication without a server",
	     {{"wlan0_akm", "radius"}, {"wlan0_radius_ipaddr", "server; reboot"}}},
	};
	for (const auto &c : refused_cases) {
		// A file from an earlier, valid configuration. If it survived the refusal, an access point
		// could come up with the old passphrase.
		write_file("/tmp/wlan0_hostap.conf", "interface=wlan0\nwpa_passphrase=old\n");
		// The first half of the test left both daemons running. They have to be gone before the
		// run, or their presence afterwards would say nothing about this case.
		sh("killall vnx-radauth hostapd 2>/dev/null; rm -f /var/run/wlan0_hostapd.pid");
		seed(c.keys);
		nvram_set("lan_ifname", "br0");
		run({build_path("service"), "configurewifi", "start"});
		EXPECT_TRUE(logged("wlan0 left down: a setting was refused")) << c.name;
		EXPECT_FALSE(is_up("wlan0")) << c.name;
		EXPECT_FALSE(f_exists("/tmp/wlan0_hostap.conf")) << c.name;
		EXPECT_FALSE(f_exists("/var/run/wlan0_hostapd.pid")) << c.name;
		EXPECT_EQ(pidof("vnx-radauth"), -1) << c.name;
		// The message is the same for each case, so it is removed before the next one looks for
		// it.
		sh(": > /tmp/messages");
	}
}

// Teardown: every interface of the radio is destroyed, also a virtual one outside the nine names
// the driver numbers (the next bring-up could not make it again).
TEST(WirelessLegacy, TeardownDestroysEveryInterface)
{
	give_legacy_radio();
	seed({{"lan_ifname", "br0"}, {"wlan0_vifs", "wlan0.1 wlan0.12"}});
	run({build_path("service"), "configurewifi", "start"});
	// Shows that the interfaces exist and are in the bridge; otherwise their absence after the
	// teardown would prove nothing.
	for (const char *ifname : {"wlan0", "wlan0.1", "wlan0.12"})
		ASSERT_TRUE(is_port_of(ifname, "br0")) << ifname;
	// Such a link is not in the list of virtual interfaces, so the teardown has to find it by
	// itself.
	sh("ip link add wlan0.wds0 type veth peer name wds0p && ip link set wlan0.wds0 master br0");
	sh(": > /lab/trace");
	run({build_path("service"), "deconfigurewifi", "start"});
	// The WDS link is not destroyed by a call of its own. It is taken out of the bridge and
	// brought down, as the checks below show.
	EXPECT_EQ(joined(legacy_calls()), "wlanconfig wlan0 destroy\nwlanconfig wlan0.1 destroy\n"
	                                  "wlanconfig wlan0.12 destroy\n");
	for (const char *ifname : {"wlan0", "wlan0.1", "wlan0.12"})
		EXPECT_FALSE(f_exists((std::string("/sys/class/net/") + ifname).c_str())) << ifname;
	EXPECT_FALSE(is_port_of("wlan0.wds0", "br0")) << "the WDS link leaves the bridge";
	EXPECT_FALSE(is_up("wlan0.wds0"));
	EXPECT_FALSE(f_exists("/tmp/wlan0_configured"));
}

// The per-interface hostapd of a legacy radio under the three check modes.
TEST(WirelessSupervision, PerInterfaceHostapdUnderTheCheckModes)
{
	give_legacy_radio();
	fake_hostapd();
	// wlan0.1 is kept out of the bridge so that it carries an address of its own; that address is
	// what shows later whether a revived daemon's interface was set up again.
	seed({{"lan_ifname", "br0"},
	      {"wlan0_akm", "psk2"},
	      {"wlan0_wpa_psk", "correct horse"},
	      {"wlan0_vifs", "wlan0.1 wlan0.2"},
	      {"wlan0.1_akm", "psk2"},
	      {"wlan0.1_wpa_psk", "guest passphrase"},
	      {"wlan0.1_bridged", "0"},
	      {"wlan0.1_ipaddr", "192.168.9.1"},
	      {"wlan0.1_netmask", "255.255.255.0"}}); // wlan0.2: open, no hostapd
	run({build_path("service"), "configurewifi", "start"});
	const std::string main_pidfile = "/var/run/wlan0_hostapd.pid";
	const std::string guest_pidfile = "/var/run/wlan0.1_hostapd.pid";
	// The two pids are the reference for what follows: an unchanged pid means that a daemon was
	// left alone, a new one that it was started again.
	pid_t main = running(main_pidfile, "hostapd"), guest = running(guest_pidfile, "hostapd");
	ASSERT_GT(main, 0);
	ASSERT_GT(guest, 0);
	// The log is emptied before each run, so a message found afterwards comes from that run.
	auto service = [](const char *name) {
		sh(": > /tmp/messages");
		run({build_path("service"), name, "start"});
	};

	// Both alive: no check touches them.
	service("checkhostapd");
	service("restarthostapd_ifneeded");
	EXPECT_EQ(running(main_pidfile, "hostapd"), main);
	EXPECT_EQ(running(guest_pidfile, "hostapd"), guest);

	// A killed one is revived by mode 2, and only it, with its own address again.
	sh("ip addr flush dev wlan0.1");
	kill(guest, SIGKILL);
	service("restarthostapd_ifneeded");
	EXPECT_TRUE(
	    logged(vx_snprintf("daemon on wlan0.1 with pid %d died, restarting....", guest)));
	// The file may still hold the old pid at first. running() passes over it, as a dead process
	// has no command line, and waits for the new one.
	pid_t revived = running(guest_pidfile, "hostapd");
	EXPECT_GT(revived, 0);
	EXPECT_NE(revived, guest);
	EXPECT_EQ(running(main_pidfile, "hostapd"), main);
	EXPECT_EQ(sh("ip -4 addr show dev wlan0.1 | grep -q 192.168.9.1/24"), 0);
	EXPECT_FALSE(f_exists("/var/run/wlan0.2_hostapd.pid")) << "an open access point has none";

	// Mode 0 revives a dead one whose pid file is there; a pid file with 0 ends the check.
	kill(revived, SIGKILL);
	// The main daemon is in fact alive; the 0 stands in its file alone. The run below has to step
	// over wlan0 and still get to wlan0.1.
	write_file(main_pidfile.c_str(), "0\n");
	service("checkhostapd");
	EXPECT_TRUE(logged(vx_snprintf("daemon on wlan0.1 with pid %d died", revived)));
	// in_log() is used because the line must be absent: it first makes sure that the log is
	// complete.
	EXPECT_FALSE(in_log("daemon on wlan0 with pid 0"));
	EXPECT_EQ(read_file(main_pidfile.c_str()), "0\n");
	// Taken again because the daemon was just restarted; the check of mode 1 needs the pid that is
	// alive now.
	guest = running(guest_pidfile, "hostapd");
	EXPECT_GT(guest, 0);

	// Mode 2 without a pid file: a forced restart with pid 0.
	unlink(main_pidfile.c_str());
	service("restarthostapd_ifneeded");
	EXPECT_TRUE(logged("daemon on wlan0 with pid 0 is forced to be restarted...."));
	main = running(main_pidfile, "hostapd");
	EXPECT_GT(main, 0);

	// Mode 1 restarts every one, killing the live ones.
	service("restarthostapd");
	// The pairs copy the pids before the loop, so inside it they still name the processes from
	// before the restart: those must be gone, and the same files must lead to new ones.
	for (const auto &[pidfile, pid] :
	     {std::pair{main_pidfile, main}, std::pair{guest_pidfile, guest}}) {
		EXPECT_NE(kill(pid, 0), 0) << pidfile;
		EXPECT_GT(running(pidfile, "hostapd"), 0) << pidfile;
		EXPECT_TRUE(logged(vx_snprintf("with pid %d is forced to be restarted", pid)));
	}

	// A pid file naming another program: that program is never signalled, the daemon is
	// started again.
	sh("sleep 30 & echo $! > " + main_pidfile);
	pid_t other = static_cast<pid_t>(std::stol(read_file(main_pidfile.c_str()).value_or("0")));
	service("restarthostapd");
	EXPECT_EQ(kill(other, 0), 0) << "not hostapd: left alone";
	EXPECT_GT(running(main_pidfile, "hostapd"), 0);
	// The unrelated process was left alive, as it should be, and is ended here by the test itself.
	kill(other, SIGKILL);
}

// The radios of mac80211 are left to configurewifi: no check touches their global hostapd.
TEST(WirelessSupervision, ChecksLeaveMac80211RadiosAlone)
{
	give_radios(two_radios);
	sh("ip link add wlan0 type veth peer name wlan0p; ip link add wlan1 type veth peer name "
	   "wlan1p");
	// The two files look like an access point whose daemon has died. A check that took this radio
	// for its own would log the death and write a new pid.
	write_file("/tmp/wlan0_hostap.conf", "interface=wlan0\n");
	write_file("/var/run/wlan0_hostapd.pid", "99999\n");
	sh(": > /lab/trace");
	for (const char *name : {"checkhostapd", "restarthostapd", "restarthostapd_ifneeded"})
		run({build_path("service"), name, "start"});
	EXPECT_FALSE(in_log("daemon on wlan0"));
	EXPECT_EQ(read_file("/var/run/wlan0_hostapd.pid"), "99999\n");
}

// A client daemon cannot be revived alone: its death rebuilds the radios and the WAN.
TEST(WirelessSupervision, DeadClientDaemonRebuildsTheRadiosAndTheWan)
{
	give_legacy_radio();
	// The WAN is given vlan2 as its interface, but with a station radio it must come up on wlan0;
	// the address is looked for there below.
	seed({{"lan_ifname", "br0"},
	      {"wlan0_mode", "sta"},
	      {"wlan0_ssid", "upstream"},
	      {"wlan0_akm", "disabled"},
	      {"wan_proto", "static"},
	      {"wan_ifname", "vlan2"},
	      {"wan_ipaddr", "198.51.100.50"},
	      {"wan_netmask", "255.255.255.0"},
	      {"wan_gateway", "198.51.100.1"}});
	run({build_path("service"), "configurewifi", "start"});
	// The station's daemon, under its name, as the station files start it.
	write_file("/tmp/wlan0_wpa_supplicant.conf", "network={\n\tssid=\"upstream\"\n}\n");
	const std::string pidfile = "/var/run/wlan0_wpa_supplicant.pid";
	sh("bash -c 'exec -a wpa_supplicant sleep 1000' </dev/null >/dev/null 2>&1 & echo $! > " +
	   pidfile);
	// Waits until the shell has become the named process. A check run before that would find a
	// different program behind the pid.
	pid_t client = running(pidfile, "wpa_supplicant");
	ASSERT_GT(client, 0);

	sh(": > /lab/trace");
	run({build_path("service"), "checkhostapd", "start"});
	EXPECT_TRUE(legacy_calls().empty()) << "alive: nothing happens";

	kill(client, SIGKILL);
	run({build_path("service"), "checkhostapd", "start"});
	EXPECT_TRUE(
	    logged(vx_snprintf("daemon on wlan0 with pid %d died, restarting....", client)));
	// The destroy has to come before the create, as the interface cannot be made while one of that
	// name exists. The SSID after it shows that the radio was set up again to the end.
	EXPECT_TRUE(in_order(legacy_calls(), {"wlanconfig wlan0 destroy",
	                                      "wlanconfig wlan0 create wlandev wifi0 wlanmode sta",
	                                      "iwconfig wlan0 essid -- upstream"}))
	    << joined(legacy_calls());
	EXPECT_TRUE(f_exists("/tmp/wlan0_configured"));
	EXPECT_EQ(sh("ip -4 addr show dev wlan0 | grep -q 198.51.100.50/24"), 0)
	    << "the WAN is started again, on the station";

	// Mode 1 rebuilds always, even with nothing dead.
	sh(": > /lab/trace; ip addr flush dev wlan0");
	run({build_path("service"), "restarthostapd", "start"});
	EXPECT_TRUE(logged("daemon on wlan0 with pid"));
	EXPECT_TRUE(
	    in_order(legacy_calls(), {"wlanconfig wlan0 destroy",
	                              "wlanconfig wlan0 create wlandev wifi0 wlanmode sta"}))
	    << joined(legacy_calls());
	// The address was flushed before the run, so finding it again proves that the WAN was started
	// once more.
	EXPECT_EQ(sh("ip -4 addr show dev wlan0 | grep -q 198.51.100.50/24"), 0);
}
} // namespace
