// PPP over Ethernet: the pppd options file, the VDSL VLAN subinterfaces, the single-link start,
// the dual-access connect, demand dialling, the legacy multi-unit client, the stops and the PPP
// kernel modules. The conventions every PPP method shares live here too: /tmp/ppp (root's own,
// 0700: the options file holds the password), the event-script links ip-up and ip-down, and the
// link marker /tmp/ppp/link.
//
// The user name and password go into quoted option lines: a quote, backslash or line break in
// them would add options of the owner's choosing (a plug-in, a pty command run as root), so
// backslash and quote are escaped the way pppd reads them, and CR, LF or NUL refuse the start.
#include "wan/wan.h"

#include "build_settings.h"
#include "core/core.h"
#include "core/services.h"
#include "platform/addresses.h"
#include "platform/dns.h"
#include "platform/kernel.h"
#include "platform/net.h"
#include "platform/rc.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "services/services.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static const char options_path[] = "/tmp/ppp/options.pppoe";
static const char link_marker[] = "/tmp/ppp/link";
static const int ppp_flags = 0x1043; // up, broadcast, running, multicast

std::string pppoe_plugin()
{
	const char *path = getenv("PPPOE_PLUGIN");
	return path && *path && single_line(path) ? path : PPPOE_PLUGIN_DEFAULT;
}

// ---- the options file ------------------------------------------------------------------------

std::optional<std::string> ppp_quoted(std::string_view value)
{
	if (!single_line(value)) return std::nullopt;
	std::string out = "'";
	for (char c : value) {
		if (c == '\\' || c == '\'') out += '\\';
		out += c;
	}
	return out + "'";
}

std::optional<std::string> ppp_credential(const char *key)
{
	std::string value = nvram_safe_get(key).substr(0, 79);
	if (single_line(value)) return value;
	refused(key, "the PPP options (it holds a line break)");
	return std::nullopt;
}

// A credential quoted for pppd.
static std::optional<std::string> credential(const char *key)
{
	auto value = ppp_credential(key);
	return value ? ppp_quoted(*value) : std::nullopt;
}

// pppd reads a word up to a blank, a quote, a backslash or '#': a service name is one word of
// printable characters without them.
static bool service_word(std::string_view name)
{
	for (unsigned char c : name)
		if (c <= ' ' || c >= 0x7f || strchr("'\"\\#", c)) return false;
	return !name.empty() && name.size() <= 255;
}

// The host-unique tag as the plug-in takes it: pairs of hexadecimal digits.
static bool host_uniq_hex(std::string_view tag)
{
	for (char c : tag)
		if (!isxdigit(static_cast<unsigned char>(c))) return false;
	return !tag.empty() && tag.size() % 2 == 0 && tag.size() <= 128;
}

// A positive number of the store (MTU, MRU) as text, or "" when unset or no number (logged).
static std::string positive_key(const char *key)
{
	std::string text = nvram_safe_get(key);
	if (text.empty()) return "";
	if (auto value = parse_int(text, 1, 65535)) return std::to_string(*value);
	if (!parse_int(text, -65535, 0)) refused(key, "a PPP MTU or MRU");
	return "";
}

static std::string service_line()
{
	std::string line, service = nvram_safe_get("pppoe_service");
	std::string uniq = nvram_safe_get("pppoe_host_uniq");
	if (!service.empty()) {
		if (service_word(service))
			line += " rp_pppoe_service " + service;
		else
			refused("pppoe_service", "the PPPoE service name (one word)");
	}
	if (!uniq.empty()) {
		if (host_uniq_hex(uniq))
			line += " host-uniq " + uniq;
		else
			refused("pppoe_host_uniq", "the PPPoE host-unique tag (hexadecimal)");
	}
	return line + "\n";
}

static std::string mtu_lines()
{
	std::string lines;
	if (nvram_invmatchi("mtu_enable", 1)) {
		std::string mtu = positive_key("pppoe_ppp_mtu"),
		            mru = positive_key("pppoe_ppp_mru");
		if (!mtu.empty()) lines += "mtu " + mtu + "\n";
		if (!mru.empty()) lines += "mru " + mru + "\n";
		return lines;
	}
	auto mtu = parse_int(nvram_safe_get("wan_mtu"), 1, 65535);
	if (mtu) lines += vx_snprintf("mtu %lld\nmru %lld\n", *mtu, *mtu);
	return lines;
}

// ppp_idletime in minutes, as seconds (0 when unset or no number: logged).
long long ppp_idle_seconds()
{
	std::string text = nvram_safe_get("ppp_idletime");
	auto minutes = parse_int(text, 0, 100000);
	if (!minutes && !text.empty()) refused("ppp_idletime", "the PPP idle time");
	return minutes.value_or(0) * 60;
}

