// The station file of a client interface (station, client bridge, WDS station, mesh point, ad-hoc
// member) and the wpa_supplicant that reads it.
#include "platform/board.h"
#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"

#include <algorithm>
#include <span>
#include <unistd.h>

namespace
{

// Builds a wpa_supplicant configuration from the settings of an interface, writes it to /tmp and
// starts the daemon on it. write_supplicant_config writes the file and leaves the start to
// start_supplicant; setup_supplicant does both. Each picks a branch by the akm words, personal
// first, then enterprise, then open or WEP, and appends lines to one hostapd_section. A refused
// value marks that section as not ok while building goes on; finish adapts the text to the
// installed daemon, checks the mark and writes the file or nothing. The old file is deleted
// beforehand and start_supplicant needs one, so a refusal also prevents a start.
std::string key_of(const char *ifname, const char *suffix)
{
	return std::string(ifname) + "_" + suffix;
}

// The akm setting is a list, such as "psk2 psk3", so several of these tests can hold for one
// interface.
bool has_word(const char *ifname, const char *word) { return nvhas(key_of(ifname, "akm"), word); }

bool any_word(const char *ifname, std::initializer_list<const char *> list)
{
	return std::any_of(list.begin(), list.end(),
	                   [&](const char *w) { return has_word(ifname, w); });
}

// The writer, both unlink calls and start_supplicant take the path from here; they must agree on
// it, or an old file with its keys would be left behind or started.
std::string file_of(const char *ifname)
{
	return vx_snprintf("/tmp/%s_wpa_supplicant.conf", ifname);
}

// A value in double quotes: the daemon ends it at the last quote on the line, so only a line
// break could add a line of someone else's choosing.
std::string quoted(hostapd_section &s, const std::string &key, const std::string &value)
{
	if (single_line(value)) return "\"" + value + "\"";
	// Building goes on with an empty value after a refusal, so the log can name further bad
	// settings. The text never reaches the disk, as finish looks at s.ok first.
	s.ok = refused(key.c_str(), "wpa_supplicant line");
	return "\"\"";
}

void quoted_line(hostapd_section &s, const char *line, const std::string &key)
{
	put(s, "\t%s=%s\n", line, quoted(s, key, nvram_safe_get(key)).c_str());
}

// An SSID with control bytes or quotes is written in hex, the daemon's other form of it.
void ssid_line(hostapd_section &s, const char *ifname, const char *given)
{
	// Besides finding the value, this names the culprit in a refusal: an SSID given by the caller
	// has no setting behind it.
	std::string key = given ? "the SSID argument" : key_of(ifname, "ssid");
	std::string ssid = given ? given : nvram_safe_get(key);
	// The limit of 32 is in bytes, as in the 802.11 standard, so a name with multi-byte characters
	// reaches it sooner than its length on screen suggests.
	if (ssid.empty() || ssid.size() > 32) {
		s.ok = refused(key.c_str(), "wpa_supplicant SSID");
		return;
	}
	// Bytes from 128 up count as plain, which keeps a UTF-8 name in quotes. A name such as a"b is
	// not plain and is written as ssid=612262.
	bool plain = std::all_of(ssid.begin(), ssid.end(),
	                         [](unsigned char c) { return c >= 32 && c != 127 && c != '"'; });
	if (plain) {
		put(s, "\tssid=\"%s\"\n", ssid.c_str());
		return;
	}
	std::string hex;
	// The unsigned type matters: a signed byte above 127 would be widened as a negative number and
	// print as eight digits instead of two.
	for (unsigned char c : ssid) hex += vx_snprintf("%02x", c);
	put(s, "\tssid=%s\n", hex.c_str());
}

// A value of 64 characters is the finished key in hex and stands without quotes. A shorter one is
// a passphrase, and the quotes make the daemon derive the key from it and the SSID.
void psk_line(hostapd_section &s, const char *ifname)
{
	std::string key = key_of(ifname, "wpa_psk");
	std::string value = nvram_safe_get(key);
	if (!valid_wpa_passphrase(value))
		s.ok = refused(key.c_str(), "wpa_supplicant passphrase");
	else if (value.size() == 64)
		put(s, "\tpsk=%s\n", value.c_str());
	else
		put(s, "\tpsk=\"%s\"\n", value.c_str());
}

// The password comes from sae_key, not from wpa_psk. It stands inside quotes on one line, so bytes
// outside printable ASCII, line breaks among them, are refused, and so is an empty value.
void sae_line(hostapd_section &s, const char *ifname)
{
	std::string key = key_of(ifname, "sae_key");
	std::string value = nvram_safe_get(key);
	if (value.empty() || !printable_ascii(value))
		s.ok = refused(key.c_str(), "wpa_supplicant SAE password");
	else
		put(s, "\tsae_password=\"%s\"\n", value.c_str());
}

constexpr const char *personal_words[] = {"psk", "psk2", "psk2-sha256", "psk3"};

// An akm of "psk2 psk3" on wlan0 sets wlan0_psk2 and wlan0_psk3 to 1. A flag whose word has left
// the list is not reset here.
void store_personal_flags(const char *ifname)
{
	for (const char *word : personal_words)
		if (has_word(ifname, word)) nvram_nseti(1, "%s_%s", ifname, word);
}

// The callers ask this before enterprise, so a list holding both psk2 and peap gives a personal
// network.
bool personal(const char *ifname)
{
	return any_word(ifname, {"psk", "psk2", "psk2-sha256", "psk3"});
}
bool enterprise(const char *ifname) { return any_word(ifname, {"leap", "peap", "tls", "ttls"}); }

// The version is kept within 1 to 3. When number_of yields nothing the text is still 1, so the
// line has a number in every case.
std::string eapol_version(hostapd_section &s, const char *ifname)
{
	return std::to_string(number_of(s, key_of(ifname, "eapol_version"), "1", 1, 3).value_or(1));
}

// The FT words are added beside the plain ones and do not replace them, so an access point without
// fast transition can still be joined. With ft on, "psk2 psk3" gives "WPA-PSK SAE FT-SAE FT-PSK";
// psk2-sha256 has no FT word. The callers come here after personal has held, so at least one word
// is written.
void key_mgmt_line(hostapd_section &s, const char *ifname)
{
	bool ft = nvram_matchi(key_of(ifname, "ft"), 1);
	std::string line = "\tkey_mgmt=";
	if (any_word(ifname, {"psk", "psk2"})) line += "WPA-PSK ";
	if (has_word(ifname, "psk2-sha256")) line += "WPA-PSK-SHA256 ";
	if (has_word(ifname, "psk3")) line += "SAE ";
	if (ft && has_word(ifname, "psk3")) line += "FT-SAE ";
	if (ft && any_word(ifname, {"psk", "psk2"})) line += "FT-PSK ";
	put(s, "%s\n", line.c_str());
}

// The pairwise and group lines of a personal network: the cipher flags, else `<if>_crypto`.
void cipher_lines(hostapd_section &s, const char *ifname, bool mesh)
{
	std::string pairwise, group;
	collect_ciphers(ifname, pairwise, &group, mesh);
	if (!pairwise.empty()) {
		put(s, "\tpairwise=%s\n\tgroup=%s\n", pairwise.c_str(), group.c_str());
		return;
	}
	static constexpr struct {
		const char *value, *flags, *pairwise, *group;
	} choices[] = {
	    {"aes", "ccmp", "CCMP", "CCMP TKIP"},
	    {"tkip", "tkip", "TKIP", "TKIP"},
	    {"ccmp-256", "ccmp-256", "CCMP-256", "CCMP-256"},
	    {"gcmp", "gcmp", "GCMP", "GCMP"},
	    {"gcmp-256", "gcmp-256", "GCMP-256", "GCMP-256"},
	    {"tkip+aes", "tkip ccmp", "CCMP TKIP", "CCMP TKIP"},
	};
	// A crypto value that matches no row writes neither line, which leaves the ciphers to the
	// daemon's defaults.
	std::string crypto = nvram_safe_get(key_of(ifname, "crypto"));
	for (const auto &c : choices) {
		if (crypto != c.value) continue;
		// The flags standing for the single value are stored as settings: tkip+aes on wlan0 sets
		// wlan0_tkip and wlan0_ccmp to 1, and both lines read CCMP TKIP.
		for (const auto &flag : words(c.flags))
			nvram_nseti(1, "%s_%s", ifname, flag.c_str());
		// A station with aes also accepts TKIP as the group cipher, for access points that still
		// serve older clients with it; a mesh point is held to CCMP.
		put(s, "\tpairwise=%s\n\tgroup=%s\n", c.pairwise,
		    mesh && crypto == "aes" ? "CCMP" : c.group);
	}
}

// The protocol line and the credential of a personal network.
void credential_lines(hostapd_section &s, const char *ifname)
{
	bool psk = has_word(ifname, "psk");
	// A passphrase is written even when psk3 stands beside psk2. Since no sae_password line
	// follows, wpa_supplicant uses the same passphrase for SAE.
	if (has_word(ifname, "psk2")) {
		put(s, "\tproto=%s\n", psk ? "WPA RSN" : "RSN");
		psk_line(s, ifname);
	} else if (any_word(ifname, {"psk2-sha256", "psk3"})) {
		put(s, "\tproto=%s\n", psk ? "WPA RSN" : "RSN");
		// Here sae_key is read when psk3 is the sole personal word. With "psk psk3" one secret has
		// to serve both kinds of access point, so the block gets proto=WPA RSN and the wpa_psk
		// value.
		if (!psk && has_word(ifname, "psk3") && !has_word(ifname, "psk2-sha256"))
			sae_line(s, ifname);
		else
			psk_line(s, ifname);
	} else {
		put(s, "\tproto=WPA\n");
		psk_line(s, ifname);
	}
}

// The WEP lines of an open-or-WEP network (inside the block, without a tab).
void wep_lines(hostapd_section &s, const char *ifname)
{
	put(s, "auth_alg=%s\n",
	    nvram_match(key_of(ifname, "authmode"), "shared") ? "SHARED" : "OPEN");
	// The settings count keys from 1 and the daemon from 0, so wlan0_key3 becomes wep_key2. An
	// empty slot is skipped without shifting the numbers of the others.
	for (int i = 1; i <= 4; i++) {
		std::string key = vx_snprintf("%s_key%d", ifname, i);
		std::string value = nvram_safe_get(key);
		if (value.empty()) continue;
		if (auto text = wep_key_text(value))
			put(s, "wep_key%d=%s\n", i - 1, text->c_str());
		else
			s.ok = refused(key.c_str(), "wpa_supplicant WEP key");
	}
	// A choice that is not a number from 1 to 4 counts as key 1, which is written as index 0.
	long index = parse_int(nvram_safe_get(key_of(ifname, "key")), 1, 4).value_or(1);
	put(s, "wep_tx_keyidx=%ld\n", index - 1);
}

// A file of the client's keys: written whole (0600 from its creation) or not at all.
bool finish(hostapd_section &s, const char *ifname)
{
	// This has to come before the check of s.ok, because it can clear the flag itself.
	adapt_to_supplicant(s);
	// The user's own text follows the closing brace of the last network block and is added after
	// the adaptation, so options the daemon lacks are not removed from it.
	std::string own = nvram_safe_get(key_of(ifname, "supplicantext"));
	if (!own.empty()) put(s, "%s\n", own.c_str());
	if (!s.ok) {
		vx_loginfo("wireless", "%s not configured: a setting was refused", ifname);
		return false;
	}
	return write_file(file_of(ifname).c_str(), s.text, 0600) == 0;
}

// The modes with HT. Each word of vht_modes in width_lines is in this list too, so a mode that
// keeps VHT never gets disable_ht.
constexpr const char *ht_modes[] = {"n-only",  "n2-only",  "ac-only",  "acn-mixed", "xacn-mixed",
                                    "ax-only", "ax6-only", "ax5-only", "n5-only",   "na-only",
                                    "ng-only", "mixed",    "axg-only"};

bool listed(const std::string &word, std::span<const char *const> list)
{
	return std::any_of(list.begin(), list.end(), [&](const char *w) { return word == w; });
}

// disable_vht / disable_ht / smps / disable_ht40 by the network mode and the channel width.
void width_lines(hostapd_section &s, const char *ifname, bool personal_branch)
{
	// The order counts: the open branch takes the first seven entries, so axg-only must stay last
	// and a new mode for both branches belongs before it.
	static constexpr const char *vht_modes[] = {"ac-only",  "acn-mixed", "ax-only",
	                                            "ax6-only", "ax5-only",  "xacn-mixed",
	                                            "mixed",    "axg-only"};
	std::string n = nvram_safe_get(key_of(ifname, "net_mode"));
	int b = nvram_geti(key_of(ifname, "channelbw"));
	std::span<const char *const> vht(vht_modes);
	if (!personal_branch) vht = vht.first(7); // the open branch has no axg-only
	if (!listed(n, vht)) put(s, "\tdisable_vht=1\n");
	bool ht = listed(n, ht_modes);
	if (!ht) put(s, "\tdisable_ht=1\n");
	// With n-only and a width of 20, both kinds of block get disable_vht and disable_ht40, and the
	// personal one an smps line as well. For a mode without HT, a personal block still writes
	// disable_ht40 below 40, while an open one stops at disable_ht.
	if (personal_branch) {
		if (ht)
			put(s, "\tsmps=%ld\n",
			    number_of(s, key_of(ifname, "smps"), nullptr, 0, 3).value_or(0));
		if (b < 40) put(s, "\tdisable_ht40=1\n");
	} else if (ht && b < 40)
		put(s, "\tdisable_ht40=1\n");
}

// The lines after the SSID: a mesh or ad-hoc cell's, else the BSSID and the directed scan.
void join_lines(hostapd_section &s, const char *ifname, bool adhoc, bool mesh)
{
	if (adhoc || mesh)
		write_mesh_ibss_network(s, ifname, adhoc, mesh);
	else {
		write_bssid_line(s, ifname);
		put(s, "\tscan_ssid=1\n");
	}
}

void bgscan_line(hostapd_section &s, const char *ifname)
{
	std::string mode = nvram_safe_get(key_of(ifname, "bgscan_mode"));
	// Another mode, the empty one included, writes no line and so asks for no background scan.
	if (mode != "simple" && mode != "learn") return;
	int shortint = nvram_geti(key_of(ifname, "bgscan_short_int"));
	int threshold = nvram_geti(key_of(ifname, "bgscan_threshold"));
	int longint = nvram_geti(key_of(ifname, "bgscan_long_int"));
	// Zero counts as unset, so a threshold of 0 cannot be chosen. Mode simple with three zeroes
	// gives bgscan="simple:30:-45:300".
	if (!shortint) shortint = 30;
	if (!threshold) threshold = -45;
	if (!longint) longint = 300;
	// The learn module keeps its findings in a file; the interface name in the path keeps two
	// stations from sharing one.
	if (mode == "simple")
		put(s, "\tbgscan=\"simple:%d:%d:%d\"\n", shortint, threshold, longint);
	else
		put(s, "\tbgscan=\"learn:%d:%d:%d:/tmp/%s_bgscan.db\"\n", shortint, threshold,
		    longint, ifname);
}

// The daemon reads 0 as off, 1 as optional and 2 as required, while the setting uses -1 for
// optional and 1 for required. SAE and the SHA-256 key need protected management frames, so they
// raise the value: with mfp at 0, psk3 alone gives 2, and "psk2 psk3" gives 1, so that access
// points without protection can still be joined.
void mfp_line(hostapd_section &s, const char *ifname)
{
	int mfp = nvram_default_geti(key_of(ifname, "mfp"), 0);
	bool strong = any_word(ifname, {"psk3", "psk2-sha256"});
	if (mfp == 1 || (strong && !any_word(ifname, {"psk", "psk2"})))
		put(s, "\tieee80211w=2\n");
	else if (mfp == -1 || strong)
		put(s, "\tieee80211w=1\n");
	else if (mfp == 0)
		put(s, "\tieee80211w=0\n");
}

// The order of the calls is the layout of the file: what is put before network={ or after the
// closing brace is a global option, and what lies between belongs to the one block. A new line
// must go to the side where the daemon looks for it.
void personal_file(hostapd_section &s, const char *ifname, bool adhoc, bool mesh)
{
	security_led_on(ifname);
	// With 1 the daemon scans and picks the access point itself; an ad-hoc cell may have nobody to
	// find yet and takes 2.
	if (!mesh) put(s, "ap_scan=%d\n", adhoc ? 2 : 1);
	put(s, "ctrl_interface=/var/run/wpa_supplicant\nfast_reauth=1\neapol_version=%s\n",
	    eapol_version(s, ifname).c_str());
	if (has_word(ifname, "psk3")) put(s, "sae_groups=19 20 21\n");
	put(s, "network={\n");
	width_lines(s, ifname, true);
	write_sta_ht_options(s, ifname);
	ssid_line(s, ifname, nullptr);
	join_lines(s, ifname, adhoc, mesh);
	bgscan_line(s, ifname);
	key_mgmt_line(s, ifname);
	mfp_line(s, ifname);
	if (mesh) put(s, "\tnoscan=1\n");
	cipher_lines(s, ifname, mesh);
	store_personal_flags(ifname);
	credential_lines(s, ifname);
	put(s, "}\n");
	if (has_word(ifname, "psk3") && nvram_match(key_of(ifname, "ssid_protection"), "1"))
		put(s, "ssid_protection=1\n");
}

void enterprise_header(hostapd_section &s, const char *ifname)
{
	security_led_on(ifname);
	put(s,
	    "ctrl_interface=/var/run/wpa_supplicant\nap_scan=1\nfast_reauth=1\neapol_version=%s\n",
	    eapol_version(s, ifname).c_str());
}

// A certificate of the store in /tmp/<if>/ (0700), 0600 itself: the private key is a secret.
std::string certificate(hostapd_section &s, const char *ifname, const char *name, const char *key)
{
	std::string dir = vx_snprintf("/tmp/%s", ifname);
	std::string path = dir + "/" + name;
	if (make_private_dir(dir.c_str(), 0700) != 0 ||
	    write_file(path.c_str(), nvram_safe_get(key_of(ifname, key)), 0600) != 0)
		s.ok = refused(key_of(ifname, key).c_str(), "certificate file");
	// The path is returned even after a failed write. The caller's line is then of no effect,
	// because the section is no longer ok and finish discards it.
	return path;
}

void phase2_and_anonymous(hostapd_section &s, const char *ifname, const std::string &method)
{
	for (const auto &[suffix, line] :
	     {std::pair{"8021xphase2", "phase2"}, std::pair{"8021xanon", "anonymous_identity"}}) {
		// The method comes before the suffix, so peap on wlan0 reads wlan0_peap8021xphase2 and
		// wlan0_peap8021xanon. An empty setting gives no line.
		std::string key = key_of(ifname, (method + suffix).c_str());
		if (!nvram_empty(key)) quoted_line(s, line, key);
	}
}

void method_lines(hostapd_section &s, const char *ifname, const std::string &method)
{
	// For ttls on wlan0, item("user") is wlan0_ttls8021xuser: the methods keep separate
	// credentials, and changing one leaves the others alone.
	auto item = [&](const char *suffix) {
		return key_of(ifname, (method + "8021x" + suffix).c_str());
	};
	auto credentials = [&](bool password) {
		quoted_line(s, "identity", item("user"));
		if (password) quoted_line(s, "password", item("passwd"));
	};
	if (method == "tls") {
		put(s, "\teap=TLS\n");
		// TLS proves the client by its certificate, so no password line is written. The passwd
		// setting opens the private key instead, further down.
		credentials(false);
		std::string ca = certificate(s, ifname, "ca.pem", "tls8021xca");
		std::string user = certificate(s, ifname, "user.pem", "tls8021xpem");
		std::string key = certificate(s, ifname, "user.prv", "tls8021xprv");
		put(s, "\tca_cert=\"%s\"\n\tclient_cert=\"%s\"\n\tprivate_key=\"%s\"\n", ca.c_str(),
		    user.c_str(), key.c_str());
		quoted_line(s, "private_key_passwd", item("passwd"));
		put(s, "\teapol_flags=3\n");
	} else if (method == "peap") {
		put(s, "\teap=PEAP\n");
		credentials(true);
		if (!nvram_empty(item("ca")))
			put(s, "\tca_cert=\"%s\"\n",
			    certificate(s, ifname, "ca.pem", "peap8021xca").c_str());
		// The user's phase1 replaces the default peapver=0 as a whole; a value that should keep it
		// has to repeat it.
		if (nvram_empty(item("phase1")))
			put(s, "\tphase1=\"peapver=0\"\n");
		else
			quoted_line(s, "phase1", item("phase1"));
	} else if (method == "ttls") {
		put(s, "\teap=TTLS\n");
		credentials(true);
		if (!nvram_empty(item("ca")))
			put(s, "\tca_cert=\"%s\"\n",
			    certificate(s, ifname, "ca.pem", "ttls8021xca").c_str());
	} else {
		// This branch is leap, the one other name that write_eap_networks passes.
		put(s, "\teap=LEAP\n\tauth_alg=LEAP\n\tproto=WPA RSN\n");
		credentials(true);
	}
	phase2_and_anonymous(s, ifname, method);
}

// Options of our files that a wpa_supplicant may not know, with a value it would take: global
// lines, network lines (a tab first; a key_mgmt line asks for one word) and command-line options.
constexpr const char *probed_options[] = {
    "ssid_protection=1",
    "sae_groups=19 20 21",
    "\tsmps=0",
    "\tnoscan=1",
    "\thtmode=HT20",
    "\tht40=1",
    "\tvht=1",
    "\tmax_oper_chwidth=1",
    "\tvht_center_freq1=5210",
    "\tvht_center_freq2=5775",
    "\tdisable_vht=1",
    "\tdisable_ht=1",
    "\tdisable_ht40=1",
    "\tdisable_sgi=1",
    "\tbgscan=\"simple:30:-45:300\"",
    "\tsae_password=\"probe-password\"",
    "\tbeacon_int=100",
    "\tdtim_period=2",
    "\tmesh_fwding=1",
    "\tmesh_basic_rates=60 120 240",
    "\tfixed_freq=1",
    "\tmode=5",
    "\tkey_mgmt=WPA-PSK-SHA256",
    "\tkey_mgmt=SAE",
    "\tkey_mgmt=FT-SAE",
    "\tkey_mgmt=FT-PSK",
    "\tkey_mgmt=WPA-EAP-SHA256",
    "\tkey_mgmt=WPA-EAP-SHA384",
    "\tkey_mgmt=WPA-EAP-SUITE-B",
    "\tkey_mgmt=WPA-EAP-SUITE-B-192",
    "\tkey_mgmt=FT-EAP",
    "\tkey_mgmt=FT-EAP-SHA384",
    "-H",
};

// Asked once per installed binary (the answer is kept under its identity).
std::vector<std::string> lacking()
{
	return supplicant_lacks({std::begin(probed_options), std::end(probed_options)});
}

// The names have the forms used by the callers here: a bare option name, key_mgmt= with one word,
// or the command-line option -H.
bool lacks(const std::string &name)
{
	const auto l = lacking();
	return std::find(l.begin(), l.end(), name) != l.end();
}

// The list lives as long as the process, so a second interface or network block does not repeat
// the message.
void log_once(const std::string &name, const char *what)
{
	static std::vector<std::string> logged;
	if (std::find(logged.begin(), logged.end(), name) != logged.end()) return;
	logged.push_back(name);
	vx_loginfo("wireless", "the installed wpa_supplicant does not know %s: %s", name.c_str(),
	           what);
}

} // namespace

