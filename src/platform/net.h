#pragma once
// Interface, address and MAC helpers (ioctl on an AF_INET socket).
#include <optional>
#include <string>
#include <string_view>

// Interface flags as handlers pass them: 0 takes it down; IFUP brings it up.
enum : int { IFUP = 4163 }; // up, broadcast, running, multicast

bool ifexists(const char *ifname);
// Sets the flags and, when given, the IPv4 address and netmask. 0 on success.
int ifconfig(const char *ifname, int flags, const char *addr, const char *netmask);

// MAC addresses: text "XX:XX:XX:XX:XX:XX" (upper case) <-> six bytes.
bool ether_atoe(std::string_view text, unsigned char mac[6]);
std::string ether_etoa(const unsigned char mac[6]);
std::optional<std::string> get_hwaddr(const char *ifname);
int set_hwaddr(const char *ifname, const char *mac);
