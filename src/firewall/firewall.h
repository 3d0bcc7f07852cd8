#pragma once
// The IPv4 firewall: one rule-set file built in memory and handed to iptables-restore in one
// call, the IPv6 rules as one file of ip6tables commands for ip6tables-restore, the lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define FW_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// Service handlers.
void start_firewall();
void stop_firewall();
void start_loadfwmodules();

// ---- rule-set file, forward buffer, lock (ruleset.cpp) -----------------------------------
inline constexpr const char *rule_set_path = "/tmp/.ipt";
inline constexpr const char *fw_lock_path = "/tmp/.fw_lock";
inline constexpr const char *rule_state_path = "/tmp/.rule";
inline constexpr const char *rule_set6_path = "/tmp/.ipt6";

// The rule set of this build; written to rule_set_path once it is complete.
void ipt_begin();
const std::string &ipt_text();
int ipt_flush();

void ipt_line(const char *fmt, ...) FW_PRINTF(1, 2);
void ipt_prerouting(const char *fmt, ...) FW_PRINTF(1, 2);
void ipt_postrouting(const char *fmt, ...) FW_PRINTF(1, 2);
void ipt_forward(const char *fmt, ...) FW_PRINTF(1, 2);
void ipt_upnp(const char *fmt, ...) FW_PRINTF(1, 2);
void ipt_security(const char *fmt, ...) FW_PRINTF(1, 2);
void ipt_input(const char *fmt, ...) FW_PRINTF(1, 2);
void ipt_chain(const char *fmt, ...) FW_PRINTF(1, 2);
void ipt_ttl_first(const char *ifname);

// The lines appended from now on (to the rule set and to the forward buffer) come from this
// store key, until the next call (nullptr: from none). A failed restore names the key.
void ipt_from_key(const char *key);
// " (line N of /tmp/.ipt, from key K)" for a restore error err of handed (the rule set or
// the part of it that was handed to the kernel), or ", committing table T" when the kernel
// refused a table whole; "" when err names no line.
std::string failed_rule_origin(const std::string &err, const std::string &handed);

// FORWARD lines produced by the nat builder, written later into the filter section.
void forward_buffer_new();
void forward_buffer_line(const char *fmt, ...) FW_PRINTF(1, 2);
void forward_buffer_write();

// Waits (at most ten seconds) for the lock, then takes it; unlock_firewall releases it only
// when the file is still the one this process created. With take_over false (a rule toggle)
// a lock still held after the wait is left to its holder. True when the lock is held.
bool lock_firewall(bool take_over = true);
void unlock_firewall();
// Sets flag n of the rule state file; the number of flags set below n, or -1.
int update_rule_state(int value, int n);

// ---- values every builder shares (start.cpp fills them) ----------------------------------
struct fw_targets {
	std::string drop, accept, reject, tcp_reject;
};

// An interface of the list other than the WAN and the LAN, whose name passed its check.
struct fw_iface {
	std::string name;
	bool routed;   // routed_interface()
	bool isolated; // <name>_isolation
};

struct fw_inputs {
	std::string wan;        // WAN interface ("" when there is none or it failed its check)
	std::string lan;        // lan_ifname
	std::string wan_addr;   // the WAN address ("xxx.xxx.xxx.xxx" when unknown)
	std::string lan_addr;   // lan_ipaddr
	std::string lan_mask;   // lan_netmask
	std::string lan_prefix; // "a.b.c."
	std::string iflist;     // every interface of the system
	std::vector<fw_iface> others;
	int log_level;
	int webfilter;
	bool dmz, remote_ssh, remote_telnet, remote_web;
	bool dual_access;       // dual_access_wan()
	bool multicast;         // multicast is forwarded (the LAN or an interface asks for it)
	bool remote_restricted; // remote access only from the remote_ip range
	int mgmt_port;
	fw_targets target;
};

fw_targets firewall_targets(int log_level);
int firewall_log_level();
fw_inputs firewall_inputs();