// Rewrites the finished text line by line, since the daemon rejects a whole file over one option
// it does not know. A line is dropped when its name is among the lacking ones, and a key_mgmt line
// is thinned word by word. Options that probed_options does not ask about pass unchanged, so a new
// line that some builds may lack needs an entry there.
void adapt_to_supplicant(hostapd_section &s)
{
	if (lacking().empty()) return;
	std::string adapted;
	for (const auto &line : words(s.text, "\n")) {
		// The tabs are taken off a view for the comparison; a line that is kept whole is copied
		// with them.
		std::string_view body = line;
		while (!body.empty() && body.front() == '\t') body.remove_prefix(1);
		std::string name(body.substr(0, body.find('=')));
		if (name == "key_mgmt") {
			std::string kept;
			// Nine is the length of "key_mgmt=". On a daemon without SAE, "WPA-PSK SAE" is cut to
			// "WPA-PSK" and the station can still join by passphrase.
			for (const auto &word : words(std::string(body.substr(9)))) {
				if (lacks("key_mgmt=" + word))
					log_once("key_mgmt=" + word, "left out of key_mgmt");
				else
					kept += word + " ";
			}
			// Leaving the line out would make the daemon fall back to its default key management,
			// which is not what was set, so the whole file is given up.
			if (kept.empty()) {
				vx_loginfo("wireless",
				           "the installed wpa_supplicant knows none of %s",
				           line.c_str());
				s.ok = false;
			}
			adapted += "\tkey_mgmt=" + kept + "\n";
		} else if (body.find('=') != std::string_view::npos && lacks(name)) {
			// Without its mode a mesh point would be joined as a station.
			if (name == "mode") s.ok = false;
			log_once(name,
			         name == "mode" ? "the interface is not configured" : "left out");
		} else
			adapted += line + "\n";
	}
	s.text = adapted;
}

