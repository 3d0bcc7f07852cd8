#pragma once
// The service daemons: their configuration files, starts and stops.
#include <string>

// The DNS and DHCP server (dnsmasq).
void start_dnsmasq();
void stop_dnsmasq();
void restart_dnsmasq();
int restart_dns_main(int argc, char **argv);
void start_dns_clear_resolv();
// The text of /tmp/dnsmasq.conf from the store. flash_leases: the lease file is on /jffs;
// leases_changed: static_leases changed since the last start (their stored leases are dropped).
std::string dnsmasq_config(bool flash_leases, bool leases_changed);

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
