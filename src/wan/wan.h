#pragma once
// The WAN: bring-up and tear-down, the DHCP client and its event scripts, the completion that
// every connection method ends in, and the WAN facts other subsystems read.
#include <string>

// ---- bring-up (wan.cpp) ------------------------------------------------------------------
// redial 0: first start; 1: reconnect (skips the one-time preparations of the PPP methods).
void start_wan(int redial);
void stop_wan();
void start_wan_boot();
void start_wan_redial();
void start_wan_service();

// The interface that carries the WAN address: the PPP interface for the PPP methods, else
// wan_ifname; lan_ifname when the WAN is no interface of its own. Always a valid name or "".
std::string safe_get_wan_face();
// The WAN address ("0.0.0.0" while none is known) and the LAN address and mask.
std::string get_wan_ipaddr();
std::string get_lan_ipaddr();
std::string get_lan_netmask();
// Non-zero when WAN link n (0: the main one) carries an address.
int check_wan_link(int n);
// Host name and domain from the store, the domain the DHCP server gave standing in for an
// unset wan_domain.
void set_host_domain_name();

// ---- DHCP client (dhcpc.cpp) -------------------------------------------------------------
// pidfile nullptr: the main client (/var/run/udhcpc.pid); script nullptr: /tmp/dhcpc.
void start_dhcpc(const char *ifname, const char *pidfile, const char *script);
void stop_dhcpc();
int dhcpc_main(int argc, char **argv);
int dhcpc_tv_main(int argc, char **argv);
// Absolute expiry (uptime + seconds) into /tmp/udhcpc.expires.
void write_lease_expiry(long long seconds);

// ---- completion (wan_done.cpp) -----------------------------------------------------------
void wan_done(const char *ifname);
int checkwanip_main(int argc, char **argv);
int get_wanface_main(int argc, char **argv);
int get_wanip_main(int argc, char **argv);