std::optional<std::string> pppoe_options(bool dual, const std::string &nic)
{
	auto user = credential("ppp_username"), password = credential("ppp_passwd");
	if (!user || !password) return std::nullopt;
	bool demand = !dual && nvram_matchi("ppp_demand", 1);
	std::string text;
	if (demand) text += "connect true\n";
	text += "plugin " + pppoe_plugin() + "\n";
	text += service_line();
	text += "nic-" + nic + "\n";
	text += nvram_matchi("ppp_compression", 1) ? "mppc\n" : "noccp\nnomppc\n";
	text += "noipdefault\nnoauth\ndefaultroute\nnoaccomp\nnobsdcomp\nnodeflate\nnopcomp\n";
	std::string mppe = nvram_safe_get("ppp_mppe");
	if (!mppe.empty() && !single_line(mppe)) {
		refused("ppp_mppe", "the PPP options (one line)");
		mppe.clear();
	}
	text += mppe.empty() ? "nomppe\n" : mppe + "\n";
	if (nvram_matchi("ppp_mlppp", 1)) text += "mp\n";
	text += "usepeerdns\nuser " + *user + "\npassword " + *password + "\n";
	text += nvram_matchi("ppp_asyncmap", 1) ? "asyncmap 0\n" : "default-asyncmap\n";
	text += mtu_lines();
	if (nvram_matchi("ppp_debug", 1)) text += "debug\n";
	if (demand) {
		long long idle = ppp_idle_seconds();
		text +=
		    vx_snprintf("demand\nidle %lld\n10.112.112.112:10.112.112.113\n"
		                "lcp-echo-interval %lld\nlcp-echo-failure 10\nlcp-echo-adaptive\n"
		                "ipcp-accept-remote\nipcp-accept-local\nktune\n",
		                idle, 2 * idle);
	} else {
		text += "persist\nlcp-echo-interval 3\nlcp-echo-failure 20\nlcp-echo-adaptive\n";
	}
	if (nvram_matchi("ipv6_enable", 1))
		text += dual ? "ipv6 ,\n" : demand ? "+ipv6\nipv6 ,::123\n" : "+ipv6\n";
	return text;
}

// ---- VDSL VLAN subinterfaces -----------------------------------------------------------------

// The base of the VDSL subinterfaces: the physical interface, eth2 for a switch VLAN.
static std::string vdsl_base(const std::string &physical)
{
	return physical.rfind("vlan", 0) == 0 ? "eth2" : physical;
}

static std::string subinterface(const std::string &base, int vid)
{
	return vx_snprintf("%s.%04d", base.c_str(), vid);
}

static void add_vlan(const std::string &base, int vid)
{
	std::string name = subinterface(base, vid);
	if (ifexists(name.c_str())) return;
	eval_va("vconfig", "set_name_type", "DEV_PLUS_VID");
	eval_va("vconfig", "add", base, std::to_string(vid));
	eval_va("ifconfig", name, "up");
}

// The subinterfaces of base that exist are taken down and removed, by their names: never the
// base itself.
static void remove_vlans(const std::string &base)
{
	for (int vid : {7, 8}) {
		std::string name = subinterface(base, vid);
		if (!valid_ifname(name) || !ifexists(name.c_str())) continue;
		eval_va("ifconfig", name, "down");
		eval_va("vconfig", "rem", name);
	}
}

// The PPPoE interface of the single link, with the VLANs that VDSL needs; "" when the names
// do not fit (logged).
static std::string single_link_nic(const std::string &physical, bool make)
{
	std::string base = vdsl_base(physical);
	if (nvram_matchi("wan_vdsl", 1)) {
		std::string internet = subinterface(base, 7), tv = subinterface(base, 8);
		if (!valid_ifname(internet) || !valid_ifname(tv)) {
			refused("wan_ifname", "the base of the VDSL VLANs");
			return "";
		}
		if (!make) return internet;
		if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("dtag_bng", 0)) {
			add_vlan(base, 8);
			nvram_set("tvnicfrom", tv);
			rc_link("/tmp/dhcpc_tv");
			start_dhcpc(tv.c_str(), "/var/run/udhcpc_tv.pid", "/tmp/dhcpc_tv");
		}
		add_vlan(base, 7);
		return internet;
	}
	if (make) remove_vlans(base);
	return physical;
}

// ---- the start -------------------------------------------------------------------------------

// Step 4 of the starts: the event-script links, and no logs of an earlier link.
static void ppp_links()
{
	rc_link("/tmp/ppp/ip-up");
	rc_link("/tmp/ppp/ip-down");
	for (const char *path : {"/tmp/ppp/log", "/tmp/ppp/connect-log", "/tmp/ppp/set-pppoepid"})
		unlink(path);
}

