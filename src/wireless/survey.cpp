// The site survey: scan on one radio, keep the result in /tmp/site_survey, print it.
#include "wireless/survey.h"

#include "platform/net.h"
#include "platform/scan.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

// Scans on one radio, turns what was heard into fixed-size records, saves them as one binary file
// and prints a line for each. site_survey_main picks the path: mac80211 radios deliver channel
// figures and then networks through callbacks, legacy drivers one packed buffer of results. Both
// fill a vector of site_survey_records entries, and the unused ones keep frequency 0, which ends
// the printing. Information elements are parsed in the order they were sent and add to the same
// record, so a later one can build on or replace what an earlier one left.
site_survey_record empty_record()
{
	site_survey_record r;
	// The records are written to the file as raw bytes, so the padding is cleared along with the
	// fields.
	memset(&r, 0, sizeof r);
	// Minus one means that no station count was announced, which 0 could not express.
	r.numsta = -1;
	return r;
}

// Keeps enc as a list of words parted by spaces, without repeats. A word that does not fit is left
// out whole, never cut, and an empty word is ignored, so the lookups below can return "" for a
// suite they do not know.
void add_survey_word(site_survey_record &r, const char *word)
{
	size_t have = strnlen(r.enc, sizeof r.enc - 1);
	size_t length = strlen(word);
	if (length == 0) return;
	for (const auto &w : words(std::string_view(r.enc, have)))
		if (w == word) return;
	// The length after adding, without the final NUL: "HT40" and "WPA2" need 4 + 1 + 4 = 9, and
	// the NUL goes to index 9. Equality with the field size is already too much.
	size_t need = have + (have ? 1 : 0) + length;
	if (need >= sizeof r.enc) return;
	if (have) r.enc[have++] = ' ';
	memcpy(r.enc + have, word, length);
	r.enc[need] = 0;
}

