#pragma once
// The helper layer's access-restriction records: tagged fields of a rule record, the service
// definitions a restriction can block, and the P2P keywords of the ipp2p match.
#include <string>
#include <string_view>
#include <vector>

// The value of a "$TAG:" field of a record ("$STAT:1$IF:vlan1$NAME:kids"): the text after tag
// up to the next "$", or def when the record has no such field.
std::string find_match_pattern(std::string_view record, std::string_view tag, std::string_view def);

// A service definition: its name, protocol ("tcp", "udp", "both", "icmp", "l7", "p2p") and,
// for the port protocols, the port text a --dport match takes ("80" or "20:21").
struct filter_service {
	std::string name, protocol, port;
};
// The definitions of a list text: each one ends with "<&nbsp;>" and holds the fields
// "$NAME:", "$PROT:" and "$PORT:", each a three-digit length, ":" and that many characters.
// A definition whose fields are missing or fail their checks is left out.
std::vector<filter_service> parse_filter_services(std::string_view text);
// The built-in definitions, then the owner's own from the store key filter_services.
std::vector<filter_service> get_filter_services();

// The ipp2p option of a P2P service name (any case): "bit" for bittorrent; nullptr for none.
const char *p2p_option(std::string_view name);
// A service name as the protocol matches take it (layer7 names): 1 to 31 of [A-Za-z0-9_.+-].
bool valid_service_name(std::string_view name);
