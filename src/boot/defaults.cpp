// The factory defaults: filling in missing keys at every boot, the reset to the factory
// settings, and the first passphrases of the radios.
#include "boot/boot.h"

#include "build_settings.h"
#include "core/core.h"
#include "platform/addresses.h"
#include "platform/board.h"
#include "platform/store.h"
#include "platform/sys.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <sys/random.h>
#include <sys/sysinfo.h>
#include <utility>
#include <vector>

static constexpr nvram_default factory_defaults[] = {
#include "boot/factory_defaults.def"
};

std::span<const nvram_default> load_defaults() { return factory_defaults; }

// Keys the board sets before the other defaults; their values are the table's rows.
static constexpr std::string_view board_overrides[] = {
    "lan_ifname", "lan_ifnames", "wan_ifname2", "wan_ifname", "wan_default", "wan_ifnames",
};

// Keys the board initialisation stores from the hardware before the store is put in order.
// A clear keeps them: without them the switch set-up of a first boot does nothing.
static constexpr const char *board_keys[] = {
    "wl0_ifname", "sw_cpuport", "sw_wan",     "sw_lan1",         "sw_lan2",
    "sw_lan3",    "sw_lan4",    "port0vlans", "port1vlans",      "port2vlans",
    "port3vlans", "port4vlans", "port5vlans", "et0macaddr_safe", "vlan2hwname",
    "ntp_done", // set before the clean-up: whether the clock was set this boot
};

// Keys of services this build does not have, gone on a reset.
static constexpr const char *reset_leftovers[] = {
    "ppp_username_1",     "ppp_passwd_1",        "ppp_idletime_1",       "ppp_demand_1",
    "ppp_redialperiod_1", "ppp_service_1",       "mpppoe_enable",        "mpppoe_dname",
    "hsiab_mode",         "hsiab_provider",      "hsiab_device_id",      "hsiab_device_password",
    "hsiab_admin_url",    "hsiab_registered",    "hsiab_configured",     "hsiab_register_ops",
    "hsiab_session_ops",  "hsiab_config_ops",    "hsiab_manual_reg_ops", "hsiab_proxy_host",
    "hsiab_proxy_port",   "hsiab_conf_time",     "hsiab_stats_time",     "hsiab_session_time",
    "hsiab_sync",         "hsiab_config",        "artemis_enable",       "artemis_SVCGLOB",
    "artemis_HB_DB",      "artemis_provisioned",
};

// Run-time state of the previous run.
static constexpr const char *runtime_zeroed[] = {
    "service_running", "ntp_success", "wanup", "sysup", "ddns_once",
};
static constexpr const char *runtime_unset[] = {
    "flash_active", "rc_opt_run",    "lan_dhcpaddr",    "lan_dhcpmask",      "lan_dhcpgw",
    "lan_dhcpdns",  "ipv6_get_dns",  "ipv6_get_domain", "ipv6_get_sip_name", "ipv6_get_sip_servers",
    "shutdown",     "probe_working", "probe_blacklist",
};

static const char *default_value(std::string_view key)
{
	for (const auto &row : factory_defaults)
		if (key == row.key) return row.value;
	return nullptr;
}

static bool is_board_override(std::string_view key)
{
	return std::find(std::begin(board_overrides), std::end(board_overrides), key) !=
	       std::end(board_overrides);
}

static void clear_keeping_board_keys()
{
	std::vector<std::pair<const char *, std::string>> kept;
	for (const char *key : board_keys)
		if (nvram_exists(key)) kept.emplace_back(key, nvram_safe_get(key));
	nvram_clear();
	for (const auto &[key, value] : kept) nvram_set(key, value);
}

// Limits that depend on the memory; stored only where unset.
static void store_hardware_defaults()
{
	constexpr unsigned long long mib = 1 << 20;
	struct sysinfo info {
	};
	sysinfo(&info);
	unsigned long long unit = info.mem_unit ? info.mem_unit : 1;
	unsigned long long free = info.freeram * unit, total = info.totalram * unit;
	nvram_default_get("ip_conntrack_tcp_timeouts", "3600");
	nvram_default_get("ip_conntrack_max", free > 256 * mib  ? "65536"
	                                      : free > 64 * mib ? "32768"
	                                                        : "4096");
	nvram_default_get("sshd_rw", total > 128 * mib ? "262144" : "24576");
}

int board_radio_count()
{
	int brand = getRouterBrand();
	return brand == 46106 || brand == 43797 ? 2 : getdevicecount();
}

bool absent_radio_key(std::string_view key, int radios)
{
	if (radios == 1) return key.starts_with("wl1_") || key.starts_with("wl2_");
	if (radios == 2) return key.starts_with("wl2_");
	return false;
}

// On a reset every default is stored; otherwise only where the key is unset.
static void store_defaults(bool reset)
{
	int radios = board_radio_count();
	for (std::string_view key : board_overrides) {
		const char *value = default_value(key);
		if (value && (reset || !nvram_exists(key))) nvram_set(key, value);
	}
	for (const auto &row : factory_defaults) {
		if (is_board_override(row.key) || absent_radio_key(row.key, radios)) continue;
		if (!reset && nvram_exists(row.key)) continue;
		nvram_set(row.key, row.value);
	}
}

void store_factory_defaults() { store_defaults(true); }

// The factory web login where the store has none (or the factory name in clear text).
static void store_factory_login()
{
	if (nvram_empty("http_username") || nvram_match("http_username", "admin")) {
		nvram_set("http_username", WEB_USERNAME_HASH);
		nvram_set("http_passwd", WEB_PASSWORD_HASH);
	}
}