namespace
{

// Elements are little-endian and may start at odd addresses, so the value is put together from
// bytes on any processor.
unsigned le16(const unsigned char *p) { return p[0] | p[1] << 8; }

bool oui_is(const unsigned char *p, unsigned oui)
{
	return p[0] == (oui >> 16 & 0xff) && p[1] == (oui >> 8 & 0xff) && p[2] == (oui & 0xff);
}

const unsigned ieee_oui = 0x000fac;
const unsigned ms_oui = 0x0050f2;

// ---- security words (RSN and WPA bodies) -------------------------------------------------------

const char *const cipher_words[] = {
    "Use group cipher suite", "WEP-40",      "TKIP",     "",         "CCMP",     "WEP-104",
    "AES-128-CMAC",           "NO-GROUP",    "GCMP-128", "GCMP-256", "CCMP-256", "AES-128-GMAC",
    "AES-256-GMAC",           "AES-256-CMAC"};

// AKM words by type; types 1 and 2 have an RSN and a WPA form.
const char *const akm_words[] = {"",
                                 nullptr,
                                 nullptr,
                                 "FT/EAP",
                                 "FT/PSK",
                                 "EAP/SHA-256",
                                 "PSK/SHA-256",
                                 "TDLS/TPK",
                                 "SAE/PSK3",
                                 "FT/SAE",
                                 "",
                                 "EAP/SUITE-B",
                                 "EAP/SUITE-B-192",
                                 "",
                                 "FILS/SHA256",
                                 "FILS/SHA384",
                                 "FT-FILS/SHA256",
                                 "FT-FILS/SHA384",
                                 "OWE"};

const char *cipher_word(const unsigned char *suite)
{
	unsigned type = suite[3];
	// The type is the index into cipher_words, so these two bounds keep it inside the table; the
	// vendor form knows suites up to 5.
	if ((oui_is(suite, ieee_oui) && type <= 13) || (oui_is(suite, ms_oui) && type <= 5))
		return cipher_words[type];
	return "";
}

const char *akm_word(const unsigned char *suite, bool rsn)
{
	unsigned type = suite[3];
	if (!(oui_is(suite, ieee_oui) || oui_is(suite, ms_oui)) || type >= std::size(akm_words))
		return "";
	// These two must return before the table is read, as their entries there are null pointers.
	if (type == 1) return rsn ? "EAP/WPA2" : "EAP/WPA";
	if (type == 2) return rsn ? "PSK2" : "PSK";
	return akm_words[type];
}

// A counted list of 4-byte suites at the front of body: each suite's word, and body moved past
// the list. False when the list is cut short (nothing of it is taken).
bool suite_list(site_survey_record &r, std::span<const unsigned char> &body, bool akm, bool rsn)
{
	// The callers make sure that the two bytes of the count are there.
	size_t count = le16(body.data());
	body = body.subspan(2);
	// Dividing what is left avoids a product of the count: a count of 3 with 11 bytes left fails,
	// because 11 / 4 is 2.
	if (count > body.size() / 4) return false;
	for (size_t i = 0; i < count; i++)
		add_survey_word(r, akm ? akm_word(&body[i * 4], rsn) : cipher_word(&body[i * 4]));
	body = body.subspan(count * 4);
	return true;
}

// Walks the body in its fixed order: version, group cipher, pairwise list, key management list,
// capabilities, PMKIDs, management group cipher. The standard lets it end after any of these, so
// each step checks the length first. A 20-byte RSN body with CCMP as group and single pairwise
// cipher and one PSK suite gives "CCMP PSK2" and ends after the capabilities.
void security_words(site_survey_record &r, std::span<const unsigned char> body,
                    const char *default_cipher, bool rsn)
{
	if (body.size() < 6) {
		add_survey_word(r, default_cipher);
		return;
	}
	body = body.subspan(2); // version
	add_survey_word(r, cipher_word(body.data()));
	body = body.subspan(4);
	// A body that ends before the key management list means 802.1X by the standard's default.
	if (body.size() < 2) {
		add_survey_word(r, "IEEE 802.1X");
		return;
	}
	if (!suite_list(r, body, false, rsn)) return;
	if (body.size() < 2) {
		add_survey_word(r, "IEEE 802.1X");
		return;
	}
	if (!suite_list(r, body, true, rsn) || body.size() < 2) return;
	body = body.subspan(2); // capabilities
	if (body.size() < 2) return;
	size_t pmkids = le16(body.data());
	body = body.subspan(2);
	if (pmkids > body.size() / 16) return;
	// Each PMKID has 16 bytes; they are skipped to reach the suite behind them.
	body = body.subspan(pmkids * 16);
	if (body.size() >= 4) add_survey_word(r, cipher_word(body.data()));
}

// ---- the elements ------------------------------------------------------------------------------

// Streams of a 16-bit MCS map (two bits per stream, 3: not supported).
int streams(unsigned map)
{
	int n = 0;
	// The map 0xfffa has the pairs 2, 2 and six times 3, which makes two streams.
	for (int i = 0; i < 8; i++) n += (map >> (2 * i) & 3) != 3;
	return n;
}

// The caller has checked for the 26 bytes of the element: two of capabilities, one of A-MPDU
// parameters, then the MCS bitmap read below.
void ht_capabilities(site_survey_record &r, const unsigned char *body)
{
	r.extcap |= FEATURE_HT;
	unsigned cap = le16(body);
	if (cap & 0x02) {
		r.channel |= CHANNEL_HT40_CAPABLE;
		add_survey_word(r, cap & 0x40 ? "HT40SGI" : "HT40");
	} else {
		add_survey_word(r, cap & 0x20 ? "HT20SGI" : "HT20");
	}
	const unsigned char *mcs = body + 3;
	int highest = -1;
	bool follows = false;
	for (int i = 0; i < 77; i++) {
		// MCS 32 is a special 40 MHz rate outside the groups of eight, so it must not count as the
		// highest.
		if (i == 32 || !(mcs[i / 8] >> (i % 8) & 1)) continue;
		follows = i == highest + 1;
		highest = i;
	}
	// The figure is set when the last MCS found ends a group of eight and directly follows the one
	// before it. With 0 to 15 set it is 16 / 8 * 150 = 300; otherwise rate_count keeps what
	// earlier elements left.
	if (follows && (highest == 7 || highest == 15 || highest == 23 || highest == 31))
		r.rate_count = (highest + 1) / 8 * 150;
}

void vht_capabilities(site_survey_record &r, const unsigned char *body)
{
	r.extcap |= FEATURE_VHT;
	// The two bits are the supported width set. The value 3 is reserved and adds neither a word
	// nor a flag.
	switch (body[0] >> 2 & 3) {
	case 0:
		add_survey_word(r, body[0] & 0x20 ? "VHT80SGI" : "VHT80");
		break;
	case 1:
		add_survey_word(r, body[0] & 0x40 ? "VHT160SGI" : "VHT160");
		r.channel |= CHANNEL_80;
		break;
	case 2:
		add_survey_word(r, "VHT160");
		add_survey_word(r, "VHT80+80");
		r.channel |= CHANNEL_160;
		break;
	}
	r.rate_count = 150 * (8 + streams(le16(body + 4)));
}

void vht_operation(site_survey_record &r, const unsigned char *body)
{
	r.channel |= body[0] == 1 ? CHANNEL_80 : CHANNEL_40;
	if (body[0] == 2 || body[0] == 3) r.channel |= CHANNEL_160_CAPABLE;
	r.extcap |= FEATURE_VHT;
}

void he_capabilities(site_survey_record &r, std::span<const unsigned char> body)
{
	r.extcap |= FEATURE_HE;
	// Reading from byte 5 puts byte 6, the first one of the PHY capabilities, in the high half:
	// 0x200 is its bit 1, 0x400 its bit 2.
	unsigned widths = le16(&body[5]);
	if (widths & 0x200) {
		r.channel |= CHANNEL_40;
		add_survey_word(r, "HE40");
	}
	if (widths & 0x400) {
		r.channel |= CHANNEL_80;
		add_survey_word(r, "HE40");
		add_survey_word(r, "HE80");
	}
	if (widths & 0x800) {
		r.channel |= CHANNEL_160_CAPABLE;
		add_survey_word(r, "HE160");
	}
	if (widths & 0x1000) {
		r.channel |= CHANNEL_160_CAPABLE;
		add_survey_word(r, "HE80+80");
	}
	// A shorter body leaves the figure of an earlier element. With the map 0xfffa the result is
	// 150 * 2 = 300.
	if (body.size() > 21) r.rate_count = 150 * streams(le16(&body[17]));
}

void he_operation(site_survey_record &r, std::span<const unsigned char> body)
{
	r.extcap |= FEATURE_HE;
	// The bit says that 6 GHz operation information is present; its width code is read from byte 7
	// once the body has at least 11 bytes. Code 0 stands for 20 MHz and adds no flag.
	if (!(body[2] & 0x02) || body.size() <= 10) return;
	const uint16_t widths[] = {0, CHANNEL_40, CHANNEL_80, CHANNEL_160};
	r.channel |= widths[body[7] & 3];
}

// The extension element: its own identifier first, then the body its bounds are about.
void extension(site_survey_record &r, std::span<const unsigned char> element)
{
	if (element.empty()) return;
	// The bounds below do not count the identifier. They also cover the fixed offsets that the two
	// functions read without a check of their own.
	auto body = element.subspan(1);
	if (element[0] == 35 && body.size() >= 21 && body.size() <= 54) he_capabilities(r, body);
	if (element[0] == 36 && body.size() >= 6 && body.size() <= 15) he_operation(r, body);
}

// A name of up to n bytes (stops at a NUL) into a 16-byte field.
void copy_name(char (&field)[16], const unsigned char *from, size_t n)
{
	// At most 15 bytes are copied into the cleared field, so the last byte stays NUL.
	memset(field, 0, sizeof field);
	memcpy(field, from, std::min(n, sizeof field - 1));
}

// Vendor elements: the OUI and type in the first four bytes. Each field is read only when the
// element holds it.
void vendor(site_survey_record &r, std::span<const unsigned char> body)
{
	if (body.size() < 4) return;
	const unsigned char *b = body.data();
	if (oui_is(b, 0x001018) && b[3] == 2) {
		if (body.size() > 4) r.numsta = b[4];
		if (body.size() > 6 && b[6] & 0x80) r.extcap |= FEATURE_BROADCOM;
	} else if (oui_is(b, 0x000c42)) {
		if (body.size() > 8 && b[8] & 0x04) r.extcap |= FEATURE_MIKROTIK;
		// Byte 17 is the length of the name and the text starts at 18, so a name of 5 needs a body
		// of 23 bytes. The size is tested first, since byte 17 may not exist.
		if (body.size() > 17 && b[17] < 16 && body.size() >= 18u + b[17])
			copy_name(r.radioname, b + 18, b[17]);
	} else if (oui_is(b, ms_oui) && b[3] == 1) {
		if (body.size() >= 6) security_words(r, body.subspan(4), "TKIP", false);
	} else if (oui_is(b, 0x506f9a) && b[3] == 28) {
		add_survey_word(r, "OWE");
	}
}

void copy_ssid(site_survey_record &r, std::span<const unsigned char> body)
{
	// The callers let at most 32 bytes through. Clearing first matters when a mesh ID replaces a
	// longer SSID.
	memset(r.ssid, 0, sizeof r.ssid);
	memcpy(r.ssid, body.data(), body.size());
}

void element(site_survey_record &r, unsigned id, std::span<const unsigned char> body)
{
	size_t len = body.size();
	const unsigned char *b = body.data();
	switch (id) {
	case 0:
		// A mesh point's ID takes the place of its SSID. Testing the flag here makes the mesh ID
		// win in whichever order the two elements arrive.
		if (len <= 32 && !(r.extcap & FEATURE_MESH)) copy_ssid(r, body);
		break;
	case 1:
	case 50:
		// The two rate elements add up, for example 8 and 4 to 12. A capability element that comes
		// later can replace this count with its own figure.
		r.rate_count += static_cast<int32_t>(len);
		break;
	case 3:
		// The channel number; width flags that came before stay.
		if (len == 1) r.channel = static_cast<uint16_t>((r.channel & 0xff00) | b[0]);
		break;
	case 45:
		if (len == 26) ht_capabilities(r, b);
		break;
	case 48:
		if (len >= 2) security_words(r, body, "CCMP", true);
		break;
	case 61:
		if (len == 22) {
			r.channel |= CHANNEL_40;
			r.extcap |= FEATURE_HT;
			if (b[1] & 3) r.extcap |= FEATURE_SECONDARY_CHANNEL;
		}
		break;
	case 114:
		if (len <= 32) {
			r.extcap |= FEATURE_MESH;
			copy_ssid(r, body);
		}
		break;
	case 133:
		// The name at 10-24 and the station count at 26-27.
		if (len >= 28) {
			// The count takes bytes 26 and 27, hence the 28 above; the name in front of it may use
			// its full 15 bytes.
			r.numsta = static_cast<int16_t>(le16(b + 26));
			copy_name(r.radioname, b + 10, 15);
		}
		break;
	case 191:
		if (len >= 12) vht_capabilities(r, b);
		break;
	case 192:
		if (len >= 5) vht_operation(r, b);
		break;
	case 221:
		vendor(r, body);
		break;
	case 255:
		extension(r, body);
		break;
	}
}

} // namespace