void write_sta_ht_options(hostapd_section &s, const char *ifname)
{
	// The default is 1, so an unset shortgi leaves the short guard interval on; an explicit 0
	// turns it off.
	if (is_mac80211(ifname) && nvram_default_matchi(key_of(ifname, "shortgi"), 0, 1))
		put(s, "\tdisable_sgi=1\n");
}

void write_bssid_line(hostapd_section &s, const char *ifname)
{
	std::string key = key_of(ifname, "bssid");
	std::string bssid;
	// Spaces are taken out, wherever they stand, from the first 31 characters; what remains must
	// be a valid address or the file is refused.
	for (char c : nvram_safe_get(key).substr(0, 31))
		if (c != ' ') bssid += c;
	// An empty or all-zero address means no fixed access point: without the line the station may
	// join any that carries the SSID.
	if (bssid.empty() || bssid == "00:00:00:00:00:00") return;
	if (valid_mac(bssid))
		put(s, "\tbssid=%s\n", bssid.c_str());
	else
		s.ok = refused(key.c_str(), "wpa_supplicant BSSID");
}

// Writes the ciphers, key management and frame protection of one enterprise block. It depends on
// the akm list alone and not on the EAP method, so the blocks of one interface get the same lines.
void write_eap_key_mgmt(hostapd_section &s, const char *ifname)
{
	bool eap = any_word(ifname, {"wpa", "wpa2", "wpa3", "wpa3-128", "wpa3-192", "wpa2-sha256",
	                             "wpa2-sha384", "802.1x"});
	std::string pairwise, group;
	collect_ciphers(ifname, pairwise, &group, false);
	if (!pairwise.empty() && eap)
		put(s, "\tpairwise=%s\n\tgroup=%s\n", pairwise.c_str(), group.c_str());
	bool ft = nvram_matchi(key_of(ifname, "ft"), 1);
	std::string line;
	auto word = [&](bool on, const char *w) {
		if (on) line += std::string(w) + " ";
	};
	// With ft on, an akm of "wpa2 wpa3-192" gives "WPA-EAP WPA-EAP-SUITE-B-192 FT-EAP
	// FT-EAP-SHA384".
	word(any_word(ifname, {"wpa", "wpa2", "wpa3"}), "WPA-EAP");
	word(has_word(ifname, "wpa2-sha256"), "WPA-EAP-SHA256");
	word(has_word(ifname, "wpa2-sha384"), "WPA-EAP-SHA384");
	word(has_word(ifname, "wpa3-128"), "WPA-EAP-SUITE-B");
	word(has_word(ifname, "wpa3-192"), "WPA-EAP-SUITE-B-192");
	word(ft && any_word(ifname, {"wpa3-128", "wpa2-sha256", "wpa", "wpa2", "wpa3"}), "FT-EAP");
	word(ft && any_word(ifname, {"wpa3-192", "wpa2-sha384"}), "FT-EAP-SHA384");
	word(has_word(ifname, "802.1x"), "IEEE8021X");
	// An empty key_mgmt line is refused by the daemon: without a word it takes its default.
	if (!line.empty()) put(s, "\tkey_mgmt=%s\n", line.c_str());
	// A list with a method such as peap but no WPA or 802.1x word ends here without an ieee80211w
	// line.
	if (!eap) return;
	int mfp = nvram_default_geti(key_of(ifname, "mfp"), 0);
	bool strong =
	    any_word(ifname, {"wpa3", "wpa3-128", "wpa3-192", "wpa2-sha256", "wpa2-sha384"});
	// With mfp at 0, wpa3 alone requires protected frames (2), while "wpa2 wpa3" makes them
	// optional (1) so that older access points stay within reach.
	if (mfp == 1 || (strong && !any_word(ifname, {"psk", "psk2", "wpa", "wpa2"})))
		put(s, "\tieee80211w=2\n");
	else if (strong || mfp == -1)
		put(s, "\tieee80211w=1\n");
	else if (mfp == 0)
		put(s, "\tieee80211w=0\n");
}

