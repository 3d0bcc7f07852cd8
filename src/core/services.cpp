// The service table. Its order is the order of the listing and of `service shutdown`.
// Rows are added at their final place as their handlers land.
#include "core/services.h"

#include "boot/boot.h"
#include "core/core.h"
#include "firewall/firewall.h"
#include "lan/lan.h"
#include "qos/qos.h"
#include "services/services.h"
#include "wan/wan.h"
#include "wireless/wireless.h"

#include "platform/sys.h"

#include <cstring>

// Binds service names to the functions that start, stop or run them, and lets other code call a
// start or stop handler by name. A slot that a row leaves out stays null through the defaults in
// service_entry, and the designated initialisers must follow that struct's field order. Null and
// nothing are not the same: run_service_handler returns false for a null slot but true for
// nothing. The array is private to this unit, and readers go through the service_table view.
// run_service_handler walks that view from the top and calls at most one handler, so a name must
// stand in a single row.
static const service_entry services[] = {
    {.name = "arch_defaults", .start = nothing},
    {.name = "beep", .main = beep_main},
    {.name = "benchmark", .start = start_benchmark},
    {.name = "bridgesif", .start = start_bridgesif, .stop = stop_bridgesif},
    {.name = "bridging", .start = start_bridging, .stop = stop_bridging},
    {.name = "check_bootfails", .start = start_check_bootfails},
    {.name = "checkwanip", .main = checkwanip_main},
    {.name = "config_vlan", .start = start_config_vlan},
    {.name = "configurewifi", .start = start_configurewifi},
    {.name = "conntrack", .start = start_conntrack, .stop = nothing},
    {.name = "cron", .start = start_cron, .stop = stop_cron},
    {.name = "ddns_success", .main = ddns_success_main},
    {.name = "ddns", .start = start_ddns, .stop = stop_ddns},
    {.name = "deconfigurewifi", .start = start_deconfigurewifi},
    {.name = "defaults", .start = start_defaults},
    {.name = "devinit", .start = start_devinit},
    {.name = "devinit_arch", .start = nothing},
    {.name = "dhcp6c_state", .main = dhcp6c_state_main},
    {.name = "dhcp6c", .start = start_dhcp6c, .stop = stop_dhcp6c},
    {.name = "dhcp6s", .start = start_dhcp6s, .stop = stop_dhcp6s},
    {.name = "dhcpc", .stop = stop_dhcpc, .main = dhcpc_main},
    {.name = "dhcpc_tv", .main = dhcpc_tv_main},
    {.name = "dhcpfwd", .stop = stop_dhcpfwd},
    {.name = "disconnected_pppoe", .main = disconnected_pppoe_main},
    {.name = "dns_clear_resolv", .start = start_dns_clear_resolv, .stop = nothing},
    {.name = "restart_dns", .main = restart_dns_main},
    {.name = "dnsmasq", .start = start_dnsmasq, .stop = stop_dnsmasq, .restart = restart_dnsmasq},
    {.name = "drivers", .start = nothing, .stop = nothing},
    {.name = "drivers_net", .start = nothing},
    {.name = "duallink", .start = start_duallink},
    {.name = "firewall", .start = start_firewall, .stop = stop_firewall},
    {.name = "get_nfmark", .main = get_nfmark_main},
    {.name = "get_wanface", .main = get_wanface_main},
    {.name = "get_wanip", .main = get_wanip_main},
    {.name = "getbridge", .main = getbridge_main},
    {.name = "getipmask", .main = getipmask_main},
    {.name = "getmask", .main = getmask_main},
    {.name = "gpio", .main = gpio_main},
    {.name = "hostapdwan", .start = nothing},
    {.name = "hostname", .start = start_hostname},
    {.name = "hotplug_net", .start = start_hotplug_net, .stop = nothing},
    {.name = "httpd", .start = start_httpd, .stop = stop_httpd},
    {.name = "igmprt", .stop = stop_igmprt},
    {.name = "init_restart", .start = start_init_restart},
    {.name = "init_start", .start = start_init_start},
    {.name = "init_stop", .start = start_init_stop},
    {.name = "ipdown", .main = ipdown_main},
    {.name = "ipfmt", .main = ipfmt_main},
    {.name = "iptqueue", .start = start_iptqueue, .stop = stop_iptqueue},
    {.name = "ipup", .main = ipup_main},
    {.name = "ipv6", .start = start_ipv6, .stop = stop_ipv6},
    {.name = "jffs2", .start = start_jffs2, .stop = stop_jffs2},
    {.name = "lan", .start = start_lan, .stop = stop_lan},
    {.name = "ledtracking", .main = ledtracking_main},
    {.name = "loadfwmodules", .start = start_loadfwmodules},
    {.name = "mkfiles", .start = start_mkfiles},
    {.name = "modules", .start = start_modules, .stop = nothing},
    {.name = "modules_wait", .start = start_modules_wait},
    {.name = "notifier",
     .start = start_notifier,
     .deps = notifier_deps,
     .proc = notifier_proc,
     .stop = stop_notifier},
    {.name = "ntpc", .stop = stop_ntpc},
    {.name = "nvram", .start = start_nvram},
    {.name = "olsrd", .stop = stop_olsrd},
    {.name = "overclocking", .start = start_overclocking},
    {.name = "post_sysinit", .start = start_post_sysinit},
    {.name = "pppmodules", .start = start_pppmodules, .stop = stop_pppmodules},
    {.name = "pppoerelay", .stop = stop_pppoerelay},
    {.name = "pppoe", .stop = stop_pppoe},
    {.name = "pppoe_dual", .stop = stop_pppoe_dual},
    {.name = "process_monitor", .start = start_process_monitor, .stop = stop_process_monitor},
    {.name = "qos", .start = start_qos, .stop = stop_qos},
    {.name = "radio_timer", .stop = stop_radio_timer},
    {.name = "radvd", .start = start_radvd, .stop = stop_radvd, .restart = restart_radvd},
    {.name = "redial", .stop = stop_redial},
    {.name = "reset_bootfails", .start = start_reset_bootfails},
    {.name = "resetbutton", .start = start_resetbutton, .stop = stop_resetbutton},
    {.name = "resetleds", .start = start_resetleds},
    {.name = "restore_defaults", .start = start_restore_defaults},
    {.name = "run_rc_shutdown", .start = start_run_rc_shutdown, .stop = nothing},
    {.name = "run_rc_startup", .start = start_run_rc_startup, .stop = nothing},
    {.name = "run_rc_usb", .start = start_run_rc_usb, .stop = nothing},
    {.name = "ses_led_control", .start = start_ses_led_control},
    {.name = "set_routes", .start = start_set_routes},
    {.name = "setpasswd", .main = setpasswd_main},
    {.name = "setportprio", .main = setportprio_main},
    {.name = "setup_vlans", .start = start_setup_vlans},
    {.name = "setuserpasswd", .main = setuserpasswd_main},
    {.name = "sfe", .start = start_sfe, .stop = stop_sfe},
    {.name = "snmp",
     .start = start_snmp,
     .deps = snmp_deps,
     .proc = snmp_proc,
     .stop = stop_snmp,
     .restart = start_snmp},
    {.name = "splashd", .stop = stop_splashd},
    {.name = "sshd", .start = start_sshd, .deps = sshd_deps, .proc = sshd_proc, .stop = stop_sshd},
    {.name = "stabridge", .start = start_stabridge, .stop = stop_stabridge},
    {.name = "sysctl_cleanup", .start = start_sysctl_cleanup},
    {.name = "sysctl_config", .start = start_sysctl_config},
    {.name = "sysinit", .start = start_sysinit},
    {.name = "syslog",
     .start = start_syslog,
     .deps = syslog_deps,
     .proc = syslog_proc,
     .stop = stop_syslog},
    {.name = "telnetd",
     .start = start_telnetd,
     .deps = telnetd_deps,
     .proc = telnetd_proc,
     .stop = stop_telnetd},
    {.name = "ttraff",
     .start = start_ttraff,
     .deps = ttraff_deps,
     .proc = ttraff_proc,
     .stop = stop_ttraff},
    {.name = "ubus", .start = start_ubus, .stop = stop_ubus},
    {.name = "upnpd", .stop = stop_upnpd},
    {.name = "usteer", .stop = stop_usteer},
    {.name = "vhtcaps", .main = vhtcaps_main},
    {.name = "vifs", .start = start_vifs, .stop = stop_vifs},
    {.name = "vlantagging", .start = start_vlantagging, .stop = stop_vlantagging},
    {.name = "vpn_modules",
     .start = start_vpn_modules,
     .deps = vpn_modules_deps,
     .stop = stop_vpn_modules},
    {.name = "wan_boot", .start = start_wan_boot},
    {.name = "wan_redial", .start = start_wan_redial},
    {.name = "wan_service", .start = start_wan_service},
    {.name = "wanup", .start = start_wanup},
    {.name = "wan", .stop = stop_wan},
    {.name = "watchdog", .start = start_watchdog, .stop = stop_watchdog},
    {.name = "wifi_drivers", .start = nothing},
    {.name = "wifidog", .stop = stop_wifidog},
    {.name = "wland", .start = start_wland, .stop = stop_wland},
    {.name = "wlconf", .start = nothing, .stop = nothing},
    {.name = "wol", .start = start_wol, .deps = wol_deps, .proc = wol_proc, .stop = stop_wol},
    {.name = "zebra", .stop = stop_zebra},
};

