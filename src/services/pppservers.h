#pragma once
// The PPP servers: the PPPoE access concentrator (pppoe-server), the PPTP server (pptpd with
// its broadcast relay), the PPPoE relay, and the session and peer records their event scripts
// keep.
#include <optional>
#include <string>
#include <string_view>

// The PPPoE server. The firewall's start holds the firewall lock when it restarts the server
// after loading the rule set: the _locked forms do not take it again.
void start_pppoeserver();
void stop_pppoeserver();
void start_pppoeserver_locked();
void stop_pppoeserver_locked();
// The PPTP server, and its main routine (pptpd start|stop|restart).
void start_pptpd();
void stop_pptpd();
int pptpd_main(int argc, char **argv);
// The PPPoE relay between the WAN side and br0 (its stop is a core stop helper).
void start_pppoerelay();

// The files the starts write, from the store (a value that would change their structure is
// left out, logged by key). The pppd options of each server, the PPPoE users' secrets, the
// RADIUS client's configuration and servers file of each.
std::string pppoeserver_options();
std::string pppoeserver_chap_secrets();
std::string pppoeserver_radiusclient();
std::string pppoeserver_radius_servers();
std::string pppoeserver_ip_up();
std::string pppoeserver_ip_down();
std::string pptpd_options();
std::string pptpd_conf();
std::string pptpd_radiusclient();
std::string pptpd_radius_servers();
std::string pptpd_ip_up();
std::string pptpd_ip_down();

// The records' main routines, run by the event scripts (arguments never pass a shell):
// addpppoeconnected PID IFNAME ADDRESS PEER, addpppoetime PEER TIME SENT RECEIVED,
// delpppoeconnected PID PEER; and the PPTP server's: addpptpconnected PID IFNAME LOCAL REMOTE
// PEER, addpptptime PEER TIME SENT RECEIVED, delpptpconnected PID. The time routines add one
// session's seconds and bytes to the peer's totals.
int addpppoeconnected_main(int argc, char **argv);
int addpppoetime_main(int argc, char **argv);
int delpppoeconnected_main(int argc, char **argv);
int addpptpconnected_main(int argc, char **argv);
int addpptptime_main(int argc, char **argv);
int delpptpconnected_main(int argc, char **argv);

// The record texts after a change, for the routines above: text without the lines whose field
// number `field` (from 0; -1: any field) equals value, fields separated by any of seps.
std::string records_without(const std::string &text, std::string_view seps, int field,
                            std::string_view value);
// text with the session of peer (seconds, bytes sent and received) added to the peer's totals
// in a line of its own: the PPPoE peer records (pppoe) or the PPTP ones (in kilobytes).
std::string records_with_session(const std::string &text, bool pppoe, std::string_view peer,
                                 long long time, long long sent, long long received);