// Each EAP method in the akm list gets a block of its own, so "peap ttls" writes two for the same
// SSID. A null ssid means the setting of the interface.
void write_eap_networks(hostapd_section &s, const char *ifname, const char *ssid, bool ht_options)
{
	for (const char *method : {"tls", "peap", "ttls", "leap"}) {
		if (!has_word(ifname, method)) continue;
		put(s, "network={\n");
		if (ht_options) write_sta_ht_options(s, ifname);
		ssid_line(s, ifname, ssid);
		write_bssid_line(s, ifname);
		put(s, "\tscan_ssid=1\n");
		write_eap_key_mgmt(s, ifname);
		method_lines(s, ifname, method);
		std::string extra_key =
		    key_of(ifname, (std::string(method) + "8021xaddopt").c_str());
		// The extra option comes last in the block and may be one line; a line break in it refuses
		// the whole file.
		std::string extra = nvram_safe_get(extra_key);
		if (!single_line(extra))
			s.ok = refused(extra_key.c_str(), "wpa_supplicant line");
		else if (!extra.empty())
			put(s, "\t%s\n", extra.c_str());
		put(s, "}\n");
	}
}

// Writes the station file and starts nothing. The result is true when the file is in place; after
// false there is none for start_supplicant to find, as the old one is removed before the settings
// are looked at.
bool write_supplicant_config(const char *ifname, int adhoc)
{
	if (!valid_ifname(ifname)) return refused("the station interface", "interface name");
	// A file of an earlier setting must not stay behind with its keys.
	unlink(file_of(ifname).c_str());
	bool mesh = nvram_match(key_of(ifname, "mode"), "mesh");
	store_personal_flags(ifname);
	load_crypto_modules(ifname);
	hostapd_section s;
	if (personal(ifname)) {
		personal_file(s, ifname, adhoc, mesh);
	} else if (enterprise(ifname)) {
		enterprise_header(s, ifname);
		write_eap_networks(s, ifname, nullptr, true);
	} else {
		// An unset akm counts as disabled, which gives an open network with key_mgmt=NONE.
		std::string akm = nvram_default_get(key_of(ifname, "akm"), "disabled");
		if (akm != "disabled" && akm != "wep") {
			vx_loginfo("wireless", "%s: no station file for the security %s", ifname,
			           single_line(akm) ? akm.c_str() : "");
			return false;
		}
		if (akm == "wep") security_led_on(ifname);
		put(s, "ctrl_interface=/var/run/wpa_supplicant\n");
		if (!mesh) put(s, "ap_scan=%d\n", adhoc ? 2 : 1);
		put(s, "network={\n");
		width_lines(s, ifname, false);
		write_sta_ht_options(s, ifname);
		ssid_line(s, ifname, nullptr);
		join_lines(s, ifname, adhoc, mesh);
		put(s, "\tkey_mgmt=NONE\n");
		if (akm == "wep") wep_lines(s, ifname);
		put(s, "}\n");
	}
	return finish(s, ifname);
}

