#pragma once
// The service manager core: the daemon stop helper, reload, user hooks and their handlers.
#include <optional>
#include <string_view>

// Stops every process of that name: SIGTERM, then SIGKILL if it hangs. 1 when one was found.
int stop_process(const char *name, const char *description);
// SIGHUP to the process of that name: 0 when signalled, -1 when none runs.
int reload_process(const char *name);

// User hooks: script files in the custom directories, selected by suffix or "K**"/"S**".
void run_custom_scripts(const char *selector);
void run_scripts_in_dir(const char *directory, const char *selector);
// Materialises a script key as /tmp/.<key>.
void write_custom_script(const char *key);
// The key's value into a file of mode 0600: 0, or -1 when the key is empty or it fails.
int write_key_file(const char *key, const char *path);
// Stores value (nullopt: removes the key) when it differs; 1 when the store changed.
int set_key_if_changed(std::string_view key, std::optional<std::string_view> value);

// deps and proc slots of the service table.
const char *notifier_deps();
const char *notifier_proc();
const char *syslog_deps();
const char *syslog_proc();
const char *telnetd_deps();
const char *telnetd_proc();
const char *sshd_deps();
const char *sshd_proc();
const char *snmp_deps();
const char *snmp_proc();
const char *ttraff_deps();
const char *ttraff_proc();
const char *wol_deps();
const char *wol_proc();
const char *vpn_modules_deps();

// Stop handlers that are only stop_process.
void stop_iptqueue();
void stop_resetbutton();
void stop_ntpc();
void stop_igmprt();
void stop_httpd();
void stop_cron();
void stop_syslog();
void stop_redial();
void stop_ttraff();
void stop_radio_timer();
void stop_process_monitor();
void stop_wland();
void stop_notifier();
void stop_watchdog();
void stop_ubus();
void stop_usteer();
void stop_dhcp6s();
void stop_dhcp6c();
void stop_stabridge();
void stop_wifidog();
void stop_pppoerelay();
void stop_upnpd();
void stop_telnetd();
void stop_sshd();
void stop_radvd();
void stop_dhcpfwd();
void stop_zebra();
void stop_snmp();
void stop_wol();
void stop_splashd();
void stop_olsrd();

void start_wland();

// Hook handlers.
void start_run_rc_shutdown();
void start_run_rc_startup();
void start_run_rc_usb();
void start_modules();
void start_wanup();
// The .firewall hooks and the rc_firewall script key.
void run_rc_firewall();
void start_modules_wait();

// Command-line tools (tools.cpp): main routines under their own names.
int ipfmt_main(int argc, char **argv);
int getmask_main(int argc, char **argv);
int getipmask_main(int argc, char **argv);
int gpio_main(int argc, char **argv);
int beep_main(int argc, char **argv);
int ledtracking_main(int argc, char **argv);
// The clock of the timed tools (gpio poll, beep, ledtracking): waits that many microseconds.
// The tools run until they are killed; a clock that answers false ends them (the tests' clock,
// which does not sleep). The main routines above run these with the real clock.
using tool_clock = bool (*)(long microseconds);
int gpio_run(int argc, char **argv, tool_clock wait);
int beep_run(int argc, char **argv, tool_clock wait);
int ledtracking_run(int argc, char **argv, tool_clock wait);
