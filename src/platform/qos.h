#pragma once
// The QoS helper layer: the queueing disciplines and class tree on the shaped devices, the
// packet mark encoding shared by the mangle rules and the tc filters, acknowledgement priority.
// Commands go through the command runner as argument vectors.
#include <string>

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
// Where packets of no level go: the root disciplines' default class.
inline constexpr const char *qos_default_classid = "1:30";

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
