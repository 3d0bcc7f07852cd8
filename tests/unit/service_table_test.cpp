// The shipped service table: the listing layout, and its rows in their fixed order.
#include "core/dispatcher.h"
#include "core/services.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace
{
// Every entry the finished table holds, in the order of the listing and of the shutdown.
const char *const table_order[] = {
    "addpppoeconnected",
    "addpppoetime",
    // The PPTP server's record routines: its scripts' record changes take the records' lock.
    "addpptpconnected",
    "addpptptime",
    "arch_defaults",
    "beep",
    "benchmark",
    "bridgesif",
    "bridging",
    "check_bootfails",
    "checkhostapd",
    "checkwanip",
    "chilli",
    "config_vlan",
    "configurewifi",
    "conntrack",
    "cron",
    "ddns_success",
    "ddns",
    "deconfigurewifi",
    "defaults",
    "delpppoeconnected",
    "delpptpconnected",
    "devinit",
    "devinit_arch",
    "dhcp6c_state",
    "dhcp6c",
    "dhcp6s",
    "dhcpc",
    "dhcpc_tv",
    "dhcpfwd",
    "disconnected_pppoe",
    "dns_clear_resolv",
    "restart_dns",
    "dnsmasq",
    "drivers",
    "drivers_net",
    "duallink",
    "filter",
    "filtersync",
    "firewall",
    "force_to_dial",
    "get_nfmark",
    "get_wanface",
    "get_wanip",
    "getbridge",
    "getipmask",
    "getmask",
    "gpio",
    "hb_connect",
    "hb_disconnect",
    "heartbeat_boot",
    "heartbeat_redial",
    "heartbeat",
    "hostapdwan",
    "hostname",
    "hotplug_net",
    "httpd",
    "igmprt",
    "init_restart",
    "init_start",
    "init_stop",
    "ipdown",
    "ipfmt",
    "iptqueue",
    "ipup",
    "ipv6",
    "jffs2",
    "l2tp_boot",
    "l2tp_redial",
    "l2tp",
    "lan",
    "ledtracking",
    "loadfwmodules",
    "mesh_params",
    "mkfiles",
    "modules",
    "modules_wait",
    "notifier",
    "ntpc",
    "nvram",
    "olsrd",
    "openvpn",
    "openvpnserver",
    "openvpnserversys",
    "openvpnserverwan",
    "openvpn_wandone",
    "openvpn_event", // the event scripts' way back in (they hand the tunnel's facts over)
    "overclocking",
    "post_sysinit",
    "pppmodules",
    "pppoerelay",
    "pppoeserver",
    "pppoe",
    "pppoe_dual",
    "pptpd",
    "pptp",
    "process_monitor",
    "qos",
    "radio_off",
    "radio_off_0",
    "radio_off_1",
    "radio_off_2",
    "radio_on",
    "radio_on_0",
    "radio_on_1",
    "radio_on_2",
    "radio_timer",
    "radvd",
    "redial",
    "reset_bootfails",
    "resetbutton",
    "resetleds", // started by configurewifi; not one of the listed entries
    "restarthostapd",
    "restarthostapd_ifneeded",
    "restore_defaults",
    "run_rc_shutdown",
    "run_rc_startup",
    "run_rc_usb",
    "ses_led_control",
    "set_routes",
    "setpasswd",
    "setportprio",
    "setup_vlans",
    "setuserpasswd",
    "sfe",
    "site_survey",
    "site_survey",
    "snmp",
    "splashd",
    "sshd",
    "stabridge",
    "supplicant",
    "sysctl_cleanup",
    "sysctl_config",
    "sysinit",
    "syslog",
    "telnetd",
    "ttraff",
    "ubus",
    "upnpd",
    "usteer",
    "vhtcaps",
    "vifs",
    "vlantagging",
    "vpn_modules",
    "wan_boot",
    "wan_redial",
    "wan_service",
    "wanup",
    "wan",
    "watchdog",
    "wifi_drivers",
    "wifidog",
    "wland",
    "wlconf",
    "wol",
    "zebra",
};

// Two positions move forward together, one through service_table and one through table_order. The
// shipped table only has to be a subsequence of the list: a listed name with no row is passed
// over, while a row that is unlisted or stands too early fails. After such a row the list position
// is at its end, so the rows behind it fail too; read the first message.
TEST(ServiceTable, RowsStandAtTheirPlaceAndKeepTheSlotRules)
{
	size_t at = 0;
	// The order check alone would let two neighbouring rows of one name pass, because the list
	// position rests on a match instead of moving beyond it. This set catches the repeat.
	std::set<std::string> seen;
	for (const auto &entry : service_table) {
		EXPECT_TRUE(seen.insert(entry.name).second) << "duplicate " << entry.name;
		while (at < std::size(table_order) && strcmp(table_order[at], entry.name) != 0)
			at++;
		// Reaching the end means that the name was not found from the last match onwards. An
		// earlier entry of that name doesn't count, as the position never moves back.
		EXPECT_LT(at, std::size(table_order))
		    << entry.name << " is out of order or unknown";
		// Read as "proc requires deps": a row with proc and no deps fails, a row with deps alone
		// passes.
		EXPECT_TRUE(!entry.proc || entry.deps) << entry.name;
		// A row with its own restart must also have start and stop. The made-up table in the next
		// test breaks this on purpose, which is fine because this check only walks service_table.
		EXPECT_TRUE(!entry.restart || (entry.start && entry.stop)) << entry.name;
	}
}

// The listing depends on which slots are filled, so empty routines are enough to fill them.
void nop() {}
int nop_main(int, char **) { return 0; }

// A made-up table keeps the expected text independent of the services that are shipped.
TEST(ServiceTable, UsageListingIsByteExact)
{
	// The rows cover the slot combinations. Start with stop and no restart is listed as emulated,
	// a filled restart as native, and onlyrestart gets no line at all. A row with main appears in
	// the second list, so pptpd stands in both. Name lengths 3, 7, 9, 16 and 23 test the padding:
	// with tab stops of eight, each one brings the next column to 32.
	const service_entry table[] = {
	    {.name = "lan", .start = nop, .stop = nop},
	    {.name = "dnsmasq", .start = nop, .stop = nop, .restart = nop},
	    {.name = "restarthostapd_ifneeded", .start = nop},
	    {.name = "ipv6_name", .stop = nop},
	    {.name = "sixteen_chars_xx", .start = nop, .restart = nop},
	    {.name = "onlyrestart", .restart = nop},
	    {.name = "ipup", .main = nop_main},
	    {.name = "get_wanface", .main = nop_main},
	    {.name = "pptpd", .start = nop, .stop = nop, .main = nop_main},
	};
	char argv0[] = "./bin/service";
	// An argument count of 1 means that no service is named, which is what leads to the usage
	// text.
	char *argv[] = {argv0, nullptr};
	testing::internal::CaptureStdout();
	int status = service_main(table, 1, argv);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(status, -1);
	// The whole output is compared, including the blank before each line end in the service list.
	// The closing ip-up line has no row in the table above; service_main adds it.
	EXPECT_EQ(out, "./bin/service servicename start|stop|restart|shutdown|main args... [-f]\n"
	               "commands:\n"
	               "start          : starts a registered service\n"
	               "stop           : stops a registered service\n"
	               "restart [cold] : stops a registered service\n"
	               "shutdown       : shutdown all service\n\n"
	               "options:\n"
	               "-f : force start of service, no matter if neccessary\n"
	               "List of services:\n"
	               "\tlan\t\t\t[start] [stop] [restart] (emulated) \n"
	               "\tdnsmasq\t\t\t[start] [stop] [restart] (native) \n"
	               "\trestarthostapd_ifneeded\t[start] \n"
	               "\tipv6_name\t\t[stop] \n"
	               "\tsixteen_chars_xx\t[start] [restart] (native) \n"
	               "\tpptpd\t\t\t[start] [stop] [restart] (emulated) \n"
	               "\nList of main routines:\n"
	               "\tipup\t\t\t[main]\n"
	               "\tget_wanface\t\t[main]\n"
	               "\tpptpd\t\t\t[main]\n"
	               "\tip-up\t\t\t[main]\n");
}
} // namespace