// Each step of the level adds one d, the daemon's switch for more debug output, and s sends it to
// syslog; -B puts the daemon in the background at every level.
std::string supplicant_flags(const char *ifname)
{
	std::string level = nvram_safe_get(key_of(ifname, "wpa_debug"));
	return level == "1" ? "-Bds" : level == "2" ? "-Bdds" : level == "3" ? "-Bddds" : "-B";
}

void start_supplicant(const char *ifname, const supplicant_start &how)
{
	std::string file = file_of(ifname);
	if (!f_exists(file.c_str())) {
		vx_loginfo("wireless", "%s: no station file, wpa_supplicant not started", ifname);
		return;
	}
	// The debug level belongs to the radio, so wlan0.1 reads wlan0_wpa_debug. A name without a dot
	// is taken whole.
	std::string radio = std::string(ifname).substr(0, std::string(ifname).find('.'));
	std::vector<std::string> argv{"wpa_supplicant"};
	if (how.pidfile)
		argv.insert(argv.end(),
		            {"-P", vx_snprintf("/var/run/%s_wpa_supplicant.pid", ifname)});
	// A refused bridge name is logged and left out, and the daemon still starts, just without -b.
	if (!how.bridge.empty()) {
		if (valid_ifname(how.bridge))
			argv.insert(argv.end(), {"-b", how.bridge});
		else
			refused("the bridge of a station", "interface name");
	}
	argv.push_back(supplicant_flags(radio.c_str()));
	argv.push_back(how.driver);
	argv.push_back(std::string("-i") + ifname);
	if (!how.control.empty()) {
		// A daemon that does not know -H would stop at its command line, so the station runs
		// without the option instead.
		if (lacks("-H"))
			log_once("-H", "started without the access point's control socket");
		else
			argv.insert(argv.end(), {"-H", how.control});
	}
	argv.insert(argv.end(), {"-c", file});
	_log_evalpid(argv, nullptr, 0, nullptr);
}

