// The one way a daemon is stopped or told to reload, and the stop handlers that are only that.
#include "core/core.h"

#include "platform/store.h"
#include "platform/sys.h"

#include <csignal>
#include <unistd.h>

// Stops daemons by process name, asks them to reload, and supplies the dependency keys and process
// names that the service table refers to. stop_process returns 0 at once when nothing runs under
// the name; otherwise it sends SIGTERM, waits, turns to SIGKILL if needed and returns 1, even for
// a process that survives both. Most stop handlers are one call to it. Others also remove a pid
// file or clear the states recorded for their keys, which has to follow the stop.
int stop_process(const char *name, const char *description)
{
	if (nvram_matchi("console_debug", 1)) vx_loginfo(name, "%s trying to stop", description);
	if (pidof(name) < 1) return 0;
	// SIGTERM comes first because a daemon can catch it and clean up, which SIGKILL does not
	// allow.
	killall(name, SIGTERM);
	waitfordead(name, 4);
	if (pidof(name) > 0) {
		vx_loginfo(name, "%s hanging, send SIGKILL", description);
		killall(name, SIGKILL);
		waitfordead(name, 4);
	}
	if (pidof(name) > 0)
		vx_loginfo(name, "%s survived SIGKILL", description);
	else
		vx_loginfo(name, "%s successfully stopped", description);
	return 1;
}

// Returns 0 once SIGHUP has been sent and -1 when no such process runs, so a caller can start the
// daemon instead.
int reload_process(const char *name)
{
	pid_t pid = pidof(name);
	// This test also protects kill: a pid of 0 would signal the caller's own process group, and -1
	// every process it may signal.
	if (pid < 1) return -1;
	kill(pid, SIGHUP);
	vx_loginfo(name, "config reloaded");
	return 0;
}

// The keys each service's running process depends on, and the process itself.
const char *notifier_deps() { return "warn_enabled"; }
const char *notifier_proc() { return "notifier"; }
const char *syslog_deps() { return "syslogd_enable syslogd_rem_ip klogd_enable"; }
// syslogd alone stands for the service here, although stop_syslog also ends klogd.
const char *syslog_proc() { return "syslogd"; }
const char *telnetd_deps() { return "telnetd_enable http_username http_passwd"; }
const char *telnetd_proc() { return "telnetd"; }
const char *sshd_deps()
{
	// The two literals are joined into one, so the blank at the end of the first keeps
	// sshd_authorized_keys and sshd_port apart.
	return "sshd_enable http_username http_passwd sshd_ed25519_host_key sshd_authorized_keys "
	       "sshd_port sshd_rw sshd_passwd_auth sshd_forwarding";
}
// The process is called dropbear, so looking for "sshd" would not find it.
const char *sshd_proc() { return "dropbear"; }
const char *snmp_deps()
{
	return "snmpd_enable snmpd_syslocation snmpd_syscontact snmpd_sysname snmpd_rocommunity "
	       "snmpd_rwcommunity";
}
const char *snmp_proc() { return "snmpd"; }
const char *ttraff_deps() { return "ttraff_enable ttraff_iface wan_proto"; }
const char *ttraff_proc() { return "ttraff"; }
const char *wol_deps() { return "wol_enable"; }
const char *wol_proc() { return "wol"; }
const char *vpn_modules_deps() { return "pptp_pass"; }

void stop_iptqueue() { stop_process("iptqueue", "daemon"); }
void stop_resetbutton() { stop_process("resetbutton", "daemon"); }
void stop_ntpc() { stop_process("ntpclient", "Network Time Protocol client"); }
void stop_igmprt() { stop_process("igmprt", "multicast daemon"); }
void stop_cron() { stop_process("cron", "daemon"); }
void stop_redial() { stop_process("redial", "ppp redial daemon"); }
void stop_radio_timer() { stop_process("radio_timer", "daemon"); }
void stop_process_monitor() { stop_process("process_monitor", "daemon"); }
void stop_wland() { stop_process("wland", "daemon"); }
void stop_notifier() { stop_process("notifier", "conntrack notifier"); }
void stop_watchdog() { stop_process("watchdog", "watchdog timer"); }
void stop_ubus() { stop_process("ubusd", "daemon"); }
void stop_usteer() { stop_process("usteerd", "daemon"); }
void stop_dhcp6s() { stop_process("dhcp6s", "daemon"); }
void stop_dhcp6c() { stop_process("dhcp6c", "daemon"); }
void stop_stabridge() { stop_process("relayd", "Client Bridge Relay Daemon"); }
void stop_wifidog() { stop_process("wifidog", "daemon"); }
void stop_pppoerelay() { stop_process("pppoe-relay", "daemon"); }
void stop_dhcpfwd() { stop_process("dhcpfwd", "dhcp forwarder"); }
void stop_zebra() { stop_process("bird", "daemon"); }
void stop_splashd() { stop_process("nodogsplash", "nodogsplash daemon"); }
void stop_olsrd() { stop_process("olsrd", "daemon"); }

void stop_httpd()
{
	stop_process("httpd", "daemon");
	// Removed after the process has gone, so that the file does not go on naming a dead pid.
	unlink("/var/run/httpd.pid");
}

void stop_upnpd()
{
	stop_process("upnpd", "daemon");
	unlink("/var/run/upnpd.pid");
}

void stop_radvd()
{
	stop_process("radvd", "daemon");
	unlink("/var/run/radvd.pid");
}

// These stops forget the recorded states, so the next start sees the keys as changed.
void stop_syslog()
{
	// klogd feeds kernel messages to syslogd, so the sender goes before the receiver.
	stop_process("klogd", "kernel log daemon");
	stop_process("syslogd", "syslog daemon");
	nvram_delstates(syslog_deps());
}

void stop_ttraff()
{
	stop_process("ttraff", "traffic counter daemon");
	nvram_delstates(ttraff_deps());
}

void stop_telnetd()
{
	stop_process("telnetd", "daemon");
	nvram_delstates(telnetd_deps());
}

void stop_sshd()
{
	stop_process("dropbear", "ssh daemon");
	nvram_delstates(sshd_deps());
}

void stop_snmp()
{
	stop_process("snmpd", "daemon");
	nvram_delstates(snmp_deps());
}

void stop_wol()
{
	stop_process("wol", "Wake On LAN Daemon");
	nvram_delstates(wol_deps());
}

void start_wland()
{
	// A start while wland already runs thus replaces the daemon and does not add a second one.
	stop_process("wland", "daemon");
	_log_evalpid({"wland"}, nullptr, 0, nullptr);
}
