#pragma once
// Route and link helpers the WAN needs (ioctl on an AF_INET socket).
#include <string>

// An IPv4 route on ifname (null or "": any) with metric (0: the kernel's). Null or "" for the
// destination, gateway or mask mean 0.0.0.0. 0 on success; route_del returns 0 when a route
// was removed.
int route_add(const char *ifname, int metric, const char *dst, const char *gateway,
              const char *genmask);
int route_del(const char *ifname, int metric, const char *dst, const char *gateway,
              const char *genmask);

// The interface's standard MTU (1500 on Ethernet links, else its current one) and its current
// transmit queue length, as text ("" when the interface is unknown).
std::string getMTU(const char *ifname);
std::string getTXQ(const char *ifname);
int set_mtu(const char *ifname, int mtu);
