/*
 * Decides whether a text has the exact form of an address, port, host name, cron field, Wi-Fi key
 * or similar value. Plain checks answer yes or no, while the parsers return the value, or nullopt
 * when the text does not fit. Larger forms rest on smaller ones: netmasks and prefixes on the IPv4
 * check, port ranges on single ports, Wi-Fi keys on the hex and printable tests. No state is kept
 * between calls, so they can be made in any order.
 */
#include "platform/valid.h"

#include "platform/net.h"
#include "platform/sys.h"

#include <arpa/inet.h>
#include <string>

static bool in_set(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Plain ASCII ranges, so the locale has no say and bytes above 127 are refused.
static bool is_alnum(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A leading "-" would make ifconfig, ip and iw read the name as an option.
bool valid_ifname(std::string_view name)
{
	// Linux keeps interface names in 16 bytes including the closing NUL, hence at most 15
	// characters.
	if (name.empty() || name.size() > 15 || name == "." || name == ".." || name[0] == '-')
		return false;
	for (char c : name)
		if (!is_alnum(c) && !in_set(c, "_.-")) return false;
	return true;
}

bool valid_ipv4(std::string_view text)
{
	// Counting the parts refuses "1.2.3" and "1.2.3.4.5"; a dot at the end leaves an empty part,
	// which fails too.
	int octets = 0;
	while (true) {
		size_t end = text.find('.');
		std::string_view octet = text.substr(0, end);
		// A leading zero is refused because some address readers take "010" as octal 8; "0" alone
		// passes.
		if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0'))
			return false;
		if (!parse_int(octet, 0, 255) || octet[0] == '+' || octet[0] == '-') return false;
		octets++;
		if (end == std::string_view::npos) break;
		text.remove_prefix(end + 1);
	}
	return octets == 4;
}

bool valid_netmask(std::string_view text)
{
	in_addr mask;
	if (!valid_ipv4(text) || inet_pton(AF_INET, std::string(text).c_str(), &mask) != 1)
		return false;
	uint32_t bits = ntohl(mask.s_addr);
	return (bits & (~bits >> 1)) == 0; // ones, then only zeros
}

bool valid_ipv6(std::string_view text)
{
	in6_addr address;
	// An address with a zone, such as "fe80::1%eth0", is refused.
	return text.find('%') == std::string_view::npos &&
	       inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

std::optional<int> ipv4_prefix(std::string_view text)
{
	size_t slash = text.find('/');
	if (slash == std::string_view::npos || !valid_ipv4(text.substr(0, slash)))
		return std::nullopt;
	std::string_view bits = text.substr(slash + 1);
	if (bits.empty() || bits[0] == '+' || bits[0] == '-') return std::nullopt;
	auto n = parse_int(bits, 0, 32);
	return n ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
}

bool valid_mac(std::string_view text)
{
	unsigned char mac[6];
	return ether_atoe(text, mac);
}

std::optional<int> parse_port(std::string_view text)
{
	if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
	auto port = parse_int(text, 1, 65535);
	return port ? std::optional<int>(static_cast<int>(*port)) : std::nullopt;
}

// A single port becomes a range of one and a reversed range is put in order: "80" gives (80, 80),
// "90:80" gives (80, 90).
std::optional<std::pair<int, int>> parse_port_range(std::string_view text)
{
	size_t sep = text.find_first_of("-:");
	auto first = parse_port(text.substr(0, sep));
	if (!first) return std::nullopt;
	if (sep == std::string_view::npos) return std::make_pair(*first, *first);
	auto last = parse_port(text.substr(sep + 1));
	if (!last) return std::nullopt;
	return *first <= *last ? std::make_pair(*first, *last) : std::make_pair(*last, *first);
}

std::optional<double> parse_decimal(std::string_view text, double max)
{
	size_t point = text.find('.');
	std::string_view whole = text.substr(0, point);
	std::string_view fraction = point == text.npos ? "" : text.substr(point + 1);
	// Digits are needed on both sides of a point, so "5." and ".5" fail. At most nine digits in
	// all keep the sum below within a 32-bit long.
	if (whole.empty() || (point != text.npos && fraction.empty()) ||
	    whole.size() + fraction.size() > 9)
		return std::nullopt;
	// For "6.75" digits grows to 675 and scale to 100. A sign is not a digit, so negative numbers
	// are refused.
	long digits = 0, scale = 1;
	for (char c : whole) {
		if (c < '0' || c > '9') return std::nullopt;
		digits = digits * 10 + (c - '0');
	}
	for (char c : fraction) {
		if (c < '0' || c > '9') return std::nullopt;
		digits = digits * 10 + (c - '0');
		scale *= 10;
	}
	// One division, correctly rounded: "6.75" is exactly 6.75.
	double value = static_cast<double>(digits) / static_cast<double>(scale);
	if (value > max) return std::nullopt;
	return value;
}

// One label is enough, and labels may be all digits, so a dotted IPv4 address passes as well.
bool valid_hostname(std::string_view name)
{
	if (name.empty() || name.size() > 253) return false;
	while (true) {
		size_t end = name.find('.');
		std::string_view label = name.substr(0, end);
		if (label.empty() || label.size() > 63 || label.front() == '-' ||
		    label.back() == '-')
			return false;
		for (char c : label)
			if (!is_alnum(c) && c != '-') return false;
		if (end == std::string_view::npos) return true;
		name.remove_prefix(end + 1);
	}
}

bool single_line(std::string_view text)
{
	// The length is given because a string_view made from the bare literal would stop before the
	// NUL.
	return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool single_word(std::string_view text)
{
	if (text.empty()) return false;
	// Bytes above 127 fail whether char is signed (they are negative) or not (they exceed '~').
	for (char c : text)
		if (c <= ' ' || c > '~') return false;
	return true;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words)
{
	for (auto w : words)
		if (w == word) return true;
	return false;
}

static bool valid_cron_item(std::string_view item, int min, int max)
{
	size_t slash = item.find('/');
	if (slash != std::string_view::npos) {
		if (!parse_int(item.substr(slash + 1), 1, max) || item[slash + 1] == '+')
			return false;
		item = item.substr(0, slash);
	}
	if (item == "*") return true;
	size_t dash = item.find('-');
	std::string_view first = item.substr(0, dash);
	std::string_view last = dash == std::string_view::npos ? first : item.substr(dash + 1);
	for (std::string_view number : {first, last})
		if (number.empty() || number[0] == '+' || number[0] == '-') return false;
	auto low = parse_int(first, min, max), high = parse_int(last, min, max);
	return low && high && *low <= *high;
}

// Each part between commas must pass alone, so "1,,5" and a comma at the end are refused.
bool valid_cron_field(std::string_view field, int min, int max)
{
	if (field.empty()) return false;
	while (true) {
		size_t comma = field.find(',');
		if (!valid_cron_item(field.substr(0, comma), min, max)) return false;
		if (comma == std::string_view::npos) return true;
		field.remove_prefix(comma + 1);
	}
}

// Returns false so that a check can log and refuse in one statement; the log line names the key
// but not its value.
bool refused(const char *key, const char *place)
{
	vx_loginfo("service", "the value of %s is not valid for %s: skipped", key, place);
	return false;
}

bool printable_ascii(std::string_view text)
{
	for (unsigned char c : text)
		if (c < 32 || c >= 127) return false;
	return true;
}

// True for an empty text, so callers must check the length themselves.
bool hex_digits(std::string_view text)
{
	for (char c : text)
		if (!isxdigit(static_cast<unsigned char>(c))) return false;
	return true;
}

bool valid_wpa_passphrase(std::string_view text)
{
	// 64 characters can only be the key itself in hex; a passphrase ends at 63.
	if (text.size() == 64) return hex_digits(text);
	return text.size() >= 8 && text.size() <= 63 && printable_ascii(text);
}

// Hex keys come back bare and text keys in quotes, which is why a quote inside is refused. The
// length decides between them: "abcde" is all hex digits, but five characters make it a text key.
std::optional<std::string> wep_key_text(std::string_view key)
{
	size_t n = key.size();
	if (hex_digits(key) && (n == 10 || n == 26 || n == 32)) return std::string(key);
	if (printable_ascii(key) && key.find('"') == key.npos && (n == 5 || n == 13 || n == 16))
		return "\"" + std::string(key) + "\"";
	return std::nullopt;
}
