#pragma once
// What the system's own addresses are: the WAN face, the WAN and LAN addresses and masks, and
// whether a WAN link carries an address. Every subsystem asks these here, so that one rule
// decides what a value of the store means.
#include <string>
#include <string_view>

// The methods whose address comes over a PPP link on the physical interface.
bool ppp_method(std::string_view proto);

// An address a host of its own can have: not in 0/8, loopback, multicast or above.
bool usable_host_address(std::string_view addr);

// The physical interface under the PPP methods' link: the station WAN when a radio carries it,
// else wan_ifname.
std::string ppp_physical();

// The interface that carries the WAN address: the PPP interface for the PPP methods, else
// wan_ifname; lan_ifname when the WAN is no interface of its own. Always a valid name or "".
std::string safe_get_wan_face();
// The WAN address ("0.0.0.0" while none is known).
std::string get_wan_ipaddr();
// The factory LAN: 192.168.1.1/24.
inline constexpr char factory_lan_ipaddr[] = "192.168.1.1";
inline constexpr char factory_lan_netmask[] = "255.255.255.0";
// The LAN address and mask. A stored value that is no usable address (mask) is refused
// (logged once per process) and the LAN keeps what br0 carries now (or carried last, when a
// restart rebuilds it); only when br0 has none the factory value is taken. Never "0.0.0.0".
std::string get_lan_ipaddr();
std::string get_lan_netmask();
// Records the LAN address and mask br0 was given (the LAN start calls it).
void note_lan_address(const std::string &addr, const std::string &mask);
// Non-zero when WAN link n (0: the main one) carries an address.
int check_wan_link(int n);