// The view takes its length from the array type, so a new row is counted without further edits. It
// holds a pointer and not a copy, which is sound because the array lives as long as the program. A
// const object at namespace scope is normally local to its unit; the extern declaration in
// services.h gives this one external linkage, so that header must stay included above.
const std::span<const service_entry> service_table{services};

// Finds the row by name, picks one slot and calls it in the caller's own process. The result tells
// that a handler was called, not that it succeeded, since handlers return void. For example,
// "dhcpfwd" with "stop" runs stop_dhcpfwd and gives true, while "dhcpfwd" with "start" finds a
// null slot, logs and gives false. "wlconf" with "start" gives true although nothing does no work.
// Both arguments go to strcmp and must not be null.
bool run_service_handler(const char *name, const char *action)
{
	// A linear search is enough for a table of this size, and it leaves the row order free to
	// serve the listing and the shutdown.
	for (const auto &entry : service_table) {
		// The whole name must match, case included: "dhcpc" does not stop at the row "dhcpc_tv",
		// nor "wan" at "wanup".
		if (strcmp(entry.name, name) != 0) continue;
		// Only the exact word "stop" selects the stop slot; other words fall to start. A caller
		// passing "restart" would therefore get a plain start, and the row's restart slot is not
		// consulted here.
		void (*handler)() = strcmp(action, "stop") == 0 ? entry.stop : entry.start;
		// The name has been found, so looking further is pointless. Leaving the loop leads to the
		// same debug line and false result as a name that is not in the table, so a caller cannot
		// tell the two cases apart.
		if (!handler) break;
		// The handler runs to its end before this function returns, so a stop that waits for its
		// daemon to die holds up the caller for that time.
		handler();
		return true;
	}
	// Reached for an unknown name as well as for an empty slot. It is a debug message and not an
	// error, because callers may name services that have no such handler.
	vx_debug(DEBUG_SERVICE, "no %s handler for %s yet", action, name);
	return false;
}