// ---- builders ----------------------------------------------------------------------------
// The whole IPv4 rule set: built in memory in its order and written once to /tmp/.ipt.
fw_inputs build_rule_set();
void build_mangle(const fw_inputs &in);
void build_nat(const fw_inputs &in);
void build_filter(const fw_inputs &in);
void nat_prerouting(const fw_inputs &in);
void nat_postrouting(const fw_inputs &in);
void dns_redirect(const fw_inputs &in, const std::string &skip);
void one_to_one_nat(const fw_inputs &in, int mode);
void port_triggers(const fw_inputs &in);
// The access restrictions: the lan2wan jumps of the rules in force, the group chains, the rule
// state file and the schedules' cron file (restrictions.cpp).
void build_access_restrictions(const fw_inputs &in);
void alias_cleanup(const std::string &wan);
void start_firewall6();
void raw_notrack(bool add);

// ---- helpers (helpers.cpp) ---------------------------------------------------------------
bool wanactive(std::string_view addr);
bool has_gateway();
// A routed interface carries a network of its own.
bool routed_interface(const std::string &ifname);
bool dual_access_wan();
// The last address of the range that starts at first; second is a last octet or an address.
std::string get_complete_ip(std::string_view first, std::string_view second);
// The range first..last (either order) as ascending "a.b.c.d/n " blocks.
std::string range_to_cidr(std::string_view first, std::string_view last);
// A port range "first:last" put in order; nullopt (logged under key) when either is no port.
std::optional<std::string> port_span(const std::string &first, const std::string &last,
                                     const char *key);
// Remote access: empty when open to all, else the source blocks.
std::string remote_source_blocks(bool *restricted);

// Field checks for rule lines: true when value may enter the rule, else logged under key.
// rate: packets per second of a limit match; hitcount: hits of a recent match (the ranges
// the kernel's matches accept; a hit count of 0 would match every packet).
enum class field { ifname, addr, net, port, number, host, rate, hitcount, mac };
bool fw_ok(field kind, std::string_view value, const char *key);
std::string fw_key(const char *fmt, ...) FW_PRINTF(1, 2);
// The value of key when it passes the check of kind, else def (logged when set but bad).
std::string fw_value_or(field kind, const char *key, const char *def);

// The text handed to iptables-restore: rule_set_path without the lines whose matches or
// targets this kernel cannot provide (each logged). The kernel's answers are kept for the
// boot (in a root-only directory, under the kernel release, boot and loaded modules).
std::string supported_rules(const std::string &rules);
// Loads rules; on failure the filter table gets the safe rule set. 0 when rules were loaded.
int restore_rules(const std::string &rules, const fw_inputs &in);
// The safe rule set alone into the filter table (WAN closed, LAN and established traffic
// open): the failed load's fallback and what a stop leaves. 0 when loaded.
int load_safe_rule_set(const std::string &lan_ifname);
// The probe of the rule-set load for one extension ("-m" or "-j" name in table), for the
// other writers of the rule set (the QoS redirect rules).
bool kernel_has_extension(const std::string &table, const std::string &kind,
                          const std::string &name);
// Loads the IPv6 commands of the mangle and filter tables (restore lines) the same way, from
// rule_set6_path; the filter table falls back to the same safe rule set.
int restore_rules6(const std::string &mangle, const std::string &filter, const fw_inputs &in);

// ---- access restrictions (restrictions.cpp) ----------------------------------------------
int filter_main(int argc, char **argv);
int filtersync_main(int argc, char **argv);

// A rule's schedule, "H:M H:M days": the window from start to end (hour * 100 + minute) on
// the days it starts (bit d: weekday d, 0 = Sunday). A window whose end is not after its
// start runs past midnight into the next day.
struct tod_schedule {
	int start, end;
	unsigned days;
};
std::optional<tod_schedule> parse_schedule(std::string_view text);
// The schedules that mean "always": 1 from tod_state.
bool schedule_always(std::string_view text);
// tod_state of a schedule at a time of day (hour * 100 + minute) and weekday: 0 not in force
// (also: none, unparsable), 1 always, 2 in force now by its window.
int schedule_state(std::string_view text, int now, int weekday);
// The two cron lines (system crontab form) that add rule n's jump when its window opens and
// delete it when the window closes, on the day after for a window past midnight.
std::string schedule_cron_lines(const tod_schedule &s, int n);
int tod_state(int n);
// Adds (value 1) or deletes (0) rule n's jump under the firewall lock; true when done.
bool toggle_rule(int value, int n);
// A text as iptables-restore reads a quoted word; nullopt for text with control characters.
std::optional<std::string> restore_quoted(std::string_view text);