// Writes the file and starts the daemon in one go. A null ssid means the setting of the interface;
// a given one replaces it in each network block written here.
void setup_supplicant(const char *ifname, const char *ssid)
{
	if (!valid_ifname(ifname)) {
		refused("the supplicant's interface", "interface name");
		return;
	}
	unlink(file_of(ifname).c_str());
	store_personal_flags(ifname);
	load_crypto_modules(ifname);
	hostapd_section s;
	bool eap = false;
	if (personal(ifname)) {
		security_led_on(ifname);
		put(s,
		    "ctrl_interface=/var/run/wpa_supplicant\nap_scan=1\nfast_reauth=1\n"
		    "eapol_version=%s\n",
		    eapol_version(s, ifname).c_str());
		if (has_word(ifname, "psk3")) put(s, "\tsae_groups=19 20 21\n");
		put(s, "network={\n");
		ssid_line(s, ifname, ssid);
		write_bssid_line(s, ifname);
		put(s, "\tscan_ssid=1\n");
		key_mgmt_line(s, ifname);
		int mfp = nvram_default_geti(key_of(ifname, "mfp"), 0);
		if (mfp == -1) put(s, "\tieee80211w=1\n");
		if (mfp == 0) put(s, "\tieee80211w=0\n");
		if (mfp == 1) put(s, "\tieee80211w=2\n");
		cipher_lines(s, ifname, false);
		store_personal_flags(ifname);
		credential_lines(s, ifname);
		put(s, "}\n");
	} else if (enterprise(ifname)) {
		eap = true;
		enterprise_header(s, ifname);
		write_eap_networks(s, ifname, ssid, false);
	} else {
		std::string akm = nvram_safe_get(key_of(ifname, "akm"));
		// Unlike in write_supplicant_config an empty akm is not taken as disabled: nothing is
		// started, and the earlier file is already gone.
		if (akm != "disabled" && akm != "wep") return;
		put(s, "ctrl_interface=/var/run/wpa_supplicant\nap_scan=1\nnetwork={\n");
		ssid_line(s, ifname, ssid);
		write_bssid_line(s, ifname);
		put(s, "\tscan_ssid=1\n\tkey_mgmt=NONE\n");
		if (akm == "wep") wep_lines(s, ifname);
		put(s, "}\n");
	}
	// The driver is not touched and no daemon started until the file is written.
	if (!finish(s, ifname)) return;
	if (eap) eval_va("iwpriv", ifname, "hostroaming", "2");
	// The bridge is named for a bridged client alone: the LAN bridge for an enterprise network,
	// otherwise the one getBridge gives for the interface.
	supplicant_start how;
	how.driver = "-Dwext";
	// A client bridge is bridged like a WDS station: its EAPOL frames go by the bridge.
	if (nvram_matchi(key_of(ifname, "bridged"), 1) &&
	    one_of(nvram_safe_get(key_of(ifname, "mode")),
	           {"wdssta", "mesh", "wdssta_mtik", "wet"}))
		how.bridge = eap ? nvram_safe_get("lan_ifname") : getBridge(ifname);
	start_supplicant(ifname, how);
}

int supplicant_main(int argc, char **argv)
{
	if (argc < 2 || !valid_ifname(argv[1])) {
		fprintf(stderr, "usage: %s <interface> [ssid]\n", argv[0]);
		return 1;
	}
	// Without an SSID argument the null pointer makes ssid_line read the setting. The exit status
	// tells whether the arguments were usable, not whether the daemon runs.
	setup_supplicant(argv[1], argc > 2 ? argv[2] : nullptr);
	return 0;
}
