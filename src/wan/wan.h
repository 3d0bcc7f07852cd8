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
// What every PPP method shares: a credential as copied (79 characters), nullopt when it holds a
// line break or NUL (logged by key, never by value); ppp_idletime as seconds.
std::optional<std::string> ppp_credential(const char *key);
long long ppp_idle_seconds();

// ---- PPTP, L2TP, heartbeat, redial (pptp.cpp, l2tp.cpp, heartbeat.cpp, redial.cpp) -------
// A tunnel server as the tunnel set-ups take it: a host name or an IPv4 address.
bool valid_tunnel_server(const std::string &server);
// The text of /tmp/ppp/options.pptp for server and user; nullopt when the server, wan_ipaddr
// or the user cannot go into the file safely (logged by key).
std::optional<std::string> pptp_options(const std::string &server, const std::string &user);
// Writes it with the PPP links; false when nothing usable was written.
bool write_pptp_options(const std::string &server, const std::string &user);
// The PPTP set-up of start_wan.
void start_pptp(int redial);
void stop_pptp();
// /tmp/ppp with the event-script links and connect-errors leading to /dev/null.
int ppp_tunnel_links();
// The PAP and CHAP secrets of user and password (0600 from creation); false when either
// cannot be written or the values cannot go into the files (logged).
bool write_ppp_secrets(const std::string &user, const std::string &password);
// One secrets line: "user" * "password" *, each word in double quotes with backslash and
// quote escaped as pppd reads them; nullopt for a line break or NUL.
std::optional<std::string> ppp_secrets_line(const std::string &user, const std::string &password);
// The physical route to a tunnel server without DHCP: the DNS servers and the server's name
// reached over gateway_key's gateway, the server's address stored in ip_key and its host route.
void tunnel_server_route(const std::string &physical, const char *gateway_key, const char *name_key,
                         const char *ip_key);
// The physical interface with wan_ipaddr and wan_netmask (checked), and the resolver files.
void static_physical_address(const std::string &physical);
// Demand dialling's start: the forced dial when action_service is one of actions (then
// unset), else the activity listener on the LAN.
void demand_listener(std::initializer_list<std::string_view> actions);
void start_activity_listener();
// The L2TP files' text for the user; nullopt when a value cannot go in safely (logged).
std::optional<std::string> xl2tpd_conf(const std::string &user);
std::optional<std::string> l2tp_options(const std::string &user);
void start_l2tp(int redial);
void start_l2tp_boot();
void start_l2tp_redial();
void stop_l2tp();
// "c <server>" to xl2tpd's control pipe (never created here, opened non-blocking); while
// xl2tpd has not opened it, tried again for up to `seconds`. 0, or -1 (logged).
int l2tp_control(const char *pipe, const std::string &server, int seconds);
// That command for l2tp_server_name on xl2tpd's own pipe.
void l2tp_dial();
// The login server and domain of the heartbeat client, and its configuration's text.
struct heartbeat_server {
	std::string server, domain;
};
heartbeat_server choose_heartbeat_server();
std::optional<std::string> bpalogin_conf(const heartbeat_server &login);
void start_heartbeat(int redial);
void start_heartbeat_boot();
void start_heartbeat_redial();
void stop_heartbeat();
int hb_connect_main(int argc, char **argv);
int hb_disconnect_main(int argc, char **argv);
void start_redial();
void start_force_to_dial();

// ---- PPP event scripts (ppp_events.cpp) ----------------------------------------------------
int ipup_main(int argc, char **argv);
// Appends name to the link marker /tmp/ppp/link; 0, or the error number (printed).
int mark_ppp_link(const std::string &name);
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
