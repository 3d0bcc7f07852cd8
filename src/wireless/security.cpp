// The security lines of an access point: none, WEP, the WPA family, 802.1X with RADIUS.
#include "platform/addresses.h"
#include "platform/board.h"
#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace
{

// Turns the akm words of one access point into hostapd lines and reports whether all of the
// checked values were usable. write_security picks a single branch: WEP first, then "disabled",
// then the WPA family, then RADIUS without WPA. Each branch fills a section and appends its text
// even when a value was refused, so the caller must go by the returned flag and not by the text.
// The WPA branch also writes to the store: flags for the akm words and, when it falls back to the
// older "crypto" key, the cipher flags that collect_ciphers reads on the next run.
std::string key_of(const char *bss, const char *suffix) { return std::string(bss) + "_" + suffix; }

// The akm key is a list, so several words can hold at once: "psk2 psk3" is a mixed WPA2 and WPA3
// network.
bool has_word(const char *bss, const char *word) { return nvhas(key_of(bss, "akm"), word); }

bool any_word(const char *bss, std::initializer_list<const char *> list)
{
	return std::any_of(list.begin(), list.end(),
	                   [&](const char *w) { return has_word(bss, w); });
}

// hostapd reads "|mac=", "|vlanid=", "|pk=" and "|id=" in an SAE password as fields of their own
// and has no literal form for them: such a password would not be the one the owner set.
bool sae_fields(std::string_view password)
{
	for (const char *field : {"|mac=", "|vlanid=", "|pk=", "|id="})
		if (password.find(field) != std::string_view::npos) return true;
	return false;
}

// In hostapd a lower level says more, so the stored scale is not copied straight: a stored 3, the
// most detailed, becomes level 0. Any other value than 1, 2 or 3 leaves the syslog level line out.
// The -1 selects all modules.
void logger_lines(hostapd_section &s, const char *bss)
{
	put(s, "logger_syslog=-1\n");
	std::string level = nvram_safe_get(key_of(bss, "wpa_debug"));
	if (level == "1") put(s, "logger_syslog_level=1\n");
	if (level == "2") put(s, "logger_syslog_level=2\n");
	if (level == "3") put(s, "logger_syslog_level=0\n");
	put(s, "logger_stdout=-1\nlogger_stdout_level=2\n");
}

} // namespace

// A WEP key: 10, 26 or 32 hex digits, or 5, 13 or 16 printable characters (written quoted).
void wep_key_lines(hostapd_section &s, const char *bss)
{
	std::string authmode = nvram_safe_get(key_of(bss, "authmode"));
	// A bit field in hostapd: 1 is open, 2 is shared key, and 3 allows both. An unset or unknown
	// mode means open.
	put(s, "auth_algs=%d\n", authmode == "shared" ? 2 : authmode == "auto" ? 3 : 1);
	// The store counts keys from 1 and hostapd from 0, so key1 becomes wep_key0. A malformed key
	// does not end the loop, so each bad one is reported.
	for (int i = 1; i <= 4; i++) {
		std::string key = vx_snprintf("%s_key%d", bss, i);
		std::string value = nvram_safe_get(key);
		if (value.empty()) continue;
		if (auto text = wep_key_text(value))
			put(s, "wep_key%d=%s\n", i - 1, text->c_str());
		else
			s.ok = refused(key.c_str(), "hostapd WEP key");
	}
	// An unset or out-of-range index is key 1: hostapd refuses the file for anything else, and
	// with it every access point of the router.
	long index = parse_int(nvram_safe_get(key_of(bss, "key")), 1, 4).value_or(1);
	put(s, "wep_default_key=%ld\n", index - 1);
}

