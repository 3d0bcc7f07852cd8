#pragma once
// The one set of value checks: a value from the store enters a generated file, a rule line or
// an argument vector only after the check for the place it goes. A value that fails is
// skipped; refused() logs the key so the owner can find it.
#include "platform/base.h"

#include <optional>
#include <string_view>
#include <utility>

// Interface names as the kernel takes them: 1 to 15 of [A-Za-z0-9_.-], not "." or "..", not
// beginning with "-" (commands would read it as an option).
bool valid_ifname(std::string_view name);
// A dotted IPv4 address, four decimal octets (no leading zeros, no blanks).
bool valid_ipv4(std::string_view text);
// An IPv6 address in any of its text forms (no prefix length, no zone).
bool valid_ipv6(std::string_view text);
// A contiguous IPv4 netmask in dotted form.
bool valid_netmask(std::string_view text);
// "a.b.c.d/n" with n from 0 to 32: the prefix length, or nullopt.
std::optional<int> ipv4_prefix(std::string_view text);
// "XX:XX:XX:XX:XX:XX", either case.
bool valid_mac(std::string_view text);
// parse_int(text, min, max): a decimal integer in [min, max] (platform/base.h, the one
// integer reader; its bounds and result are 64 bits at every word size).
// A port (1 to 65535), and a range "a-b" or "a:b" (a single port gives a == b); a reversed
// range is put in order.
std::optional<int> parse_port(std::string_view text);
std::optional<std::pair<int, int>> parse_port_range(std::string_view text);
// A decimal number without sign or exponent ("13.5", "6.75", "54"), at most 9 digits, in
// [0, max]: what a rate in Mbit/s is written as.
std::optional<double> parse_decimal(std::string_view text, double max);
// A host name: dot-separated labels of letters, digits and inner hyphens, 1 to 63 each,
// 253 in all.
bool valid_hostname(std::string_view name);
// One field of a cron time: a list of "*", numbers and ranges from min to max, each with an
// optional "/step" (cron drops a whole job file for one bad field).
bool valid_cron_field(std::string_view field, int min, int max);
// Text that cannot add a line: no CR, LF or NUL.
bool single_line(std::string_view text);
// One word of printable ASCII: no blank, no control character (a community, a token).
bool single_word(std::string_view text);
// Printable ASCII (blanks included), nothing else.
bool printable_ascii(std::string_view text);
// Hexadecimal digits only.
bool hex_digits(std::string_view text);
// A WPA passphrase as the daemons take it: 8 to 63 printable characters, or a key of 64 hex
// digits.
bool valid_wpa_passphrase(std::string_view text);
// A WEP key as a hostapd or wpa_supplicant line gives it: 10, 26 or 32 hex digits as they are,
// or 5, 13 or 16 printable characters (no '"') in double quotes; nullopt for anything else.
std::optional<std::string> wep_key_text(std::string_view key);
// One of a fixed set of words.
bool one_of(std::string_view word, std::initializer_list<std::string_view> words);

// Logs that the value of key was refused for `place` and returns false, for `if (!ok) ...`.
bool refused(const char *key, const char *place);
