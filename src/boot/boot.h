#pragma once
// The boot subsystem: the boot and stop sequences, system initialisation, the factory defaults
// and the configuration clean-up.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// ---- boot sequence and system initialisation --------------------------------------------
void start_devinit();
void start_sysinit();
void start_mkfiles();
void start_post_sysinit();
void start_init_start();
void start_init_stop();
void start_init_restart();
void start_check_bootfails();
void start_reset_bootfails();
void start_hostname();

// ---- system daemons and kernel tuning ----------------------------------------------------
void start_syslog();
void start_cron();
void start_jffs2();
void stop_jffs2();
void start_conntrack();
void start_sysctl_config();
void start_sysctl_cleanup();
void start_vpn_modules();
void stop_vpn_modules();
void start_sfe();
void stop_sfe();
void start_overclocking();
void start_benchmark();
void start_watchdog();
void start_notifier();
void start_ubus();
void start_process_monitor();
void start_resetbutton();
void start_iptqueue();
void start_ttraff();
void start_wol();
// What start_jffs2 makes of its mount of an existing partition: mounted (jffs_mounted 1),
// erase and make anew, or leave alone. listed: whether /proc/mounts shows the device, nullopt
// when it cannot be read; jffs2_known: whether the kernel knows the file system.
enum class jffs2_verdict { mounted, erase, left_alone };
jffs2_verdict jffs2_after_mount(bool mount_succeeded, std::optional<bool> listed, bool jffs2_known);
// The daemon check cron runs every two minutes, under its own name /sbin/check_ps.
int check_ps_main(int argc, char **argv);
// The job lines of cron's files from the store; nullopt (logged with the key) when a time
// field is none cron takes, or the hotspot's MAC is no MAC. minute: the current minute.
std::optional<std::string> pppoe_reconnect_job();
std::optional<std::string> check_schedules_job();
std::optional<std::string> hotspot_checkin_job(int minute);
// A job file's name as cron reads it: any character but letters, digits, "_" and "-" as "_".
std::string cron_file_name(std::string_view name);
// The Dhrystone rating: runs per 100 ticks, from first_runs multiplied by ten while fewer than
// min_ticks passed, never beyond max_runs. ticks: the clock (user time in clock ticks).
struct benchmark_limits {
	long long first_runs;
	long min_ticks;
	long long max_runs;
};
double dhrystone_rating(const benchmark_limits &limits, long (*ticks)());

// ---- factory defaults and configuration clean-up ----------------------------------------
struct nvram_default {
	const char *key;
	const char *value;
};
// The factory defaults in their order, compiled in from factory_defaults.def. The table is
// constant: there is nothing to release.
std::span<const nvram_default> load_defaults();

// Fills missing keys from the factory defaults, or resets the store when asked to.
void start_restore_defaults();
// Replaces the store by the factory defaults and commits.
void start_defaults();
// Removes run-time leftovers and migrates older layouts of the store.
void start_nvram();

// Stores every factory default as a reset does: the board overrides first, then the rest in
// order, leaving out the keys of radios the board lacks. Clearing the store first is the
// caller's business.
void store_factory_defaults();
// Every way into the factory defaults (the owner's reset, an empty store, sv_restore_defaults,
// the boot-failure reset) ends the same: access points protected by per-device passphrases
// and the factory web login. The rest of the time neither is touched: an owner may leave an
// access point open.
void finish_factory_reset();
// Clears the store (keeping the board keys), stores the factory defaults and finishes the
// reset; committing is the caller's business.
void reset_to_factory_defaults();
// The number of radios the defaults are stored for: getdevicecount, but 2 on the boards
// 46106 and 43797.
int board_radio_count();
// True for a default of a radio the board lacks (the per-radio keys "wl1_", "wl2_").
bool absent_radio_key(std::string_view key, int radios);
// Gives each radio's main access point that has none a random WPA2 passphrase.
void setWifiPass();
// Removes the security keys of WDS link `index` of radio `radio`.
void del_wds_wsec(int radio, int index);

// ---- text rewrites of the clean-up (pure, no store access) ------------------------------
// A per-client queue list (entries of blank-separated words, each entry ended by "|") in its
// full form: every entry with `words` words, the missing ones after the first `required`
// given as "0", then " |"; entries joined by one blank. With drop_daemon_entries, entries
// whose fourth word is "hostapd" or "pppd" are left out. nullopt when an entry is malformed:
// too few or too many words, a word above 31 characters, or text after the last "|".
std::optional<std::string> normalise_queue_list(std::string_view list, size_t required,
                                                size_t words, bool drop_daemon_entries);
// The old wireless interface names: "ath" and a digit become "wlan" and the digit.
// In a key: a key beginning so, or "bat_ath" and a digit.
std::string rename_ath_key(std::string_view key);
// In a value: every word (run of characters other than blank, tab and line breaks) that
// begins so; everything else of the value stays as it was.
std::string rename_ath_words(std::string_view value);
// The static routes of the older interface names: each entry split at any of "><:," as the
// routes handler splits it, its first five fields written "%s:%s:%s:%s:%s:" with the interface
// (field 4) renamed, and every later field kept as it was.
std::string rewrite_static_routes(std::string_view list);
// A port VLAN list of the older numbering: the option codes 16 to 31 become the thousands
// (16 -> 16000, ...), the four link options changing places (18, 19, 20, 21 -> 19000, 20000,
// 21000, 18000). Words joined by one blank.
std::string renumber_port_vlans(std::string_view list);