// Elements are an identifier, a length and that many bytes. A length beyond what is left ends the
// walk, and what was parsed up to there stays in the record.
void parse_survey_elements(site_survey_record &r, std::span<const unsigned char> elements)
{
	while (elements.size() >= 2) {
		unsigned id = elements[0];
		size_t len = elements[1];
		if (len > elements.size() - 2) break;
		airbag_setpostinfo(vx_snprintf("print_ie: type %u, len %zu\n", id, len).c_str());
		element(r, id, elements.subspan(2, len));
		elements = elements.subspan(2 + len);
	}
}

// ---- mac80211 radios ---------------------------------------------------------------------------
namespace
{

// The survey's figures by frequency (MHz, below 7000).
const unsigned table_size = 7000;
// Vectors indexed directly by frequency, so on_bss finds the figures of its channel without a
// search. A frequency the driver did not report reads as 0.
struct survey_tables {
	std::vector<int> noise = std::vector<int>(table_size);
	std::vector<uint64_t> active = std::vector<uint64_t>(table_size);
	std::vector<uint64_t> busy = std::vector<uint64_t>(table_size);
};

const int no_noise_figure = -95;

void on_channel(const survey_channel &c, void *arg)
{
	auto &t = *static_cast<survey_tables *>(arg);
	if (c.freq >= table_size) return;
	// A channel reported without a noise level gets -95, so that signal and noise can still be
	// compared.
	t.noise[c.freq] = c.has_noise ? c.noise : no_noise_figure;
	t.active[c.freq] = c.has_times ? c.active : 0;
	t.busy[c.freq] = c.has_times ? c.busy : 0;
}

// State of one scan across the calls of on_bss: next is the slot to fill, seen counts the networks
// stored, also beyond the size of the table.
struct scan_state {
	const char *ifname;
	const survey_tables *tables;
	std::vector<site_survey_record> *records;
	size_t next = 0;
	size_t seen = 0;
};

void on_bss(const scanned_bss &b, void *arg)
{
	auto &s = *static_cast<scan_state *>(arg);
	// The record holds the frequency in 16 bits; a larger one would be cut to a wrong channel.
	if (b.freq > 0xffff) return;
	site_survey_record r = empty_record();
	if (b.bssid) snprintf(r.bssid, sizeof r.bssid, "%s", ether_etoa(b.bssid).c_str());
	r.frequency = static_cast<uint16_t>(b.freq);
	r.beacon_period = static_cast<uint16_t>(b.beacon_interval);
	r.capability = static_cast<uint16_t>(b.capability);
	// The driver reports hundredths of a dBm: -6550 becomes -65, as the division drops the
	// fraction.
	r.signal = static_cast<int16_t>(b.signal_mbm / 100);
	parse_survey_elements(r, b.elements);
	if (b.freq < table_size) {
		r.noise = static_cast<int16_t>(s.tables->noise[b.freq]);
		r.active = s.tables->active[b.freq];
		r.busy = s.tables->busy[b.freq];
	}
	// After the elements, since they come first: the frequency gives the channel number when they
	// left the field at zero.
	if (r.channel == 0)
		r.channel = static_cast<uint16_t>(ieee80211_mhz2ieee(s.ifname, b.freq) & 0xff);
	(*s.records)[s.next] = r;
	s.seen++;
	// The last slot is not passed, so in a full table each further network overwrites it and no
	// write goes past the end.
	if (s.next < site_survey_records - 1) s.next++;
}

} // namespace

