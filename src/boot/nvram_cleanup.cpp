// The configuration clean-up at every boot: run-time leftovers of the previous run, values of
// older releases, then the layout migrations, each run once by the store's version number.
#include "boot/boot.h"

#include "platform/board.h"
#include "platform/store.h"
#include "platform/sys.h"

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>

// ---- text rewrites -----------------------------------------------------------------------

std::optional<std::string> normalise_queue_list(std::string_view list, size_t required,
                                                size_t words_per_entry, bool drop_daemon_entries)
{
	// Each entry ends in '|' and is padded with "0" to words_per_entry. With 3 required and 5 per
	// entry, "a b c |d e f 7|" becomes "a b c 0 0 | d e f 7 0 |". An empty list gives an empty
	// result, not nullopt.
	std::string out;
	for (size_t bar; (bar = list.find('|')) != std::string_view::npos;) {
		std::vector<std::string> entry = words(list.substr(0, bar));
		list.remove_prefix(bar + 1);
		// One bad entry refuses the whole list, an empty one between two bars included, so the
		// caller never stores a partial result.
		if (entry.size() < required || entry.size() > words_per_entry) return std::nullopt;
		for (const std::string &word : entry)
			if (word.size() > 31) return std::nullopt;
		// Entries the daemons added for their own sessions.
		if (drop_daemon_entries && entry.size() > 3 &&
		    (entry[3] == "hostapd" || entry[3] == "pppd"))
			continue;
		entry.resize(words_per_entry, "0");
		if (!out.empty()) out += ' ';
		for (const std::string &word : entry) out += word + ' ';
		out += '|';
	}
	// Words behind the last '|' are an entry without its end; blanks there are accepted.
	if (!words(list).empty()) return std::nullopt;
	return out;
}

// The digit is required: "ath0" and "ath1.2" match, while "ath" alone or "athlete" does not.
static bool old_wireless_name(std::string_view word)
{
	return word.size() > 3 && word.starts_with("ath") && word[3] >= '0' && word[3] <= '9';
}

// "ath0_ssid" becomes "wlan0_ssid" and "bat_ath1" becomes "bat_wlan1". An old name elsewhere in
// the key is left alone.
std::string rename_ath_key(std::string_view key)
{
	if (old_wireless_name(key)) return "wlan" + std::string(key.substr(3));
	if (key.starts_with("bat_") && old_wireless_name(key.substr(4)))
		return "bat_wlan" + std::string(key.substr(7));
	return std::string(key);
}

// Only the start of a blank-separated word is examined: "ath0  ath1" becomes "wlan0  wlan1", but
// "br0>ath0" stays. Lists with the interface inside an entry therefore need the rewriters further
// down.
std::string rename_ath_words(std::string_view value)
{
	static constexpr std::string_view blanks = " \t\r\n";
	std::string out;
	size_t at = 0;
	while (at < value.size()) {
		size_t start = value.find_first_not_of(blanks, at);
		// Copies the blanks as they were. When no word follows, start is npos and the count runs
		// to the end, so trailing blanks survive too.
		out += value.substr(at, start - at);
		if (start == std::string_view::npos) break;
		size_t end = value.find_first_of(blanks, start);
		std::string_view word = value.substr(start, end - start);
		if (old_wireless_name(word)) out += "wlan";
		out += old_wireless_name(word) ? word.substr(3) : word;
		// After the last word end is npos, which is beyond the size and ends the loop.
		at = end;
	}
	return out;
}

// Numbers from 16 to 31 are multiplied by 1000 unless the table moves them: "1 16 18 21" becomes
// "1 16000 19000 18000". Lower numbers and words that are no plain number are kept.
std::string renumber_port_vlans(std::string_view list)
{
	// The link options of the older numbering, in their new places.
	static constexpr std::pair<int, int> moved[] = {
	    {18, 19000}, {19, 20000}, {20, 21000}, {21, 18000}};
	std::string out;
	for (const std::string &word : words(list)) {
		int number = 0;
		auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), number);
		std::string renumbered = word;
		// The whole word has to be a number: "18x" stops the parser early and is kept as it is.
		if (error == std::errc{} && end == word.data() + word.size() && number >= 16 &&
		    number <= 31) {
			int code = number * 1000;
			for (const auto &[old_code, new_code] : moved)
				if (number == old_code) code = new_code;
			renumbered = std::to_string(code);
		}
		if (!out.empty()) out += ' ';
		out += renumbered;
	}
	return out;
}

// ---- clean-up ----------------------------------------------------------------------------

static void unset_numbered(const char *format, int first, int last)
{
	// Both ends are included: 0 to 999 covers a thousand keys.
	for (int i = first; i <= last; i++) nvram_safe_unset(vx_snprintf(format, i));
}

