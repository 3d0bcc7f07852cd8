// The boot and stop sequences, the boot-failure counter and the host name.
#include "boot/boot.h"

#include "build_settings.h"
#include "core/core.h"
#include "lan/lan.h"
#include "platform/board.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "services/services.h"
#include "wan/wan.h"
#include "wireless/wireless.h"

#include <algorithm>
#include <csignal>
#include <unistd.h>

// A step of a sequence: the label handed to the crash report first (none: no label).
struct boot_step {
	const char *label;
	void (*run)();
};

static void run_steps(std::span<const boot_step> steps)
{
	for (const auto &step : steps) {
		if (step.label) airbag_setpostinfo(step.label);
		step.run();
	}
}

static void tcp_congestion_setup()
{
	start_conntrack();
	if (f_exists("/proc/sys/net/ipv4/tcp_available_congestion_control")) {
		writeprocsysnet("ipv4/tcp_congestion_control",
		                nvram_default_get("tcp_congestion_control", "westwood"));
		return;
	}
	// Kernels of the older switches: one knob per algorithm.
	std::string chosen = nvram_default_get("tcp_congestion_control", "westwood");
	bool westwood = chosen == "westwood", bic = chosen == "bic";
	writeprocsysnet("ipv4/tcp_westwood", westwood ? "1" : "0");
	writeprocsysnet("ipv4/tcp_vegas_cong_avoid", westwood || bic ? "0" : "1");
	writeprocsysnet("ipv4/tcp_bic", bic ? "1" : "0");
	writeprocsysnet("ipv4/tcp_vegas_alpha", nvram_default_get("net.ipv4.vegas_alpha", "3"));
	writeprocsysnet("ipv4/tcp_vegas_beta", nvram_default_get("net.ipv4.vegas_beta", "3"));
}

static void copy_lazy_wds() { nvram_set("wl0_lazy_wds", nvram_safe_get("wl_lazy_wds")); }

static void run_startservices() { eval_va("startservices"); }
static void set_sysup() { nvram_seti("sysup", 1); }
static void diag_led_on() { led_control(1, 1); }
static void force_modules_wait() { eval_va("startservice_f", "modules_wait"); }

// Radios stay off at boot only when the radio button says so and the setting asks for it; their
// LEDs then show them off too.
static void boot_radios()
{
	if (nvram_matchi("radiooff_button", 1) && nvram_matchi("radiooff_boot_off", 1)) {
		airbag_setpostinfo("start_radio_off");
		start_radio_off();
		for (int led : {29, 30, 31}) led_control(led, 1);
		return;
	}
	airbag_setpostinfo("start_radio_on");
	start_radio_on();
}

static const boot_step init_start_steps[] = {
    {nullptr, tcp_congestion_setup},
    {nullptr, copy_lazy_wds},
    {"start_jffs2", start_jffs2},
    {"start_syslog", start_syslog},
    {"start_ipv6", start_ipv6},
    {"start_resetbutton", start_resetbutton},
    {"start_setup_vlans", start_setup_vlans},
    {"start_bridging", start_bridging},
    {"start_ubus", start_ubus},
    {"start_lan", start_lan},
    {"start_setup_vlans", start_setup_vlans},
    {"start_stabridge", start_stabridge},
    {"start_vlantagging", start_vlantagging},
    {"start_bridgesif", start_bridgesif},
    {"start_usteer", start_usteer},
    {nullptr, run_startservices},
    {nullptr, set_sysup},
    {"start_wan_boot", start_wan_boot},
    {"start_ttraff", start_ttraff},
    {nullptr, boot_radios},
    {"start_radio_timer", start_radio_timer},
    {"start_chilli", start_chilli},
    {"start_wifidog", start_wifidog},
    {"start_httpd", start_httpd},
    {nullptr, diag_led_on},
    {"stop_resetbutton", stop_resetbutton},
    {"start_resetbutton", start_resetbutton},
    {nullptr, start_reset_bootfails}, // the boot counts as completed
    {nullptr, force_modules_wait},
};

void start_init_start() { run_steps(init_start_steps); }

static void kill_dhcp_clients() { killall("udhcpc", SIGKILL); }
static void run_stopservices() { eval_va("stopservices"); }