// Octet `index` (0 to 3) of a dotted IPv4 address, or -1 when it is none.
static int get_single_ip(const std::string &address, int index)
{
	in_addr addr;
	if (index < 0 || index > 3 || inet_pton(AF_INET, address.c_str(), &addr) != 1) return -1;
	return reinterpret_cast<const unsigned char *>(&addr.s_addr)[index];
}

// dhcp_start given as the last octet alone becomes a whole address in the LAN.
static void complete_dhcp_start()
{
	std::string start = nvram_safe_get("dhcp_start");
	if (start.empty() || start.size() > 3 ||
	    !std::all_of(start.begin(), start.end(), [](char c) { return c >= '0' && c <= '9'; }))
		return;
	std::string lan = get_lan_ipaddr();
	int a = get_single_ip(lan, 0), b = get_single_ip(lan, 1), c = get_single_ip(lan, 2);
	nvram_set("dhcp_start", vx_snprintf("%d.%d.%d.%s", a, b, c, start.c_str()));
}

// router_style must name one of the installed web styles.
static void choose_web_style(bool reset)
{
	std::vector<std::string> styles = dir_names("/www/style");
	if (styles.empty()) return;
	if (std::find(styles.begin(), styles.end(), nvram_safe_get("router_style")) != styles.end())
		return;
	for (const std::string &style : styles) {
		if (style == "pwc") continue;
		nvram_set("router_style", style);
		if (!reset) nvram_async_commit();
		return;
	}
}

void start_restore_defaults()
{
	bool reset = nvram_geti("sv_restore_defaults") != 0;
	if (nvram_match("product_name", "INSPECTION")) {
		nvram_unset("product_name");
		reset = true;
	}
	if (reset || !nvram_exists("router_name")) {
		vx_loginfo("nvram", "resetting the configuration to the factory defaults");
		clear_keeping_board_keys();
		reset = true;
	}
	// After the clear, so that a reset keeps them.
	store_hardware_defaults();

	run_custom_scripts(".pf");
	store_defaults(reset);

	store_factory_login();
	if (reset) nvram_set("lan_ipaddr", factory_lan_ipaddr);
	nvram_set("os_version", BUILD_NUMBER);
	nvram_set("os_date", BUILD_DATE);

	if (!nvram_exists("overclocking") && nvram_exists("clkfreq")) {
		std::string clock = nvram_safe_get("clkfreq");
		nvram_set("overclocking", clock.substr(0, std::min(clock.find(','), size_t{63})));
	}
	start_overclocking(); // rates the CPU once: cpu_rating stays until the clock changes

	for (const char *key : runtime_unset) nvram_safe_unset(key);
	for (const char *key : runtime_zeroed) nvram_set(key, "0");

	complete_dhcp_start();
	if (check_now_boot()) nvram_set("portprio_support", "0");
	choose_web_style(reset);

	if (!reset) return;
	for (const char *key : reset_leftovers) nvram_safe_unset(key);
	finish_factory_reset();
	for (int i = 0; i < 256; i++) {
		del_wds_wsec(0, i);
		del_wds_wsec(1, i);
	}
	nvram_async_commit();
}

void finish_factory_reset()
{
	store_factory_login();
	setWifiPass();
}

void reset_to_factory_defaults()
{
	clear_keeping_board_keys();
	store_factory_defaults();
	finish_factory_reset();
}

void start_defaults()
{
	fprintf(stderr, "restore nvram to defaults\n");
	reset_to_factory_defaults();
	nvram_commit();
}

// Without look-alike characters (0 O o, 1 l I), so that it can be read off a label. 56
// characters: 16 of them carry 92 bits.
static constexpr std::string_view passphrase_alphabet =
    "23456789abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
static constexpr size_t passphrase_length = 16;

// "" when the kernel gives no random bytes. getrandom waits for the pool to be ready: a
// passphrase from an unseeded pool would be guessable.
static std::string random_passphrase()
{
	// Bytes from 224 up are dropped: 224 is a multiple of 56, so every character is as likely.
	constexpr unsigned limit = 256 - 256 % passphrase_alphabet.size();
	std::string passphrase;
	unsigned char bytes[32];
	while (passphrase.size() < passphrase_length) {
		if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
			return "";
		for (unsigned char byte : bytes)
			if (byte < limit && passphrase.size() < passphrase_length)
				passphrase +=
				    passphrase_alphabet[byte % passphrase_alphabet.size()];
	}
	return passphrase;
}

void setWifiPass()
{
	for (int radio = 0; radio < getdevicecount(); radio++) {
		if (nvram_nget("wlan%d_wpa_psk", radio).empty()) {
			std::string passphrase = random_passphrase();
			if (passphrase.empty()) {
				vx_loginfo("nvram", "no random bytes: wlan%d gets no passphrase",
				           radio);
				continue;
			}
			nvram_nset(passphrase.c_str(), "wlan%d_wpa_psk", radio);
		}
		if (nvram_nget("wlan%d_akm", radio).empty())
			nvram_nset("psk2", "wlan%d_akm", radio);
		if (nvram_nget("wlan%d_crypto", radio).empty())
			nvram_nset("aes", "wlan%d_crypto", radio);
	}
}

void del_wds_wsec(int radio, int index)
{
	for (const char *item : {"akm", "crypto", "wpa_psk", "sae_key"})
		nvram_safe_unset(vx_snprintf("wlan%d_wds%d_%s", radio, index, item));
}