static void clear_leftovers()
{
	for (const char *key : {"wl0_hwaddr", "action_service", "sshd_keyready"})
		nvram_safe_unset(key);
	// Unlike the keys above, these stay in the store with an empty value.
	for (const char *key : {"wan_get_dns", "openvpn_get_dns", "ddns_change", "wan_get_domain",
	                        "ping_ip", "ping_times", "filter_port", "upnp_wan_proto"})
		nvram_set(key, "");
	nvram_set("filter_id", "1");
	unset_numbered("forward_port%d", 0, 999);
	nvram_set("forward_cur", "0");
	if (check_hw_type() == 6) {
		nvram_set("opo", "0");
		nvram_set("ag0", "0");
	}
}

static void fix_old_values()
{
	for (int port = 1; port <= 4; port++)
		if (nvram_nmatch("full", "svqos_port%dbw", port))
			nvram_nset("FULL", "svqos_port%dbw", port);
	unset_numbered("filter_services%d", 0, 7);
	unset_numbered("tod%d_enabled", 1, 20);
	for (const char *key : {"3gcontrol", "3gdata", "wan_3g_mode", "wan_3g_signal",
	                        "wan_3g_status", "wan_3g_imsi"})
		nvram_safe_unset(key);
	unset_numbered("wlan%d_off", 0, 7);
	// Old numeric switches become words. Neither new word matches a test here, so running this at
	// every boot changes nothing further.
	for (const char *key : {"openvpn_lzo", "openvpncl_lzo"}) {
		if (nvram_match(key, "0")) nvram_set(key, "no");
		if (nvram_match(key, "1")) nvram_set(key, "adaptive");
	}
	for (const char *key : {"vdsl_state", "fromvdsl", "do_reboot"}) nvram_safe_unset(key);
	nvram_set("auth_time", "0");
	nvram_set("dist_type", "std");
	// The two values are reset as a pair: if either is missing, the other one is overwritten as
	// well.
	if (nvram_empty("hopseq") || nvram_empty("hopdwell")) {
		nvram_set("hopdwell", "1000");
		nvram_set("hopseq", "0");
	}
	nvram_safe_unset("lasthour");

	// The queueing disciplines this build has.
	std::string aqd = nvram_safe_get("svqos_aqd");
	// An unset key becomes sfq as well. set_default_qdisc in sysinit.cpp knows the same three
	// names, so a new discipline has to be added in both places.
	if (aqd != "fq_codel" && aqd != "pie" && aqd != "sfq") nvram_set("svqos_aqd", "sfq");
}

// A malformed list is left as it was: cutting it off would lose the entries behind the fault.
static void normalise_queue_key(const char *key, size_t required, size_t words_per_entry,
                                bool drop_daemon_entries)
{
	// An absent key stays absent instead of being created with an empty list.
	if (!nvram_exists(key)) return;
	std::optional<std::string> list = normalise_queue_list(
	    nvram_safe_get(key), required, words_per_entry, drop_daemon_entries);
	if (!list) {
		vx_loginfo("nvram", "%s holds a malformed entry: left as it was", key);
		return;
	}
	nvram_set(key, *list);
}

// ---- migrations --------------------------------------------------------------------------

// Lists whose entries name an interface in one field, in the layout they had before the
// wireless interfaces were renamed.
struct interface_list {
	const char *key;
	int fields;
	// Counted from 0: in bridgesif the interface is the second field.
	int interface_field;
	char separator;
	bool separator_after_last;
	std::array<const char *, 10> missing; // what a missing field becomes (nullptr: empty)
};
static constexpr interface_list interface_lists[] = {
    {"bridgesif", 6, 1, '>', false, {nullptr, nullptr, nullptr, "0", "1", "100"}},
    {"vlan_tags", 3, 0, '>', false, {}},
    {"mdhcpd", 5, 0, '>', false, {}},
    {"olsrd_interfaces", 10, 0, '>', false, {}},
};

// A short entry is filled up to the full number of fields. For bridgesif "br0>ath0" becomes
// "br0>wlan0>>0>1>100": the third field has no default and stays empty, the last three come from
// the missing table.
static std::string rewrite_interface_list(std::string_view list, const interface_list &form)
{
	std::string out;
	for (const std::string &entry : words(list)) {
		if (!out.empty()) out += ' ';
		for (int i = 0; i < form.fields; i++) {
			std::string field = getentrybyidx(entry, i).value_or(
			    form.missing[i] ? form.missing[i] : "");
			if (i == form.interface_field) field = rename_ath_words(field);
			out += field;
			if (i + 1 < form.fields || form.separator_after_last) out += form.separator;
		}
	}
	return out;
}