static const boot_step init_stop_steps[] = {
    {nullptr, kill_dhcp_clients},
    {nullptr, run_stopservices},
    {"stop_radio_timer", stop_radio_timer},
    {"stop_ttraff", stop_ttraff},
    {"stop_wan", stop_wan},
    {"stop_stabridge", stop_stabridge},
    {"stop_bridging", stop_bridging},
    {"stop_bridgesif", stop_bridgesif},
    {"stop_vlantagging", stop_vlantagging},
    {"stop_usteer", stop_usteer},
    {"stop_ubus", stop_ubus},
    {"stop_lan", stop_lan},
    {"stop_resetbutton", stop_resetbutton},
    {"stop_ipv6", stop_ipv6},
    {"start_run_rc_shutdown", start_run_rc_shutdown},
};

void start_init_stop() { run_steps(init_stop_steps); }

void start_init_restart()
{
	start_overclocking();
	copy_lazy_wds();
}

void start_hostname()
{
	std::string name = nvram_safe_get("router_name");
	if (name.empty()) name = "vornix";
	sethostname(name.c_str(), name.size());
	std::string domain = nvram_safe_get("wan_domain");
	if (!domain.empty()) setdomainname(domain.c_str(), domain.size());
}

static void write_loginprompt()
{
	std::string prompt = std::string(PRODUCT_NAME) + " v" + FIRMWARE_VERSION + "-r" +
	                     BUILD_NUMBER + " std\nRelease: " + RELEASE_DATE +
	                     "\nBoard: " + getRouter() + "\n";
	write_file("/tmp/loginprompt", prompt, 0644);
}

void start_post_sysinit()
{
	int brand = getRouterBrand();
	nvram_set("ntp_done", "0");
	led_control(0, 0);
	for (int led : {8, 9, 1, 6, 11, 12, 13, 4, 3, 7, 29, 30, 31}) led_control(led, 1);
	start_nvram();
	if (brand == 18199 || brand == 23318) nvram_set("vlan2hwname", "et0");
	start_restore_defaults();
	writeprocsysnet("ipv4/ip_forward", "1");
	tcp_congestion_setup();
	writeprocsys("vm/dirty_writeback_centisecs",
	             nvram_default_get("vm.dirty_writeback_centisecs", "1500"));
	start_mkfiles();
	start_hostname();
	stop_httpd();
	write_loginprompt();
}

// ---- boot-failure counter ----------------------------------------------------------------
// 0: the last boot completed; 1: a boot is under way; 2 to 5: that many boots in a row did
// not complete; 6: a reset was made. Every change is committed: the counter exists for the
// boot that dies next.

static void reset_after_failed_boots()
{
	vx_loginfo("init", "boot failed %d times, do reset and reboot", 5);
	std::string lan[3];
	const char *lan_keys[3] = {"lan_ipaddr", "lan_netmask", "lan_gateway"};
	for (int i = 0; i < 3; i++) lan[i] = nvram_safe_get(lan_keys[i]).substr(0, 30);
	int open = nvram_geti("boot_fail_open");
	int keepip = nvram_geti("boot_fail_keepip");
	// The defaults first, so that the next boot finds a store it keeps (with router_name)
	// and with it the counter, the kept LAN address and the disabled radios.
	reset_to_factory_defaults();
	nvram_seti("boot_last_fail", 6);
	nvram_seti("boot_fails", 6);
	if (open == 0) {
		for (int i = 0; i < 4; i++) nvram_nset("disabled", "wlan%d_net_mode", i);
		for (int i = 0; i < 4; i++) nvram_nset("disabled", "wl%d_net_mode", i);
	}
	if (keepip)
		for (int i = 0; i < 3; i++) nvram_set(lan_keys[i], lan[i]);
	nvram_commit();
	kill(1, SIGTERM);
	sleep(20);
}

void start_check_bootfails()
{
	if (nvram_match("no_bootfails", "1")) return;
	// A counter below 0 (written by hand) counts as no failed boot, not as fewer than none.
	int fails = std::max(nvram_geti("boot_fails"), 0);
	if (fails == 0) {
		vx_loginfo("init", "no previous bootfails detected! (all ok)");
		nvram_seti("boot_fails", 1);
		nvram_async_commit();
		return;
	}
	if (fails > 5) {
		vx_loginfo("init",
		           "boot still failed after reset. hopeless. do not alter count anymore");
		return;
	}
	if (fails < 5) {
		vx_loginfo("init", "boot failed %d times, will reset after 5 attempts", fails);
		if (fails != 4) {
			nvram_seti("boot_last_fail", fails + 1);
			nvram_seti("boot_fails", fails + 1);
			nvram_async_commit();
			return;
		}
	}
	reset_after_failed_boots();
}

void start_reset_bootfails()
{
	if (nvram_geti("boot_fails") == 0) return;
	nvram_seti("boot_fails", 0);
	nvram_async_commit();
}
