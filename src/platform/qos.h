#pragma once
// The QoS helper layer: the queueing disciplines and class tree on the shaped devices, the
// packet mark encoding shared by the mangle rules and the tc filters, acknowledgement priority,
// the per-client class groups and the mangle rules that fill them. Commands go through the
// command runner as argument vectors.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The fixed priority levels: the leaf class each level's mark selects and the priorities of
// its u32 filters, in the order the filters are added.
struct qos_level {
	int level;
	const char *classid;
	int prio_ip, prio_ipv6;
};
inline constexpr qos_level qos_levels[] = {
    {100, "1:100", 15, 16}, {10, "1:10", 13, 14}, {20, "1:20", 11, 12},
    {30, "1:30", 9, 10},    {40, "1:40", 3, 4},
};
bool qos_level_known(long level);
// Where packets of no level go: the root disciplines' default class, the standard level's.
inline constexpr const char *qos_default_classid = "1:30";
inline constexpr long qos_standard_level = 30;

// Mark layout (one 32-bit packet mark shared with the firewall):
//   0x0000ffff  QOS     the level or client group (0 = not yet classified)
//   0x000f0000  FORWARD service marks 1..15
//   0x00f00000  the firewall's own bits (it sets 0x100000)
//   0x0f000000  HOTSPOT service marks 1..15
// get_NFServiceMark gives "value/mask" as iptables takes it, "" for an unknown service or a
// number that does not fit its field.
std::string get_NFServiceMark(const char *service, long number);
std::string qos_nfmark(long level);
// The u32 "match mark" pair of a QOS level: part 1 the value, part 2 the mask ("" when the
// level does not fit).
std::string get_tcfmark(long level, int part);

// The MTU the class tree is sized for: wan_mtu when valid, else 1500.
int get_mtu_val();

// Builds the root discipline (handle 1:) and the leaf classes of qos_levels on the WAN device
// (uplink rate) and on each IMQ device (downlink rate); rates in kbit/s. type is "htb" or
// "hfsc", aqd the leaves' discipline. Devices that do not exist are skipped; imq1 may be null.
void init_qos(const char *type, int uplink, int downlink, const char *wandev, int mtu,
              const char *imq0, const char *aqd, const char *imq1);
// Removes the root disciplines of the three devices (imq1 may be null).
void deinit_qos(const char *wandev, const char *imq0, const char *imq1);
// Whether this kernel's u32 classifier matches packet marks: dev's filters read back (a kernel
// without the mark key leaves it out, and its filter matches every packet).
bool u32_matches_marks(const char *dev);
// Small TCP acknowledgements leave through the highest class on the upload device.
void init_ackprio(const char *wandev);

// ---- mangle rules --------------------------------------------------------------------------
using qos_rule = std::vector<std::string>;
// Whether the rules and filters have IPv6 twins (ipv6_enable is 1).
bool qos_ipv6_rules();
// `iptables -t mangle RULE` and, when ipv6 is set and ipv6_enable is 1, the same (or
// ipv6_form) with ip6tables. Deletions and flushes of what may not be there (-D, -F, -X) are
// expected to miss: their complaints go to the debug log.
void mangle_issue(const qos_rule &rule, bool ipv6 = true, const qos_rule *ipv6_form = nullptr);
// The rule (without its -A) deleted, then appended: a restart leaves one copy.
void mangle_replace(const qos_rule &rule, bool ipv6 = true);
// The same from the words of a rule, literals and checked values alike (a list of views
// costs the caller far less code than a list of strings).
using qos_words = std::initializer_list<std::string_view>;
void mangle_issue(qos_words rule, bool ipv6 = true);
void mangle_replace(qos_words rule, bool ipv6 = true);
// Appends words to a rule.
void add_words(qos_rule &rule, qos_words words);

// The fields of each entry of a "|"-separated list ("a 1 2 | b 3 4 |"), empty entries left out.
std::vector<std::vector<std::string>> qos_entries(const std::string &list);

// One entry of a service list (svqos_svcs, and a device's service): name, type (words
// "tcp", "udp", "both", "l7", "p2p" within it), port range as "first:last" ("" when the type
// names no protocol or the range was refused) and level.
struct qos_service {
	std::string name, type, ports;
	long level;
};
// The entry "name type ports level" of key's list, checked for its place: nullopt (logged)
// for a bad name or level; a bad port range is logged and leaves only the port rules out.
std::optional<qos_service> qos_service_entry(const std::vector<std::string> &fields,
                                             const char *key);
// The matches that select the service's packets, one per rule: the port rules (destination,
// then source port, UDP before TCP), a layer-7 rule, the peer-to-peer rules. Loads the modules
// the layer-7 and peer-to-peer matches need.
std::vector<qos_rule> qos_service_matches(const qos_service &service);

// The library's table of known services: name, port range and protocol code (1 tcp, 2 udp,
// 3 both, 4 l7, 5 dpi, 6 p2p, 7 risk).
struct qos_filter {
	const char *name;
	int first_port, last_port, proto;
};
std::span<const qos_filter> get_filters_list();

// ---- per-client class groups -----------------------------------------------------------------
// Group numbers run 210, 220, ...; a group G owns the numbers G to G + 9. Its class is 1:G
// and its leaves 1:G+1 .. 1:G+5 (minor ids in hexadecimal, as tc reads them), one per level:
// G+1 level 100, G+2 level 10, G+3 level 30 and the client's unclassified traffic (the group
// mark), G+4 level 20, G+5 level 40. Each leaf's mark carries its number.
inline constexpr long qos_first_group = 210;
// Whether every number of the group fits the QoS part of the mark and below tc's ingress
// handle (ffff:).
bool qos_group_fits(long group);
// The number (mark and minor id) of the group's leaf for a level (the group mark, G + 3, for
// a level of no leaf).
long qos_client_number(long group, long level);
// tc's class id for a number: "1:" and the number in hexadecimal.
std::string qos_classid(long number);
// The numbers of the group's leaves.
std::vector<long> qos_client_leaves(long group);
// Adds the group to the tree init_qos built in this process: on the WAN device limited to
// `up`, on imq0 to `down`, on imq1 to `lan` (kbit/s; 0 or more than the link: the link's rate),
// its leaf for unclassified traffic at the priority of level `prio` (0: the standard level);
// the classes guarantee 1% of the limit and borrow the rest from the link, so client limits
// never take the link past its rate. Each leaf gets the leaves' discipline and a u32 filter
// for its mark (IPv6 too when ipv6_enable is 1).
void add_client_classes(long group, long up, long down, long lan, long prio);
// The service's packets of a client (by source MAC, both families; by IPv4 address or network,
// either direction; or in a device's chain) marked for the group's leaf of the service's level.
void add_client_mac_srvfilter(const qos_service &service, long group, const std::string &mac);
void add_client_ip_srvfilter(const qos_service &service, long group, const std::string &ip);
void add_client_dev_srvfilter(const qos_service &service, long group, const std::string &chain);
