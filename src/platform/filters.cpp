// The helper layer's access-restriction records: rule record fields, service definitions, P2P
// keywords.
#include "platform/filters.h"

#include "platform/store.h"
#include "platform/valid.h"

#include <cctype>
#include <cstring>
#include <strings.h>

// The tag carries its own "$" and ":", so "$IF:" in "$STAT:1$IF:vlan1" yields "vlan1"; the last
// field runs to the end of the record. A field that is present but empty yields "", not def.
std::string find_match_pattern(std::string_view record, std::string_view tag, std::string_view def)
{
	size_t at = record.find(tag);
	if (at == std::string_view::npos) return std::string(def);
	record.remove_prefix(at + tag.size());
	return std::string(record.substr(0, record.find('$')));
}

// The services a rule can name without defining them.
static const struct {
	// These texts enter the service list as they stand, without passing dport_text, so a port here
	// must already be in --dport form, and empty for protocols without ports.
	const char *name, *protocol, *port;
} builtin_services[] = {
    {"DNS", "both", "53"},        {"FTP", "tcp", "20:21"},      {"HTTP", "tcp", "80"},
    {"HTTPS", "tcp", "443"},      {"IMAP", "tcp", "143"},       {"IMAPS", "tcp", "993"},
    {"IRC", "tcp", "6660:6669"},  {"NNTP", "tcp", "119"},       {"NTP", "udp", "123"},
    {"Ping", "icmp", ""},         {"POP3", "tcp", "110"},       {"POP3S", "tcp", "995"},
    {"RDP", "tcp", "3389"},       {"SIP", "both", "5060"},      {"SMTP", "tcp", "25"},
    {"SNMP", "udp", "161:162"},   {"SSH", "tcp", "22"},         {"Telnet", "tcp", "23"},
    {"TFTP", "udp", "69"},        {"VNC", "tcp", "5900:5901"},  {"applejuice", "p2p", ""},
    {"ares", "p2p", ""},          {"bearshare", "p2p", ""},     {"bittorrent", "p2p", ""},
    {"directconnect", "p2p", ""}, {"edonkey", "p2p", ""},       {"gnutella", "p2p", ""},
    {"kazaa", "p2p", ""},         {"mute", "p2p", ""},          {"soulseek", "p2p", ""},
    {"waste", "p2p", ""},         {"winmx", "p2p", ""},         {"xdcc", "p2p", ""},
    {"skypetoskype", "l7", ""},   {"skypeout", "l7", ""},       {"windows-telemetry", "l7", ""},
    {"ad-telemetry", "l7", ""},   {"ubnt-telemetry", "l7", ""},
};

// The value of a length-prefixed field ("$NAME:004:SMTP") of one definition, nullopt when
// it is missing or shorter than its length says.
static std::optional<std::string> length_field(std::string_view definition, std::string_view tag)
{
	size_t at = definition.find(tag);
	if (at == std::string_view::npos) return std::nullopt;
	std::string_view rest = definition.substr(at + tag.size());
	// In "004:SMTP" the digits fill positions 0 to 2, the colon is at 3 and the value starts at 4.
	// Counting characters instead of looking for the next "$" lets a value contain one.
	if (rest.size() < 4 || rest[3] != ':') return std::nullopt;
	auto length = parse_int(rest.substr(0, 3), 0, 999);
	if (!length || rest.size() < 4 + static_cast<size_t>(*length)) return std::nullopt;
	return std::string(rest.substr(4, static_cast<size_t>(*length)));
}

// A port or a port range as a --dport match takes it ("20:21"), "" when it is none.
static std::string dport_text(std::string_view port)
{
	auto range = parse_port_range(port);
	if (!range) return "";
	// A range with equal ends is written as a single number.
	if (range->first == range->second) return std::to_string(range->first);
	return std::to_string(range->first) + ":" + std::to_string(range->second);
}

// Cuts one definition off the front per pass; the cut sits in the loop header, so a refused
// definition is passed over by continue as well. Text after the last end mark is ignored. For
// example "$NAME:004:SMTP$PROT:003:tcp$PORT:002:25<&nbsp;>" gives SMTP, tcp, "25".
std::vector<filter_service> parse_filter_services(std::string_view text)
{
	static constexpr std::string_view end = "<&nbsp;>";
	std::vector<filter_service> out;
	for (size_t at; (at = text.find(end)) != std::string_view::npos;
	     text.remove_prefix(at + end.size())) {
		std::string_view definition = text.substr(0, at);
		auto name = length_field(definition, "$NAME:"),
		     protocol = length_field(definition, "$PROT:"),
		     port = length_field(definition, "$PORT:");
		if (!name || !protocol || !port || name->empty() || !single_line(*name) ||
		    !one_of(*protocol, {"tcp", "udp", "both", "icmp", "l7", "p2p"})) {
			refused("filter_services", "service definition");
			continue;
		}
		std::string dport;
		// For icmp, l7 and p2p the port field has to be present, but its text is dropped and dport
		// stays empty.
		if (one_of(*protocol, {"tcp", "udp", "both"}) &&
		    (dport = dport_text(*port)).empty()) {
			refused("filter_services", "service definition");
			continue;
		}
		out.push_back({*name, *protocol, dport});
	}
	return out;
}

// Duplicates are kept: an owner's definition named like a built-in one follows it in the list and
// does not replace it.
std::vector<filter_service> get_filter_services()
{
	std::vector<filter_service> out;
	for (const auto &s : builtin_services) out.push_back({s.name, s.protocol, s.port});
	for (auto &own : parse_filter_services(nvram_safe_get("filter_services")))
		out.push_back(std::move(own));
	return out;
}

// Several names may share one option, as bearshare and gnutella do with "gnu". A new p2p entry in
// builtin_services needs a row here too, or p2p_option returns nullptr for it.
static const struct {
	const char *name, *option;
} p2p_options[] = {
    {"applejuice", "apple"}, {"ares", "ares"},     {"bearshare", "gnu"}, {"bittorrent", "bit"},
    {"directconnect", "dc"}, {"edonkey", "edk"},   {"gnutella", "gnu"},  {"kazaa", "kazaa"},
    {"mute", "mute"},        {"soulseek", "soul"}, {"waste", "waste"},   {"winmx", "winmx"},
    {"xdcc", "xdcc"},
};

const char *p2p_option(std::string_view name)
{
	// The lengths are compared first because name is a view that need not end in a zero byte, and
	// so that "bit" does not match "bittorrent".
	for (const auto &p : p2p_options)
		if (name.size() == strlen(p.name) &&
		    strncasecmp(p.name, name.data(), name.size()) == 0)
			return p.option;
	return nullptr;
}

bool valid_service_name(std::string_view name)
{
	if (name.empty() || name.size() > 31) return false;
	// isalnum is defined for unsigned char values and EOF, so the cast keeps bytes above 127 from
	// arriving as negative numbers.
	for (char c : name)
		if (!isalnum(static_cast<unsigned char>(c)) && !strchr("_.+-", c)) return false;
	return true;
}