static bool write_options(const std::string &text)
{
	if (write_file(options_path, text, 0600) == 0) return true;
	perror(options_path);
	return false;
}

static void run_pppd(const char *label)
{
	stop_dhcpc();
	stop_pptp();
	stop_process("pppd", label);
	start_pppmodules();
	log_eval_va("pppd", "file", options_path);
}

// One address of the interface by an interface request, 4 tries one second apart; nullopt
// after the last (the Part went on with whatever the request held: we store nothing).
static std::optional<std::string> read_address(const std::string &ifname, bool peer)
{
	for (int attempt = 1; attempt <= 4; attempt++) {
		if (auto addr = interface_address(ifname.c_str(), peer)) return addr;
		if (attempt == 4) break;
		fprintf(stderr, "%s: %s\n", ifname.c_str(), strerror(errno));
		sleep(1);
	}
	vx_loginfo("pppd", "no %s address on %s: not stored", peer ? "peer" : "local",
	           ifname.c_str());
	return std::nullopt;
}

// Demand dialling: pppd has the link up at once with its placeholder addresses, so routes and
// services are in place and the first packet dials. The addresses go into the unit's keys.
static void demand_link(const std::string &ifname, const char *addr_key, const char *mask_key,
                        const char *gateway_key)
{
	if (!valid_ifname(ifname)) {
		vx_loginfo("pppd", "no PPP interface to complete the WAN on");
		return;
	}
	for (int attempt = 1; attempt <= 6; attempt++) {
		if (ifconfig(ifname.c_str(), ppp_flags, nullptr, nullptr) == 0) break;
		if (attempt < 6) sleep(1);
	}
	if (auto addr = read_address(ifname, false)) nvram_set(addr_key, *addr);
	nvram_set(mask_key, "255.255.255.255");
	if (auto peer = read_address(ifname, true)) nvram_set(gateway_key, *peer);
	wan_done(ifname.c_str());
}

static void forced_dial(std::initializer_list<std::string_view> actions)
{
	if (!one_of(nvram_safe_get("action_service"), actions)) return;
	sleep(3);
	start_force_to_dial();
	nvram_unset("action_service");
}

void start_pppoe(const char *physical, int redial)
{
	std::string nic = single_link_nic(physical, false);
	if (nic.empty()) return;
	auto text = pppoe_options(false, nic);
	if (!text) {
		vx_loginfo("pppd", "PPPoE not started: the options cannot be written safely");
		return;
	}
	if (make_private_dir("/tmp/ppp", 0700) < 0) return;
	single_link_nic(physical, true);
	if (!write_options(*text)) return;
	ppp_links();
	run_pppd("PPP daemon");
	if (nvram_matchi("ppp_demand", 1)) {
		demand_link("ppp0", "wan_ipaddr", "wan_netmask", "wan_gateway");
		forced_dial({"start_pppoe"});
	} else if (redial == 0) {
		start_redial();
	}
}

void start_pppoe_dual(int redial)
{
	std::string physical = ppp_physical();
	stop_pppoe();
	stop_pptp();
	stop_l2tp();
	stop_pppoe_dual();
	if (!valid_ifname(physical)) {
		refused("wan_ifname", "the PPPoE interface");
		return;
	}
	if (nvram_matchi("pptp_use_dhcp", 0)) {
		std::string addr = nvram_safe_get("wan_ipaddr_static");
		std::string mask = nvram_safe_get("wan_netmask_static");
		if (valid_ipv4(addr) && valid_netmask(mask))
			ifconfig(physical.c_str(), ppp_flags, addr.c_str(), mask.c_str());
		else
			refused("wan_ipaddr_static", "the dual-access address and netmask");
	}
	auto text = pppoe_options(true, physical);
	if (!text) {
		vx_loginfo("pppd", "PPPoE not started: the options cannot be written safely");
		return;
	}
	if (make_private_dir("/tmp/ppp", 0700) < 0) return;
	remove_vlans(vdsl_base(physical));
	if (!write_options(*text)) return;
	ppp_links();
	run_pppd("daemon");
	if (redial == 0) start_redial();
	// The WAN is completed by ip-up once pppd has the link: pppoe_ifname is not known before.
}

// ---- stops and modules -----------------------------------------------------------------------

void stop_pppoe()
{
	unlink(link_marker);
	stop_process("pppd", "pppoe process");
	// The VLANs the start made go by their names; the base interface stays up (wan_iface
	// names it once the WAN was completed).
	if (nvram_matchi("wan_vdsl", 1)) remove_vlans(vdsl_base(nvram_safe_get("wan_ifname")));
}

void stop_pppoe_dual()
{
	unlink(link_marker);
	stop_process("pppd", "pppoe daemon");
}

