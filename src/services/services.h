#pragma once
// The service daemons: their configuration files, starts and stops.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The DNS and DHCP server (dnsmasq).
void start_dnsmasq();
void stop_dnsmasq();
void restart_dnsmasq();
int restart_dns_main(int argc, char **argv);
void start_dns_clear_resolv();
// The text of /tmp/dnsmasq.conf from the store. flash_leases: the lease file is on /jffs;
// leases_changed: static_leases changed since the last start (their stored leases are dropped).
std::string dnsmasq_config(bool flash_leases, bool leases_changed);

// The dynamic-DNS client (inadyn) and its event routine, run after each successful update.
void start_ddns();
void stop_ddns();
int ddns_success_main(int argc, char **argv);
// The text of /tmp/ddns/inadyn.conf for provider number (1 to 65) from the store, without the
// provider names in lacks (the installed inadyn does not know them).
std::string inadyn_config(int number, const std::vector<std::string> &lacks);
// text as one double-quoted string of inadyn's configuration (backslash, double quote and
// dollar escaped); nullopt for text that would break the line (CR, LF, NUL).
std::optional<std::string> inadyn_quoted(std::string_view text);

// The web server.
void start_httpd();
// Remote shells: the SSH server (dropbear) and the telnet server, kept off while the login is
// the factory one (factory_login: the stored password hash is the build's factory hash).
bool factory_login();
void start_sshd();
void start_telnetd();
// Set the login (user name, password) and rewrite the account files.
int setuserpasswd_main(int argc, char **argv);
int setpasswd_main(int argc, char **argv);
// The SNMP agent (snmpd) and the text of its configuration file from the store.
void start_snmp();
std::string snmpd_config();

// The routing and multicast daemons (routing.cpp): the IGMP proxy (its file for the WAN
// interface wan; downstreams: how many interfaces it serves), the DHCP forwarder (its file for
// the interfaces of the forwarded pools), the UPnP daemon, the mesh routing daemon and the
// routing daemon for RIP, OSPF and BGP (service "zebra").
void start_igmprt();
std::string igmpproxy_config(const std::string &wan, int *downstreams);
void start_dhcpfwd();
std::string dhcpfwd_config(const std::vector<std::string> &pools);
void start_upnpd();
void start_olsrd();
std::string olsrd_config();
void start_zebra();
std::string bird_config();
// The key of the OSPF authentication password.
inline constexpr char ospf_password_key[] = "routing_ospf_passwd";
// The hotspot portals: chilli (chillispot mode, configured by hand, or hotspot mode, for the
// hotspot provider), wifidog and nodogsplash (service splashd). stop_wifidog and stop_splashd
// are the stop helper's (core/core.h).
void start_chilli();
void stop_chilli();
void restart_chilli();
void start_wifidog();
// The same from the firewall start, which holds the firewall lock already.
void start_wifidog_locked();
void start_splashd();
// The texts of their files from the store. A value that would break its line (or is no name,
// address, port or number where the file wants one) is refused by key and its line left out.
std::string chilli_ip_script(bool up);
std::string chilli_config(bool persistent);
std::string hotspot_config(bool persistent);
std::string chilli_local_users();
std::string wifidog_config();
std::string nodogsplash_config();
// The hotspot's remote key of a MAC address text: twelve digits from the MD5 digest of its
// first 17 characters.
std::string hotspot_remote_key(std::string_view mac);
