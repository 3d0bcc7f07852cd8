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