void start_pppmodules()
{
	insmod("zlib_inflate zlib_deflate slhc crc-ccitt ppp_generic bsd_comp ppp_deflate "
	       "ppp_async ppp_synctty ppp_mppe pppox pppoe");
}

void stop_pppmodules()
{
	rmmod("pppoe pppox ppp_mppe ppp_synctty ppp_async ppp_deflate bsd_comp ppp_generic slhc "
	      "crc-ccitt");
}

// ---- the legacy multi-unit client ------------------------------------------------------------

// A key of unit n: the plain key for unit 0, key_1 for unit 1.
static std::string unit_key(const char *key, int unit)
{
	return unit == 0 ? key : vx_snprintf("%s_1", key);
}

static void restart_unit(int unit)
{
	std::string ifname = ppp_physical();
	std::string ifname_key = vx_snprintf("pppoe_ifname%d", unit);
	nvram_set(ifname_key, "");
	if (!valid_ifname(ifname)) {
		refused("wan_ifname", "the PPPoE client's interface");
		return;
	}
	bool demand = nvram_matchi(unit_key("ppp_demand", unit), 1);
	std::string mtu = std::to_string(leading_int(nvram_safe_get("wan_mtu"), 0, 65535));
	std::string password = nvram_safe_get(unit_key("ppp_passwd", unit)).substr(0, 79);
	std::vector<std::string> argv = {"pppoecd", ifname};
	auto option = [&argv](const char *flag, std::string value) {
		argv.push_back(flag);
		argv.push_back(std::move(value));
	};
	option("-u", nvram_safe_get(unit_key("ppp_username", unit)).substr(0, 79));
	option("-p", password);
	const std::vector<size_t> secret = {argv.size() - 1}; // masked in the command log
	option("-r", mtu);
	option("-t", mtu);
	option("-i", demand ? std::to_string(ppp_idle_seconds()) : "0");
	option("-I", "10");
	option("-T", "20");
	option("-P", std::to_string(unit));
	option("-N",
	       std::to_string(leading_int(nvram_safe_get("ppp_redialperiod"), 0, 1 << 30) / 5 - 1));
	option("-C", "disconnected_pppoe");
	if (unit == 0) argv.push_back("-R");
	std::string service = nvram_safe_get(unit_key("ppp_service", unit));
	std::string ac = nvram_safe_get(unit_key("ppp_ac", unit));
	if (!service.empty()) option("-s", service);
	if (!ac.empty()) option("-a", ac);
	if (nvram_matchi("ppp_static", 1)) option("-L", nvram_safe_get("ppp_static_ip"));
	argv.push_back("-k");

	if (make_private_dir("/tmp/ppp", 0700) < 0) return;
	rc_link("/tmp/ppp/ip-up");
	rc_link("/tmp/ppp/ip-down");
	rc_link("/tmp/ppp/set-pppoepid");
	for (const char *path : {"/tmp/ppp/log", options_path, "/tmp/ppp/connect-errors"})
		unlink(path);
	start_pppmodules();
	pid_t pid;
	_log_evalpid(argv, nullptr, 0, &pid, nullptr, &secret);
	if (!demand) return;
	demand_link(nvram_safe_get(ifname_key), unit_key("wan_ipaddr", unit).c_str(),
	            unit_key("wan_netmask", unit).c_str(), unit_key("wan_gateway", unit).c_str());
	forced_dial({"start_pppoe", "start_pppoe_1"});
}

// The client's pid from the store is signalled only when it names a running PPPoE client: a
// stale or forged number must not make us signal whatever process has it now.
static void kill_unit_client(int unit)
{
	std::string key = vx_snprintf("pppoe_pid%d", unit);
	auto pid = parse_int(nvram_safe_get(key), 2, 4194304);
	bool client = false;
	if (pid)
		for (pid_t running : pidsof("pppoecd")) client |= running == *pid;
	if (client)
		kill(static_cast<pid_t>(*pid), SIGTERM);
	else
		refused(key.c_str(), "the pid of a running PPPoE client");
}

int disconnected_pppoe_main(int argc, char **argv)
{
	auto unit = argc > 1 ? parse_int(argv[1], 0, 1) : std::nullopt;
	if (!unit) return 0;
	int n = static_cast<int>(*unit);
	if (nvram_invmatchi(unit_key("ppp_demand", n), 1) ||
	    !nvram_safe_get("action_service").empty())
		return 0;
	kill_unit_client(n);
	unlink(n == 0 ? link_marker : "/tmp/ppp/link_1");
	nvram_unset(vx_snprintf("pppoe_ifname%d", n));
	nvram_set(unit_key("wan_get_dns", n), "");
	restart_unit(n);
	dns_to_resolv();
	restart_dnsmasq();
	return 0;
}