namespace
{

void wep_lines(hostapd_section &s, const char *bss)
{
	security_led_on(bss);
	logger_lines(s, bss);
	wep_key_lines(s, bss);
}

// The address the RADIUS server knows this access point by.
std::string own_address(hostapd_section &s, const char *bss)
{
	// The order of choice is the stored address, then the WAN address, then the LAN address. Only
	// a stored one also binds the RADIUS client to it through radius_client_addr.
	std::string local = nvram_default_get(key_of(bss, "local_ip"), "0.0.0.0");
	if (local != "0.0.0.0") {
		if (!valid_ipv4(local)) {
			s.ok = refused(key_of(bss, "local_ip").c_str(), "hostapd address");
			// The empty result makes radius_block leave out own_ip_addr; the refusal itself is
			// kept in s.ok.
			return "";
		}
		put(s, "radius_client_addr=%s\n", local.c_str());
		return local;
	}
	// With the WAN disabled its address is not asked for at all; an empty WAN address leads to the
	// LAN address too.
	if (nvram_match("wan_proto", "disabled")) return get_lan_ipaddr();
	std::string wan = get_wan_ipaddr();
	return wan.empty() ? get_lan_ipaddr() : wan;
}

// The prefix names the store keys and the kind names the hostapd lines: "auth" with "radius2"
// reads the radius2 keys and writes auth_server_addr. hostapd applies port and secret lines to the
// server address before them, so the three are written together and in this order. A bad address
// or port writes none of them.
void server_lines(hostapd_section &s, const char *bss, const char *kind, const char *prefix)
{
	std::string addr_key = vx_snprintf("%s_%s_ipaddr", bss, prefix);
	std::string addr = nvram_safe_get(addr_key);
	if (!valid_ipv4(addr)) {
		s.ok = refused(addr_key.c_str(), "hostapd RADIUS server");
		return;
	}
	std::string port_key = vx_snprintf("%s_%s_port", bss, prefix);
	auto port = parse_port(nvram_safe_get(port_key));
	if (!port) {
		s.ok = refused(port_key.c_str(), "hostapd RADIUS port");
		return;
	}
	// hostapd refuses an empty secret, and with it the file of every radio.
	std::string secret_key = vx_snprintf("%s_%s_key", bss, prefix);
	std::string secret = text_of(s, secret_key);
	if (secret.empty()) s.ok = refused(secret_key.c_str(), "hostapd RADIUS secret");
	put(s, "%s_server_addr=%s\n%s_server_port=%d\n%s_server_shared_secret=%s\n", kind,
	    addr.c_str(), kind, *port, kind, secret.c_str());
}

// The order of the servers counts: hostapd takes the first auth server as the primary and later
// ones as fallbacks.
void radius_block(hostapd_section &s, const char *bss)
{
	put(s, "ieee8021x=1\n");
	std::string own = own_address(s, bss);
	if (valid_ipv4(own)) put(s, "own_ip_addr=%s\n", own.c_str());
	put(s, "eap_server=0\nauth_algs=1\n");
	if (auto retry = number_of(s, key_of(bss, "radius_retry"), "600", 0, 86400))
		put(s, "radius_retry_primary_interval=%ld\n", *retry);
	// The text goes through "%s" so that a percent sign in it is not read as a format.
	put(s, "%s", hostapd_eap_get_types().c_str());
	server_lines(s, bss, "auth", "radius");
	// The second server is optional: an unset or zero address or a missing port skips it, while
	// the first server is refused in that case.
	std::string second = nvram_default_get(key_of(bss, "radius2_ipaddr"), "0.0.0.0");
	if (!second.empty() && second != "0.0.0.0" && !nvram_empty(key_of(bss, "radius2_port")))
		server_lines(s, bss, "auth", "radius2");
	if (nvram_match(key_of(bss, "acct"), "1")) server_lines(s, bss, "acct", "acct");
}

// Without the flag, clients do a full authentication each time, as both opportunistic and ordinary
// PMKSA caching are off.
void caching_lines(hostapd_section &s, bool sae)
{
	put(s, sae ? "okc=1\n" : "okc=0\ndisable_pmksa_caching=1\n");
}

} // namespace

// Adds to what the strings already hold. With "ccmp" and "tkip" set and mesh off, pairwise gets
// "CCMP TKIP" and the candidates are CCMP, TKIP, TKIP, from which an empty group becomes "CCMP
// TKIP".
void collect_ciphers(const char *ifname, std::string &pairwise, std::string *group, bool mesh)
{
	std::vector<std::string> candidates;
	auto attach = [](std::string &text, const std::string &word) {
		if (!text.empty()) text += ' ';
		text += word;
	};
	auto flag = [&](const char *suffix) { return nvram_match(key_of(ifname, suffix), "1"); };
	auto add = [&](const char *cipher, const char *groups) {
		attach(pairwise, cipher);
		for (auto &w : words(groups)) candidates.push_back(w);
	};
	// A mesh does not get TKIP as a group cipher from this flag.
	if (flag("ccmp")) add("CCMP", mesh ? "CCMP" : "CCMP TKIP");
	if (flag("tkip")) add("TKIP", "TKIP");
	if (flag("ccmp-256")) add("CCMP-256", "CCMP-256 GCMP-256 GCMP CCMP");
	// The Suite B words bring their cipher along even when the cipher flag is not set.
	if (flag("gcmp-256") || has_word(ifname, "wpa3-192")) add("GCMP-256", "GCMP-256 GCMP CCMP");
	if (flag("gcmp") || has_word(ifname, "wpa3-128")) add("GCMP", "GCMP CCMP");
	if (!group) return;
	for (const auto &w : candidates) {
		// Split again for each candidate, so words added a moment ago and words the caller passed
		// in both count as present.
		auto present = words(*group);
		if (std::find(present.begin(), present.end(), w) == present.end())
			attach(*group, w);
	}
}