// The separators of a static_route entry, as the routes handler splits it.
static constexpr char static_route_separators[] = "><:,";

// Five fields are written out with ':' behind each, the fifth being the interface; what follows is
// copied untouched. "a>b>c>d>ath0>e>f" becomes "a:b:c:d:wlan0:e>f", and the short "a:b" becomes
// "a:b::::".
std::string rewrite_static_routes(std::string_view list)
{
	std::string out;
	for (const std::string &entry : words(list)) {
		if (!out.empty()) out += ' ';
		std::string_view rest = entry;
		for (int i = 0; i < 5; i++) {
			size_t end = rest.find_first_of(static_route_separators);
			std::string field(rest.substr(0, end));
			out += (i == 4 ? rename_ath_words(field) : field) + ":";
			rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
		}
		out += rest;
	}
	return out;
}

// False when there is no memory for the whole store.
static bool rename_wireless_interfaces()
{
	size_t size = nvram_size();
	// A private copy of the store, so that keys can be removed and set while the loop walks over
	// it. The nothrow form turns a failed allocation into a null pointer, which the next line
	// reports as false.
	std::unique_ptr<char[]> dump(new (std::nothrow) char[size]);
	if (!dump || nvram_getall(dump.get(), size) != 0) return false;
	// The dump is a run of key=value strings, each closed by a zero byte; an empty string marks
	// its end.
	for (const char *pair = dump.get(); *pair; pair += strlen(pair) + 1) {
		std::string_view text = pair;
		size_t equals = text.find('=');
		std::string_view key = text.substr(0, equals), value = text.substr(equals + 1);
		std::string new_key = rename_ath_key(key), new_value = rename_ath_words(value);
		if (new_key == key && new_value == value) continue;
		if (new_key != key) nvram_unset(key);
		nvram_set(new_key, new_value);
	}
	// Second pass, over values the loop above has already stored: it reaches the interface names
	// that do not stand at the start of a word.
	for (const interface_list &form : interface_lists)
		if (nvram_exists(form.key))
			nvram_set(form.key, rewrite_interface_list(nvram_safe_get(form.key), form));
	if (nvram_exists("static_route"))
		nvram_set("static_route", rewrite_static_routes(nvram_safe_get("static_route")));
	return true;
}

// Reads the version from the store at each call. A step that raises nvram_ver is thus seen by the
// next test, and an old store passes through the steps in ascending order within one boot.
static bool below(int version) { return nvram_geti("nvram_ver") < version; }

void start_nvram()
{
	clear_leftovers();
	fix_old_values();
	// Entries of svqos_macs have 4 to 6 words and lose those of hostapd and pppd; svqos_ips has 3
	// to 5 words and keeps them all.
	normalise_queue_key("svqos_macs", 4, 6, true);
	normalise_queue_key("svqos_ips", 3, 5, false);

	// A store without router_name is rebuilt from the factory defaults next
	// (start_restore_defaults): migrating it would only remove the switch keys the board
	// initialisation stored.
	if (!nvram_exists("router_name")) return;

	if (below(5)) {
		nvram_set("nvram_ver", "5");
		nvram_set("block_multicast", "1");
		if (!rename_wireless_interfaces()) {
			vx_loginfo("nvram", "no memory to read the store: migration stopped");
			return;
		}
		nvram_async_commit();
	}
	if (below(6)) {
		nvram_set("nvram_ver", "6");
		nvram_set("portvlan_count", "16");
		// Covers port0vlans to port6vlans; a port without a key does not get one.
		for (int port = 0; port <= 6; port++) {
			std::string key = vx_snprintf("port%dvlans", port);
			if (nvram_exists(key))
				nvram_set(key, renumber_port_vlans(nvram_safe_get(key)));
		}
		nvram_set("portvlanlist", "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15");
	}
	if (below(7)) {
		nvram_set("nvram_ver", "7");
		nvram_set("wifi_display", "wlan0");
	}
	// Nothing but the number changes: stores of version 7 and 8 both go to 9.
	if (below(9)) nvram_set("nvram_ver", "9");
	if (below(10)) {
		nvram_set("nvram_ver", "10");
		// Removes the lists that step 6 may have renumbered just before. start_sysinit has
		// defaults for port0vlans to port5vlans.
		unset_numbered("port%dvlans", 0, 6);
		nvram_set("vlans", "0");
		nvram_commit();
	}
	if (below(13)) {
		// The value moves to lan_dns only when the old key exists; otherwise lan_dns keeps what it
		// holds.
		if (nvram_exists("sv_localdns"))
			nvram_set("lan_dns", nvram_safe_get("sv_localdns"));
		nvram_safe_unset("sv_localdns");
		nvram_set("nvram_ver", "13");
	}
}
