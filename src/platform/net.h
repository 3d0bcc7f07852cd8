#pragma once
// Interface, address and MAC helpers (ioctl on an AF_INET socket).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Interface flags as handlers pass them: 0 takes it down (its other flags kept); IFUP brings
// it up.
enum : int { IFUP = 4163 }; // up, broadcast, running, multicast

bool ifexists(const char *ifname);
// Sets the flags and, when given, the IPv4 address and netmask. 0 on success.
int ifconfig(const char *ifname, int flags, const char *addr, const char *netmask);

// The interface's IPv4 address (peer: its point-to-point peer's) by an interface request, or
// nullopt with errno set.
std::optional<std::string> interface_address(const char *ifname, bool peer);

// MAC addresses: text "XX:XX:XX:XX:XX:XX" (upper case) <-> six bytes.
bool ether_atoe(std::string_view text, unsigned char mac[6]);
std::string ether_etoa(const unsigned char mac[6]);
std::optional<std::string> get_hwaddr(const char *ifname);
int set_hwaddr(const char *ifname, const char *mac);

// Empties the connection-tracking table of this network namespace (a ctnetlink flush, which
// needs no /proc file and no conntrack tool): flows that got in before the rules changed do
// not stay. The firewall start and the VPN kill switch use it. 0 on success (else logged).
int conntrack_flush();

// The IPv4 addresses of ifname's aliases (labels "ifname:N"): label and address each.
std::vector<std::pair<std::string, std::string>> alias_addresses(const char *ifname);

// Every interface of the system, blank-separated, in the kernel's order (ifaddr.cpp).
std::string getIfLists();
// An address of the interface in that family (AF_INET6: a global one before a link-local one),
// or nullopt.
std::optional<std::string> getifaddr_any(const char *ifname, int family);
// The same without the link-local fallback: for AF_INET6 a global address only (flags: none
// are defined; pass 0).
std::optional<std::string> getifaddr(const char *ifname, int family, int flags);
// The interface's first IPv4 address and its netmask, or nullopt.
std::optional<std::pair<std::string, std::string>> getifaddr_ipv4(const char *ifname);
// That address and mask as "address/prefix length" ("192.168.1.1/24"); "" for an interface
// without an IPv4 address (or a name that is no interface name).
std::string get_ipfrominterface(const char *ifname);

// ---- LAN helpers: bridges (bridge.cpp), addresses and MACs (lan_net.cpp) -------------------
// Bridge operations (ioctl; the settings through the bridge's sysfs files). 0 on success.
// Seconds are whole seconds; names that are no interface names are refused (-1).
int br_add_bridge(const char *bridge);
int br_del_bridge(const char *bridge);
// A port that is down is brought up (its other flags kept) once it joined.
int br_add_interface(const char *bridge, const char *ifname);
int br_del_interface(const char *bridge, const char *ifname);
int br_set_stp_state(const char *bridge, int on);
int br_set_bridge_max_age(const char *bridge, int seconds);
int br_set_bridge_forward_delay(const char *bridge, int seconds);
int br_set_bridge_prio(const char *bridge, int priority);
int br_set_port_prio(const char *bridge, const char *ifname, int priority);
int br_set_port_hairpin(const char *bridge, const char *ifname, int on);
// The kernel's bridge runs spanning tree on every port of a bridge that runs it: 1 is what it
// does anyway (0), 0 cannot be had (-1, logged).
int br_set_port_stp(const char *bridge, const char *ifname, int on);
int br_set_path_cost(const char *bridge, const char *ifname, int cost);
// The bridge an interface belongs to by configuration: the bridge of its bridgesif entry (not
// an "EOP" one), else the LAN bridge (lan_ifname); "" when that is no valid name.
std::string getBridge(const char *ifname);
// The bridge's settings from its `bridges` entry; a bridge without one: spanning tree off,
// maximum age 20 s, forward delay 15 s.
int getBridgeSTP(const char *bridge);
int getBridgeMaxAge(const char *bridge);
int getBridgeForwardDelay(const char *bridge);
bool isbridge(const char *ifname);
bool isvlan(const char *ifname);
// The interfaces whose names begin with prefix (nullptr or "": all), blank-separated.
std::string getIfList(const char *prefix);
// Prefix length of a dotted netmask (the leading one bits); the broadcast and the network
// address of an address and mask ("" when either is no IPv4 text).
int getmask(const char *netmask);
// The dotted netmask of a prefix length (0 to 32; "" for any other).
std::string prefix_netmask(int length);
std::string get_broadcast(const char *address, const char *netmask);
std::string network_address(const char *address, const char *netmask);
// MAC arithmetic in place on "XX:XX:XX:XX:XX:XX" text (48 bits, wrapping); false when the
// text is no MAC (it is left as it was).
bool MAC_ADD(std::string &mac);
bool MAC_SUB(std::string &mac);
// The board's base MAC: et0macaddr_safe (read at system initialisation), else et0macaddr,
// else eth0's; "" when none is known.
std::string getSystemMac();
// The number of logical CPUs online (at least 1).
int getlogicalcores();
// Whether this process may open a raw IPv4 socket, as configuring the network needs.
bool raw_socket_allowed();
// Whether the interface is up.
bool ifisup(const char *ifname);
// The first Ethernet interface with index 1 to 16 that has this MAC (either case), or "".
std::string ether_with_mac(std::string_view mac);