bool write_hostapd_security(std::string &out, const char *bss, int header)
{
	hostapd_section s;
	static constexpr const char *stored_words[] = {
	    "psk",  "psk2",        "psk2-sha256", "psk3", "owe",      "wpa",
	    "wpa2", "wpa2-sha256", "wpa2-sha384", "wpa3", "wpa3-128", "wpa3-192",
	};
	// These flags overlap and can all be true for one list of words. Note that sae also covers
	// "owe" and the wpa3 words, so code meant for SAE passwords tests "psk3" itself.
	bool legacy = any_word(bss, {"psk", "psk2", "wpa", "wpa2"});
	bool modern = any_word(bss, {"owe", "psk3", "wpa3", "wpa3-128", "wpa3-192", "wpa2-sha256",
	                             "wpa2-sha384", "psk2-sha256"});
	bool sae = any_word(bss, {"owe", "psk3", "wpa3", "wpa3-128", "wpa3-192"});
	bool sha2 = any_word(bss, {"wpa2-sha256", "wpa2-sha384", "psk2-sha256"});
	bool eap = any_word(
	    bss, {"wpa", "wpa2", "wpa3", "wpa3-128", "wpa3-192", "wpa2-sha256", "wpa2-sha384"});
	security_led_on(bss);
	std::string bridge = getBridge(bss);
	if (nvram_match(key_of(bss, "bridged"), "1") && !bridge.empty())
		put(s, "bridge=%s\n", bridge.c_str());
	logger_lines(s, bss);
	if (auto version = number_of(s, key_of(bss, "eapol_version"), "1", 1, 3))
		put(s, "eapol_version=%ld\n", *version);
	put(s, "eapol_key_index_workaround=0\n");
	if (nvram_default_matchi(key_of(bss, "disable_eapol_key_retries"), 1, 0))
		put(s, "wpa_disable_eapol_key_retries=1\n");
	if (nvram_match(key_of(bss, "ssid_protection"), "1")) put(s, "ssid_protection=1\n");
	// A bit field: 1 is WPA and 2 is RSN, so "psk psk2" gives 3 and "psk2" alone gives 2.
	int wpa = (any_word(bss, {"psk", "wpa"}) ? 1 : 0) +
	          (any_word(bss, {"psk2", "psk3", "owe", "wpa2", "wpa3", "wpa3-192", "wpa3-128",
	                          "wpa2-sha256", "wpa2-sha384", "psk2-sha256"})
	               ? 2
	               : 0);
	put(s, "wpa=%d\n", wpa);
	// Only sets flags to 1; the flag of a word no longer in the list is not cleared here.
	for (const char *word : stored_words)
		if (has_word(bss, word)) nvram_nseti(1, "%s_%s", bss, word);

	int mfp = nvram_default_geti(key_of(bss, "mfp"), 0);
	// 2 demands protected management frames, 1 offers them. "psk3" alone gives 2 whatever mfp
	// says, "psk2 psk3" gives 1 so that older clients can still join, or 2 if mfp is 1, and "psk2"
	// with mfp 0 gives 0.
	int rule = modern && !legacy ? 2 : mfp == 1 ? 2 : (mfp == -1 || modern) ? 1 : 0;
	if (rule) {
		put(s, "ieee80211w=%d\n", rule);
		// Matters in the mixed case, where the rule is 1: SAE clients must then still use
		// protected frames.
		if (sae) put(s, "sae_require_mfp=1\n");
	} else if (nvram_default_matchi(key_of(bss, "mbo"), 1, 0))
		put(s, "ieee80211w=1\n");
	else if (mfp == 0)
		put(s, "ieee80211w=0\n");

	// Passphrases are 8 to 63 printable characters, keys 64 hex digits: anything else would
	// leave hostapd without a key (or give it a line of the owner's choosing).
	bool psk = any_word(bss, {"psk", "psk2", "psk2-sha256"});
	// Only a network without any PSK word uses the separate SAE password. In a mixed one both
	// kinds of client share wpa_psk, as hostapd takes the passphrase for SAE when no sae_password
	// is given.
	if (has_word(bss, "psk3") && !psk) {
		std::string key = key_of(bss, "sae_key");
		std::string value = nvram_safe_get(key);
		if (!value.empty() && printable_ascii(value) && !sae_fields(value))
			put(s, "sae_password=%s\n", value.c_str());
		else
			s.ok = refused(key.c_str(), "hostapd SAE password");
	} else if (psk || has_word(bss, "psk3")) {
		std::string key = key_of(bss, "wpa_psk");
		std::string value = nvram_safe_get(key);
		if (value.size() == 64 && hex_digits(value))
			put(s, "wpa_psk=%s\n", value.c_str());
		else if (value.size() >= 8 && value.size() <= 63 && printable_ascii(value))
			put(s, "wpa_passphrase=%s\n", value.c_str());
		else
			s.ok = refused(key.c_str(), "hostapd passphrase");
	}

	bool ft = nvram_matchi(key_of(bss, "ft"), 1);
	std::string mgmt;
	auto mgmt_word = [&](bool on, const char *word) {
		if (on) mgmt += std::string(word) + " ";
	};
	mgmt_word(any_word(bss, {"psk", "psk2"}), "WPA-PSK");
	mgmt_word(has_word(bss, "psk3"), "SAE");
	mgmt_word(has_word(bss, "owe"), "OWE");
	mgmt_word(has_word(bss, "psk2-sha256"), "WPA-PSK-SHA256");
	mgmt_word(any_word(bss, {"wpa", "wpa2", "wpa3"}), "WPA-EAP");
	mgmt_word(has_word(bss, "wpa2-sha256"), "WPA-EAP-SHA256");
	mgmt_word(has_word(bss, "wpa2-sha384"), "WPA-EAP-SHA384");
	mgmt_word(has_word(bss, "wpa3-128"), "WPA-EAP-SUITE-B");
	mgmt_word(has_word(bss, "wpa3-192"), "WPA-EAP-SUITE-B-192");
	// The FT methods are added to the plain ones and do not replace them, so clients without fast
	// roaming can still join.
	if (ft) {
		mgmt_word(has_word(bss, "psk3"), "FT-SAE");
		mgmt_word(psk, "FT-PSK");
		mgmt_word(has_word(bss, "wpa3-192"), "FT-EAP-SHA384");
		mgmt_word(any_word(bss, {"wpa2-sha256", "wpa3-128", "wpa2-sha384", "wpa", "wpa2",
		                         "wpa3"}),
		          "FT-EAP");
	}
	put(s, "wpa_key_mgmt=%s\n", mgmt.c_str());
	if (has_word(bss, "owe")) {
		std::string key = key_of(bss, "owe_ifname");
		std::string ifname = nvram_safe_get(key);
		if (ifname.empty() || valid_ifname(ifname))
			put(s, "owe_transition_ifname=%s\n", ifname.c_str());
		else
			s.ok = refused(key.c_str(), "hostapd interface");
		put(s, "owe_groups=19 20 21\n");
	}
	if (has_word(bss, "psk3")) put(s, "sae_groups=19 20 21\n");
	// With "owe" as the only word no FT method is listed above, so the roaming lines are left out
	// as well.
	bool not_only_owe =
	    any_word(bss, {"psk", "psk2", "psk3", "wpa", "wpa2", "wpa3", "wpa3-128", "wpa3-192",
	                   "wpa2-sha256", "wpa2-sha384", "psk2-sha256"});
	if (ft && not_only_owe) {
		// The identifier also serves as the R0 key holder name of fast roaming, which is 1 to 48
		// octets long.
		std::string nas = text_of(s, key_of(bss, "nas"));
		if (nas.empty() || nas.size() > 48)
			s.ok = refused(key_of(bss, "nas").c_str(), "hostapd NAS identifier");
		std::string domain_key = key_of(bss, "domain");
		std::string domain = nvram_safe_get(domain_key);
		// The mobility domain is two octets written as hex, such as a1b2.
		if (domain.size() != 4 || !hex_digits(domain))
			s.ok = refused(domain_key.c_str(), "hostapd mobility domain");
		put(s, "nas_identifier=%s\nmobility_domain=%s\n", nas.c_str(), domain.c_str());
		if (auto over_ds = number_of(s, key_of(bss, "ft_over_ds"), "0", 0, 1))
			put(s, "ft_over_ds=%ld\n", *over_ds);
		put(s, "ft_psk_generate_local=1\npmk_r1_push=1\n");
		// Counted in time units of 1.024 ms, so the default of 1000 is about one second.
		if (auto deadline = number_of(s, key_of(bss, "deadline"), "1000", 1000, 65535))
			put(s, "reassociation_deadline=%ld\n", *deadline);
	}
	if (eap) radius_block(s, bss);

	std::string pairwise;
	// Only the pairwise list is wanted here, so the group is null and the candidates are dropped.
	collect_ciphers(bss, pairwise, nullptr, false);
	if (!pairwise.empty()) {
		put(s, "wpa_pairwise=%s\n", pairwise.c_str());
		// The 192-bit word is tested before the 128-bit one, so it decides when both are present.
		if (has_word(bss, "wpa3-192"))
			put(s, "group_mgmt_cipher=BIP-GMAC-256\nokc=1\n");
		else if (has_word(bss, "wpa3-128"))
			put(s, "group_mgmt_cipher=BIP-GMAC-128\nokc=1\n");
		else if (mfp == -1 || mfp == 1 || any_word(bss, {"owe", "psk3", "wpa3"}) || sha2) {
			put(s, "group_mgmt_cipher=AES-128-CMAC\n");
			caching_lines(s, sae);
		} else
			caching_lines(s, false);
	} else {
		// Reached only when neither a cipher flag nor a Suite B word gave a cipher: the choice
		// then comes from the single "crypto" key.
		std::string crypto_key = key_of(bss, "crypto");
		std::string crypto = nvram_safe_get(crypto_key);
		static constexpr struct {
			const char *value, *flags, *pairwise;
		} choices[] = {
		    {"aes", "ccmp", "CCMP"},  {"ccmp-256", "ccmp-256", "CCMP-256"},
		    {"gcmp", "gcmp", "GCMP"}, {"gcmp-256", "gcmp-256", "GCMP-256"},
		    {"tkip", "tkip", "TKIP"}, {"tkip+aes", "ccmp tkip", "TKIP CCMP"},
		};
		bool chosen = false;
		for (const auto &c : choices) {
			if (crypto != c.value) continue;
			chosen = true;
			// The flags stored here send the next run through collect_ciphers instead: "tkip+aes"
			// sets ccmp and tkip, which then gives "CCMP TKIP".
			for (const auto &f : words(c.flags))
				nvram_nseti(1, "%s_%s", bss, f.c_str());
			// 802.11n does not allow TKIP as the pairwise cipher, so n is turned off for a
			// TKIP-only network, but only when header is 0.
			if (crypto == "tkip" && header == 0) put(s, "ieee80211n=0\n");
			put(s, "wpa_pairwise=%s\n", c.pairwise);
		}
		// Without a cipher hostapd would take TKIP and turn HT and VHT off for the whole
		// radio: no cipher named means CCMP.
		if (!chosen) {
			// This refusal does not clear s.ok: the access point still comes up, with CCMP.
			if (!crypto.empty()) refused(crypto_key.c_str(), "hostapd cipher");
			put(s, "wpa_pairwise=CCMP\n");
		}
		caching_lines(s, sae);
	}
	// There is no default here. The upper bound is one year in seconds, 31536000, and 0 turns the
	// periodic rekeying off in hostapd.
	if (auto rekey = number_of(s, key_of(bss, "wpa_gtk_rekey"), nullptr, 0, 86400 * 365))
		put(s, "wpa_group_rekey=%ld\n", *rekey);
	put(s, "wpa_strict_rekey=%d\n",
	    nvram_default_geti(key_of(bss, "wpa_strict_rekey"), 0) ? 1 : 0);
	out += s.text;
	return s.ok;
}

// WEP wins over any other word in the list. Words of the WPA family win over "radius", whose
// server lines they get through write_hostapd_security when one of them uses EAP.
bool write_security(std::string &out, const char *bss, int header)
{
	if (has_word(bss, "wep")) {
		hostapd_section s;
		wep_lines(s, bss);
		out += s.text;
		return s.ok;
	}
	if (nvram_match(key_of(bss, "akm"), "disabled")) return true;
	if (any_word(bss, {"psk", "psk2", "psk3", "wpa", "wpa2", "wpa3", "owe", "wpa3-128",
	                   "wpa3-192", "wpa2-sha256", "wpa2-sha384", "psk2-sha256"}))
		return write_hostapd_security(out, bss, header);
	// 802.1X without WPA: the RADIUS lines stand alone, with no wpa or cipher line.
	if (has_word(bss, "radius")) {
		hostapd_section s;
		radius_block(s, bss);
		out += s.text;
		return s.ok;
	}
	// An empty or unknown akm ends like "disabled": nothing is written and the result is true.
	return true;
}