size_t survey_mac80211(const char *ifname, std::span<const unsigned char> survey_recording,
                       std::span<const unsigned char> scan_recording,
                       std::vector<site_survey_record> &records)
{
	records.assign(site_survey_records, empty_record());
	survey_tables tables;
	// The channel figures must be complete before the scan is read, because on_bss copies them
	// into each record.
	nl80211_get_survey(ifname, survey_recording, on_channel, &tables);
	scan_state state{ifname, &tables, &records};
	nl80211_get_scan(ifname, scan_recording, on_bss, &state);
	// The vector keeps its full size; this number tells how many entries from the front are
	// filled.
	return std::min(state.seen, site_survey_records);
}

// ---- legacy radios -----------------------------------------------------------------------------
namespace
{

// The fixed part of one driver result; the SSID follows it, then the elements.
const size_t result_header = 64;

// The driver's own header is in the processor's byte order, unlike the elements, which le16 reads.
// Copying avoids an unaligned access.
unsigned host16(const unsigned char *p)
{
	uint16_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

// The low word comes first, each in the processor's order: 1 followed by 2 gives 0x200000001.
uint64_t two_words(const unsigned char *p)
{
	uint32_t low, high;
	memcpy(&low, p, sizeof low);
	memcpy(&high, p + 4, sizeof high);
	return static_cast<uint64_t>(high) << 32 | low;
}

struct legacy_vendor_word {
	unsigned char prefix[4];
	const char *word;
};
const legacy_vendor_word legacy_vendor_words[] = {
    {{0x00, 0x50, 0xf2, 1}, "WPA"}, {{0x00, 0x0f, 0xac, 1}, "WPA2"}, {{0x00, 0x50, 0xf2, 2}, "WME"},
    {{0x00, 0x03, 0x7f, 1}, "ATH"}, {{0x00, 0x0c, 0x42, 0}, "MTIK"},
};

// A coarser reading than parse_survey_elements: it names the kinds of security and vendor element
// present and does not look at suites or widths.
void legacy_words(site_survey_record &r, std::span<const unsigned char> elements)
{
	while (elements.size() >= 2) {
		size_t len = elements[1];
		if (len > elements.size() - 2) break;
		auto body = elements.subspan(2, len);
		if (elements[0] == 48) add_survey_word(r, "WPA2");
		if (elements[0] == 221 && len >= 4)
			for (const auto &v : legacy_vendor_words)
				if (memcmp(body.data(), v.prefix, 4) == 0)
					add_survey_word(r, v.word);
		elements = elements.subspan(2 + len);
	}
}

} // namespace

// Splits the driver's buffer into records. Each result starts with its own length, which is the
// sole way to the next one, so a bad length ends the loop while a bad SSID length costs just that
// result. The return value counts the records filled; the vector keeps its full size.
size_t survey_legacy_results(const char *ifname, std::span<const unsigned char> results,
                             std::vector<site_survey_record> &records)
{
	records.assign(site_survey_records, empty_record());
	size_t count = 0;
	while (results.size() >= result_header && count < site_survey_records) {
		const unsigned char *p = results.data();
		size_t length = host16(p);
		// A result shorter than its fixed part or longer than what is left: nothing after
		// it can be found.
		if (length < result_header || length > results.size()) break;
		size_t ssid_length = p[35];
		auto result = results.first(length);
		// Moved on before the SSID check, so that continue reaches the next result instead of
		// looking at this one for ever. The pointer p still refers to the current result.
		results = results.subspan(length);
		if (ssid_length > 32 || result_header + ssid_length > length) continue;
		site_survey_record &r = records[count++];
		memcpy(r.ssid, p + result_header, ssid_length);
		snprintf(r.bssid, sizeof r.bssid, "%02x:%02x:%02x:%02x:%02x:%02x", p[13], p[14],
		         p[15], p[16], p[17], p[18]);
		unsigned freq = host16(p + 2);
		r.frequency = static_cast<uint16_t>(freq);
		r.channel = static_cast<uint16_t>(
		    ieee80211_mhz2ieee(ifname, static_cast<int>(freq)) & 0xff);
		// The byte is a negative number: 161 is 161 - 256 = -95. Zero means no figure and gets the
		// same default as on mac80211 radios.
		int noise = p[6] ? p[6] - 256 : no_noise_figure;
		r.noise = static_cast<int16_t>(noise);
		// The driver gives the signal as a distance above the noise: -95 with 40 makes -55.
		r.signal = static_cast<int16_t>(noise + p[7]);
		r.capability = static_cast<uint16_t>(host16(p + 10));
		r.rate_count = p[19];
		r.active = two_words(p + 48);
		r.busy = two_words(p + 56);
		// The stated length is held to what the result has left: with a length of 100 and an SSID
		// of 8, at most 100 - 64 - 8 = 28 bytes are read.
		size_t elements_length =
		    std::min<size_t>(p[36], length - result_header - ssid_length);
		legacy_words(r, result.subspan(result_header + ssid_length, elements_length));
	}
	return count;
}

// ---- the file and the printed lines ------------------------------------------------------------

std::string site_survey_file(const std::vector<site_survey_record> &records)
{
	// The file has the full size whatever the number of networks, and a part without a record is
	// zero, which a reader sees as frequency 0.
	std::string file(site_survey_records * sizeof(site_survey_record), '\0');
	memcpy(file.data(), records.data(),
	       std::min(records.size(), site_survey_records) * sizeof(site_survey_record));
	return file;
}

namespace
{

// 100 - busy * 100 / active, within 0 to 100 whatever the driver counted.
unsigned long long quality(uint64_t active, uint64_t busy)
{
	// Covers a channel without figures and counters that do not fit together; it also keeps active
	// above busy, and so above zero, for the divisions below.
	if (active == 0 || busy >= active) return 0;
	// Active 1000 and busy 250 give 25 and a quality of 75. For counts whose product with 100
	// would overflow, the divisor is made smaller instead; its rounding can push the result past
	// 100, hence the limit in the return.
	uint64_t busy_percent =
	    busy <= UINT64_MAX / 100 ? busy * 100 / active : busy / (active / 100);
	return 100 - std::min<uint64_t>(busy_percent, 100);
}

} // namespace

std::string site_survey_lines(std::string_view file, bool legacy)
{
	std::string out;
	// A cut-off record at the end of the file is not counted, and a longer file is read no further
	// than the table goes.
	size_t count = std::min(file.size() / sizeof(site_survey_record), site_survey_records);
	for (size_t i = 0; i < count; i++) {
		site_survey_record r;
		// Copied out because the text need not be aligned for a record, and so that the fields can
		// be changed below.
		memcpy(&r, file.data() + i * sizeof r, sizeof r);
		if (r.frequency == 0) break;
		// The file is another program's to read and may be another's to write: every text
		// ends inside its field.
		r.ssid[sizeof r.ssid - 1] = 0;
		r.bssid[sizeof r.bssid - 1] = 0;
		r.enc[sizeof r.enc - 1] = 0;
		const char *ssid = r.ssid[0] ? r.ssid : "hidden";
		unsigned long long q = quality(r.active, r.busy);
		auto active = static_cast<unsigned long long>(r.active);
		auto busy = static_cast<unsigned long long>(r.busy);
		// Both forms print the low byte of channel as its number. The second one adds the whole
		// field with its width flags, the station count and the extended capabilities.
		if (legacy)
			out += vx_snprintf(
			    "[%2d] SSID[%20s] BSSID[%s] channel[%2d] frequency[%4d] rssi[%d] "
			    "noise[%d] active[%llu] busy[%llu] quality[%llu] beacon[%d] "
			    "cap[%x] dtim[%d] rate[%d] enc[%s]\n",
			    static_cast<int>(i), ssid, r.bssid, r.channel & 0xff, r.frequency,
			    r.signal, r.noise, active, busy, q, r.beacon_period, r.capability,
			    r.dtim_period, r.rate_count, r.enc);
		else
			out += vx_snprintf("[%2d] SSID[%20s] BSSID[%s] channel[%2d/%4d] "
			                   "frequency[%4d] numsta[%d] rssi[%d] "
			                   "noise[%d] active[%llu] busy[%llu] quality[%llu] "
			                   "beacon[%d] cap[%x] dtim[%d] "
			                   "rate[%d] enc[%s] extcap[0x%02X]\n",
			                   static_cast<int>(i), ssid, r.bssid, r.channel & 0xff,
			                   r.channel, r.frequency, r.numsta, r.signal, r.noise,
			                   active, busy, q, r.beacon_period, r.capability,
			                   r.dtim_period, r.rate_count, r.enc, r.extcap);
	}
	return out;
}

// ---- the main routine --------------------------------------------------------------------------
namespace
{

// The private request of the legacy drivers that returns their scan-result list.
const int legacy_scan_results = 0x89F9;
const size_t legacy_results_size = 24576;

void write_and_print(const std::vector<site_survey_record> &records, bool legacy)
{
	if (write_file(site_survey_path, site_survey_file(records), 0644) != 0) return;
	// The lines are made from the file just written and not from the vector, so they show what
	// another reader will find. They go to stderr; nothing is printed when writing or reading
	// fails.
	auto file = read_file(site_survey_path, site_survey_records * sizeof(site_survey_record));
	if (file) fputs(site_survey_lines(*file, legacy).c_str(), stderr);
}

int survey_legacy(const char *ifname)
{
	std::vector<unsigned char> results(legacy_results_size);
	wifi_scan_now(ifname, true);
	int length = do80211priv(ifname, legacy_scan_results, results.data(), results.size());
	if (length < 0) fprintf(stderr, "unable to get scan results\n");
	// The cast keeps the comparison signed, so a negative length from a failed request ends here
	// too. The old file is removed so that it is not taken for the result of this scan.
	if (length < static_cast<int>(result_header)) {
		unlink(site_survey_path);
		return -1;
	}
	std::vector<site_survey_record> records;
	// The buffer has its full size, so it is narrowed to the bytes the driver filled. The length
	// can be converted because it is known to be at least 64 here.
	survey_legacy_results(ifname, std::span(results).first(static_cast<size_t>(length)),
	                      records);
	write_and_print(records, true);
	return 0;
}

} // namespace

int site_survey_main(int argc, char **argv)
{
	std::string ifname = argc > 1 ? argv[1] : nvram_safe_get("wifi_display");
	if (!valid_ifname(ifname)) {
		fprintf(stderr, "site_survey: invalid interface\n");
		return -1;
	}
	if (!is_mac80211(ifname.c_str())) return survey_legacy(ifname.c_str());
	// Removed before the scan, so that an earlier survey is not read as the new one while the
	// radio is still busy or if the write fails.
	unlink(site_survey_path);
	wifi_scan_now(ifname.c_str(), false);
	std::vector<site_survey_record> records;
	survey_mac80211(ifname.c_str(), {}, {}, records);
	write_and_print(records, false);
	return 0;
}
