#pragma once
// The OpenVPN client and server: configurations, event scripts, starts and stops.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

void start_openvpn();
void stop_openvpn();
void stop_openvpn_wandone();
void start_openvpnserver();
void stop_openvpnserver();
// The server's WAN and system instances: they act when openvpn_onwan is 1 (0).
void start_openvpnserverwan();
void stop_openvpnserverwan();
void start_openvpnserversys();
void stop_openvpnserversys();
// The daemons' route-up and route-pre-down scripts lead here: "openvpn_event client|server
// up|down", with the tunnel's facts in the environment.
int openvpn_event_main(int argc, char **argv);

// The text of /tmp/openvpncl/openvpn.conf from the store.
std::string openvpn_client_config();
// A policy line as the arguments of "ip rule add" (empty for a blank line), or nullopt when an
// address in it is no address or a word could be read as an option.
std::optional<std::vector<std::string>> policy_rule(std::string_view line);
// The text of /tmp/openvpn/openvpn.conf, with ccd as the per-client directory.
std::string openvpn_server_config(const std::string &ccd);
// The server's route-up and route-pre-down work.
void server_route_up();
void server_route_down();
// The DNS servers pushed in foreign_option_N, addresses only.
std::vector<std::string> pushed_dns_servers();

// Shared by the client and the server.
// Appends the parts to text (one body for every line these files write).
void add(std::string &text, std::initializer_list<std::string_view> parts);
// The command runner for these files' many commands: one body for all of them (eval_va makes
// one per argument list); quiet: error output to the debug log (eval_quiet).
int vpn_run(std::initializer_list<std::string_view> args, bool quiet = false);
// A store value for one word of the configuration: "" (refused, logged) with a blank, a line
// break or a leading "-".
std::string vpn_word(const char *key);
// A store value for the rest of one line: "" (refused) with a line break.
std::string vpn_line(const char *key);
// <prefix>_dc1..3 joined by ":".
std::string vpn_data_ciphers(const char *prefix);
// The compression line of <key> ("" when off).
std::string vpn_compression(const char *key);
// The "disable-dco"/"scramble" lines ("" when <prefix>_scramble is off or unset).
std::string vpn_scramble(const char *prefix);
bool vpn_datagram(const std::string &proto);
void vpn_modules(bool server);
// Each key's value into dir/name, 0600 (a file of an empty key is removed).
void vpn_key_files(const char *dir,
                   std::initializer_list<std::pair<const char *, const char *>> files);
// The launcher: program with /tmp/<dir>/openvpn.conf as a daemon.
void start_openvpn_daemon(const char *program, const char *dir);
// dir/route-up.sh and dir/route-down.sh (0700), which hand the event to openvpn_event; -1 when
// one cannot be written.
int write_event_scripts(const char *dir, const char *side);
// An environment value the daemon passed, when it passes its check.
std::optional<std::string> vpn_env(const char *name, bool (*valid)(std::string_view));
