#pragma once
// The WAN: bring-up and tear-down, the DHCP client and its event scripts, the completion that
// every connection method ends in. The WAN facts other subsystems read are helper-layer calls
// (platform/addresses.h).
#include <optional>
#include <string>
#include <string_view>

// ---- bring-up (wan.cpp) ------------------------------------------------------------------
// redial 0: first start; 1: reconnect (skips the one-time preparations of the PPP methods).
void start_wan(int redial);
void stop_wan();
void start_wan_boot();
void start_wan_redial();
void start_wan_service();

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
// The WAN lease is gone: its keys back to no address, the expiry now, wanup 0 and the
// resolver files without its servers.
void drop_wan_lease();
// The WAN's DHCP traffic first on a VLAN WAN face: egress map, modules and mangle rules.
void vlan_priority(const std::string &ifname);

// ---- PPPoE (pppoe.cpp) ---------------------------------------------------------------------
// The text of /tmp/ppp/options.pppoe for PPPoE over nic, for the single link (dual false) or
// dual access; nullopt when the user name or password holds a line break or NUL (logged by
// key): then no pppd is started.
std::optional<std::string> pppoe_options(bool dual, const std::string &nic);
// A value as one quoted pppd word (backslash and quote escaped); nullopt for CR, LF or NUL.
std::optional<std::string> ppp_quoted(std::string_view value);
// The plug-in path: the environment variable PPPOE_PLUGIN, else the build setting.
std::string pppoe_plugin();
void start_pppoe(const char *physical, int redial);
void start_pppoe_dual(int redial);
void stop_pppoe();
void stop_pppoe_dual();
void start_pppmodules();
void stop_pppmodules();
int disconnected_pppoe_main(int argc, char **argv);

// ---- PPP event scripts (ppp_events.cpp) ----------------------------------------------------
int ipup_main(int argc, char **argv);
int ipdown_main(int argc, char **argv);

// ---- completion (wan_done.cpp) -----------------------------------------------------------
void wan_done(const char *ifname);
int checkwanip_main(int argc, char **argv);
int get_wanface_main(int argc, char **argv);
int get_wanip_main(int argc, char **argv);

// ---- IPv6 (ipv6.cpp) ---------------------------------------------------------------------
void start_ipv6();
void stop_ipv6();
void start_dhcp6c();
int dhcp6c_state_main(int argc, char **argv);
void start_radvd();
void restart_radvd();
void start_dhcp6s();
// The tunnels of the IPv6 type on WAN interface ifname, torn down; the 6in4 tunnel to the
// broker set up on it (the teardown first).
void ipv6_tunnel_teardown(const char *ifname);
void ipv6in4_tunnel_setup(const char *ifname);
// The broker's update URL fetched into /tmp/tunnelstat (the URL, which may hold the account's
// credentials, goes through a private file: it appears in no argument list or log).
void ipv6_tunnel_broker_update();

// The pure parts, for the handlers and their tests.
// ipv6_pf_len as every IPv6 step reads it: 0, absent or no number mean 64; clamped to 0..128.
int ipv6_prefix_length();
// The address with its last 128 - length bits cleared (length clamped to 0..128), in its
// normal text form; "" when address is no IPv6 address.
std::string ipv6_prefix_of(std::string_view address, int length);
// The 12 bytes of a DUID file for this MAC text (length 10 in host byte order, type 3 and
// hardware type 1 big-endian, the MAC); "" when the text is no MAC.
std::string dhcp6_duid(std::string_view mac);
// "send raw-option" byte pairs of an even-length hexadecimal text ("0a1B" -> "0a:1B"); ""
// for any other text.
std::string raw_option_bytes(std::string_view hex);
// The generated files. raw_options: whether the client takes "send raw-option" lines.
std::string dhcp6c_conf(const std::string &face, bool raw_options);
std::string radvd_conf();
std::string dhcp6s_conf();
