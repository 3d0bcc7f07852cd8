// The hotspot portals: chilli in its two modes (chillispot, configured by hand, and hotspot,
// preconfigured for the hotspot provider), wifidog and nodogsplash.
//
// Every file here is read line by line by its daemon, and chilli runs its scripts as root: a
// value from the store enters a line only after the check for its place (one line, a name, an
// address, a port, a number). A refused value is logged by key and its line left out; the
// owner's own lines (chilli_additional, wd_config) are written as they are, that is their job.
// A value that is empty writes no line: a directive without its value sets nothing.
#include "services/services.h"

#include "boot/boot.h"
#include "build_settings.h"
#include "core/core.h"
#include "firewall/firewall.h"
#include "lan/lan.h"
#include "platform/addresses.h"
#include "platform/board.h"
#include "platform/crypt.h"
#include "platform/dns.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

// Writes the configuration of three portal daemons from the store and starts them. Small helpers
// check a value and append one directive line, and tables of settings feed them in the order the
// lines should have. For chilli the start first settles the mode, then writes the interface
// scripts and that mode's configuration, and finally reloads a running daemon or launches a new
// one. The store also serves as memory between starts: flags there record who switched chilli on
// and which provider presets are done. wifidog and nodogsplash follow a shorter path of text, file
// and launch.
static const char chilli_dir[] = "/tmp/chilli";
static const char chilli_conf[] = "/tmp/chilli/chilli.conf";
static const char hotss_conf[] = "/tmp/chilli/hotss.conf";
static const char ip_up[] = "/tmp/chilli/ip-up.sh";
static const char ip_down[] = "/tmp/chilli/ip-down.sh";
// Name and password pairs for chilli's local logins; chilli_config refers to this path when the
// list is not empty.
static const char local_users[] = "/tmp/chilli/fonusers.local";
static const char state_dir[] = "/var/run/chilli1";
static const char con_up[] = "/jffs/etc/chilli/con-up.sh";
static const char con_down[] = "/jffs/etc/chilli/con-down.sh";
static const char wifidog_dir[] = "/tmp/wifidog";
static const char wifidog_conf[] = "/tmp/wifidog/wifidog.conf";
static const char splash_conf[] = "/tmp/nodogsplash.conf";

// ---- value checks for the places of these files -------------------------------------------

static bool interface_name(std::string_view v) { return valid_ifname(v); }
// The wrappers give parsers and validators one signature, so that a check can hold a plain
// function pointer.
static bool port(std::string_view v) { return parse_port(v).has_value(); }
static bool count(std::string_view v) { return parse_int(v, 0, 1000000000).has_value(); }
static bool host(std::string_view v) { return valid_hostname(v) || valid_ipv4(v); }
// A list of MAC addresses, separated by commas or blanks (the daemon makes rules of each).
static bool mac_list(std::string_view v)
{
	// One bad address refuses the whole list, so the daemon is not given a partial one.
	for (const auto &mac : words(v, ", "))
		if (!valid_mac(mac)) return false;
	return single_line(v);
}

// Pairs a test with the words the log uses for what was expected, so a refusal reads the same
// wherever the test is applied.
struct check {
	bool (*ok)(std::string_view);
	const char *place;
};
static constexpr check one_line{single_line, "one line"};
static constexpr check ifname_check{interface_name, "an interface name"};
static constexpr check port_check{port, "a port"};
static constexpr check count_check{count, "a number"};
static constexpr check host_check{host, "a host name"};
static constexpr check address_check{valid_ipv4, "an IPv4 address"};
static constexpr check mac_check{mac_list, "a list of MAC addresses"};

// "<directive><separator><value>\n" for a value that passes its check (key names the value in
// the log when it does not).
static void put_value(std::string &out, const char *directive, const std::string &value,
                      const char *key, check c = one_line, const char *separator = " ")
{
	// Empty is not an error: it returns without a log entry, unlike a value that fails its check.
	if (value.empty()) return;
	if (!c.ok(value)) {
		refused(key, c.place);
		return;
	}
	// With a tab as separator, directive GatewayPort and value 2050 give "GatewayPort", a tab,
	// "2050" and a line break.
	out.append(directive).append(separator).append(value) += '\n';
}

// For values taken straight from the store. Where a value is computed or has a fallback, put_value
// is called directly and the key serves for the log.
static void put(std::string &out, const char *directive, const char *key, check c = one_line,
                const char *separator = " ")
{
	put_value(out, directive, nvram_safe_get(key), key, c, separator);
}

// Lines of settings in their order, each "directive value" from its key.
struct setting {
	const char *directive, *key;
	// A row without a check of its own gets the weakest one, a single line, which still keeps a
	// value from starting a second directive.
	check c = one_line;
};

template <size_t N>
static void put_all(std::string &out, const setting (&settings)[N])
{
	for (const auto &s : settings) put(out, s.directive, s.key, s.c);
}

static bool usable(const std::string &addr) { return !addr.empty() && addr != "0.0.0.0"; }

// ---- chilli -------------------------------------------------------------------------------

static bool hotspot_mode() { return nvram_matchi("hotss_enable", 1); }
static const char *portal_key() { return hotspot_mode() ? "hotss_interface" : "chilli_interface"; }

// Hook scripts on flash survive a reboot: on a mounted /jffs, or a USB disk mounted there.
static bool persistent_storage()
{
	// The USB path needs all four settings; they show that the disk is meant to be mounted at
	// jffs, while jffs_mounted tests the mount itself.
	return (nvram_matchi("usb_enable", 1) && nvram_matchi("usb_storage", 1) &&
	        nvram_matchi("usb_automnt", 1) && nvram_match("usb_mntpoint", "jffs")) ||
	       jffs_mounted();
}

// Builds both scripts from one body. The up script deletes and then inserts each rule, so running
// it twice leaves one copy; the down script just deletes. $DEV, $NET and $MASK stay as shell
// variables, because chilli sets them when it runs the script.
std::string chilli_ip_script(bool up)
{
	fw_targets target = firewall_targets(firewall_log_level());
	const char *accept = target.accept.c_str(), *drop = target.drop.c_str();
	std::string s = "#!/bin/sh\n";
	for (const char *op : {"-D", "-I"}) {
		// The second letter of the option tells insertion from deletion, and the down script stops
		// before the insertion.
		if (!up && op[1] == 'I') break;
		s += vx_snprintf("iptables %s INPUT -i $DEV -j %s\n", op, accept);
		s += vx_snprintf("iptables %s FORWARD -i $DEV -j %s\n", op, accept);
		s += vx_snprintf("iptables %s FORWARD -o $DEV -j %s\n", op, accept);
	}
	// The interface names enter shell lines: only a name passes.
	std::string portal = nvram_safe_get(portal_key());
	// A refused name costs the lines that contain it, and the rest of the script is still written.
	bool portal_ok = valid_ifname(portal) || refused(portal_key(), "an interface name");
	bool chilli_on = nvram_matchi("chilli_enable", 1);
	// Drops packets on the portal interface whose source lies outside the hotspot's network. br0
	// is excepted because its ordinary LAN clients would be cut off from the router. The down
	// script has the deletion even when chilli is disabled by now, so the rule does not outlive
	// it.
	if (portal_ok && portal != "br0" && (chilli_on || !up))
		for (const char *op : {"-D", "-I"}) {
			if (!up && op[1] == 'I') break;
			s +=
			    vx_snprintf("iptables -t filter %s INPUT -i %s ! -s $NET/$MASK -j %s\n",
			                op, portal.c_str(), drop);
		}
	std::string wan = safe_get_wan_face(), wan_addr = get_wan_ipaddr();
	// Without a WAN the rule has no outgoing interface or fixed address to use, so it masquerades;
	// otherwise SNAT uses the WAN's current address.
	bool masquerade = nvram_match("wan_proto", "disabled");
	// No SNAT rule while the WAN has no address yet: the firewall start that follows the WAN's
	// coming up writes the scripts again.
	bool snat = !masquerade && !wan.empty() && usable(wan_addr);
	for (const char *op : {"-D", "-I"}) {
		if (!up && op[1] == 'I') break;
		if (masquerade)
			s += vx_snprintf(
			    "iptables -t nat %s POSTROUTING -s $NET/$MASK -j MASQUERADE\n", op);
		else if (snat)
			s += vx_snprintf(
			    "iptables -t nat %s POSTROUTING -o %s -s $NET/$MASK -j SNAT "
			    "--to-source=%s\n",
			    op, wan.c_str(), wan_addr.c_str());
	}
	// Turns on the kernel's reverse path check for the portal interface, which drops packets whose
	// source would not be routed back through it. The down script leaves this setting alone.
	if (up && chilli_on && portal_ok)
		s += vx_snprintf("echo 1 > /proc/sys/net/ipv4/conf/%s/rp_filter\n", portal.c_str());
	return s;
}

static std::string hook_lines(bool persistent)
{
	// Without lasting storage the hook files do not exist, so the configuration must not refer to
	// them.
	if (!persistent) return "";
	return std::string("conup ") + con_up + "\ncondown " + con_down + "\n";
}

static void dns_line(std::string &out, int n, const std::string &addr, const char *key)
{
	put_value(out, n == 1 ? "dns1" : "dns2", addr, key, address_check);
}

// The clients' DNS servers: in chillispot mode the owner's first, with the LAN side's; then
// the WAN's, the owner's WAN servers, or the LAN side's with the first alternative.
static std::string dns_lines(bool chillispot)
{
	std::string out, lan = get_lan_dns();
	std::string own = nvram_safe_get("chilli_dns1");
	// The owner's server ends the search here, with or without a usable LAN server as the second.
	if (chillispot && usable(own)) {
		dns_line(out, 1, own, "chilli_dns1");
		if (usable(lan)) dns_line(out, 2, lan, "lan_dns");
		return out;
	}
	// The first key with a usable value decides and the later one is not consulted, even if a word
	// in the list is then refused. At most two servers are taken: from three, the first two become
	// dns1 and dns2.
	for (const char *key : {"wan_get_dns", "wan_dns"}) {
		std::string servers = nvram_safe_get(key);
		if (!usable(servers)) continue;
		std::vector<std::string> list = words(servers);
		for (size_t i = 0; i < list.size() && i < 2; i++)
			dns_line(out, static_cast<int>(i) + 1, list[i], key);
		return out;
	}
	if (usable(lan)) dns_line(out, 1, lan, "lan_dns");
	std::string alternative = nvram_safe_get("altdns1");
	if (usable(alternative)) dns_line(out, 2, alternative, "altdns1");
	return out;
}

// One "directive word" line per word of a list key (each at most 63 characters).
static void put_words(std::string &out, const char *directive, const char *key)
{
	for (const auto &word : words(nvram_safe_get(key))) {
		// An overlong word is logged and left out, and the words after it are still written.
		if (word.size() > 63) {
			refused(key, "words of at most 63 characters");
			continue;
		}
		put_value(out, directive, word, key);
	}
}

// The split is at the first "=", so "ann=x=y" becomes "ann:x=y". Overlong entries and entries
// without "=" are passed over without a log line.
std::string chilli_local_users()
{
	std::string out;
	for (const auto &entry : words(nvram_safe_get("fon_userlist"))) {
		size_t equals = entry.find('=');
		if (entry.size() > 127 || equals == std::string::npos) continue;
		std::string name = entry.substr(0, equals);
		// A colon ends the name in the output, so one inside the name would move part of it into
		// the password.
		if (!single_line(entry) || name.find(':') != std::string::npos) {
			refused("fon_userlist", "name=password entries of one line");
			continue;
		}
		out += vx_snprintf("%s:%s\n", name.c_str(), entry.c_str() + equals + 1);
	}
	return out;
}

// The owner's own lines, with carriage returns dropped (a file pasted from another system).
static std::string additional_lines()
{
	std::string text = nvram_safe_get("chilli_additional");
	std::erase(text, '\r');
	// The closing line break keeps a last line without one from running into text that might
	// follow.
	if (!text.empty() && text.back() != '\n') text += '\n';
	return text;
}

// Two tables rather than one because the kname line is written between them.
static const setting chilli_servers[] = {
    {"radiusserver1", "chilli_radius"},
    {"radiusserver2", "chilli_backup"},
    {"radiussecret", "chilli_pass"},
};
static const setting chilli_portal[] = {
    {"dhcpif", "chilli_interface", ifname_check},
    {"uamserver", "chilli_url"},
};

// Returns text and writes no file. The owner's additional lines come last, after the generated
// directives.
std::string chilli_config(bool persistent)
{
	std::string out = std::string("ipup ") + ip_up + "\nipdown " + ip_down + "\n";
	put_all(out, chilli_servers);
	out += "kname chilli\n";
	put_all(out, chilli_portal);
	out += hook_lines(persistent);
	// The condition is on the store, not on the file: the start writes the users file in this mode
	// even when the list is empty.
	if (!nvram_empty("fon_userlist")) out += std::string("localusers ") + local_users + "\n";
	out += dns_lines(true);
	put(out, "uamsecret", "chilli_uamsecret");
	if (nvram_invmatchi("chilli_uamanydns", 0)) out += "uamanydns\n";
	put(out, "uamallowed", "chilli_uamallowed");
	// Here each domain gets a line of its own, whereas uamallowed above takes its whole list on
	// one line.
	put_words(out, "uamdomain", "chilli_uamdomain");
	put(out, "net", "chilli_net");
	if (nvram_matchi("chilli_macauth", 1)) {
		out += "macauth\n";
		// Falls back to the default password's key, so that a refusal is logged under the key that
		// was really read.
		const char *key = nvram_empty("chilli_macpasswd") ? "chilli_macpasswd_default"
		                                                  : "chilli_macpasswd";
		put(out, "macpasswd", key);
	}
	if (nvram_matchi("chilli_802.1Xauth", 1)) out += "eapolenable\n";
	put(out, "radiusnasid", "chilli_radiusnasid");
	return out + additional_lines();
}

// The web host of the hotspot's login pages: the owner's when he set one, else the provider's.
static std::string uam_host()
{
	std::string own = nvram_safe_get("hotss_customuam");
	if (own.empty()) return HOTSPOT_CUSTOMER_HOST;
	if (single_word(own)) return own;
	refused("hotss_customuam", "a host name");
	return HOTSPOT_CUSTOMER_HOST;
}

// A value other than http or https is replaced rather than left out, because the login address
// built from it would be useless without a protocol.
static std::string uam_protocol()
{
	std::string protocol = nvram_default_get("hotss_customuamproto", "https");
	if (one_of(protocol, {"http", "https"})) return protocol;
	refused("hotss_customuamproto", "http or https");
	return "https";
}

// The counterpart of chilli_config for the provider's mode. Servers and hosts come from the build
// settings, the owner's choices from hotss_* keys, and one secret serves both the RADIUS and the
// login page directives.
std::string hotspot_config(bool persistent)
{
	std::string out = hook_lines(persistent);
	out += std::string("ipup ") + ip_up + "\nipdown " + ip_down + "\n";
	out += "radiusserver1 " HOTSPOT_RADIUS1 "\nradiusserver2 " HOTSPOT_RADIUS2 "\n";
	put(out, "radiussecret", "hotss_secret");
	out += "kname chilli\n";
	put(out, "dhcpif", "hotss_interface", ifname_check);
	put(out, "net", "hotss_net");
	std::string protocol = uam_protocol(), host = uam_host();
	out.append("uamserver ").append(protocol).append("://").append(host) +=
	    "/customer/hotspotlogin.php\n";
	out += dns_lines(false);
	put(out, "uamsecret", "hotss_secret");
	out += "uamanydns\n";
	std::string op = nvram_safe_get("hotss_operatorid"),
	            loc = nvram_safe_get("hotss_locationid");
	// Picks the key for the log and nothing else. Operator 17 and location 3 are checked together
	// as "17_3", so if the operator alone is one line, a refusal must come from the location.
	const char *id_key = single_line(op) ? "hotss_locationid" : "hotss_operatorid";
	put_value(out, "radiusnasid", op + "_" + loc, id_key);
	// The two ids are encoded here, so a blank, an "&" or a line break in them can neither end the
	// line nor add a parameter to the address.
	if (!nvram_matchi("hotss_loginonsplash", 1))
		out += vx_snprintf(
		    "uamhomepage %s://%s/customer/index.php?operator=%s&location=%s%s\n",
		    protocol.c_str(), host.c_str(), url_encode(op).c_str(), url_encode(loc).c_str(),
		    nvram_matchi("hotss_customsplash", 1) ? "&forward=1" : "");
	out += "coaport 3799\ncoanoipcheck\ndomain " HOTSPOT_KEY_DOMAIN "\n";
	if (nvram_matchi("hotss_uamenable", 1)) {
		put(out, "uamallowed", "hotss_uamallowed");
		put_words(out, "uamdomain", "hotss_uamdomain");
	}
	// The login host has to be reachable before login, or the page that clients are sent to could
	// not load. The payment hosts are opened for the same stage.
	out += vx_snprintf("uamallowed " HOTSPOT_PAYMENT_HOST ",%s\n", host.c_str());
	for (const auto &networks : words(HOTSPOT_PAYMENT_NETWORKS))
		out += vx_snprintf("uamallowed %s\n", networks.c_str());
	for (const auto &domain : words(HOTSPOT_PAYMENT_DOMAINS))
		out += vx_snprintf("uamdomain %s\n", domain.c_str());
	return out + "interval 300\n";
}

// Hashes the first 17 characters, the length of a MAC address with separators, and makes six
// two-digit numbers from neighbouring digest bytes. Bytes 154 and 211 add up to 365 and give "65";
// 200 and 105 give "05", where the padding keeps the key at 12 digits.
std::string hotspot_remote_key(std::string_view mac)
{
	std::array<unsigned char, 16> digest = md5_digest(mac.substr(0, 17));
	std::string key;
	for (size_t i = 0; i < 6; i++)
		key += vx_snprintf("%02d", (digest[i] + digest[i + 1]) % 100);
	return key;
}

// Tells the provider about the router, once: in the background, so that a provider out of
// reach does not hold up the start.
static void register_hotspot(const std::string &key)
{
	std::string mac = nvram_safe_get("wl0_hwaddr");
	for (char &c : mac)
		if (c == ':') c = '-';
	std::string url = vx_snprintf(
	    "http://" HOTSPOT_REGISTER_HOST "/up.php?mac=%s&operator=%s&location=%s&remotekey=%s",
	    url_encode(mac).c_str(), url_encode(nvram_safe_get("hotss_operatorid")).c_str(),
	    url_encode(nvram_safe_get("hotss_locationid")).c_str(), url_encode(key).c_str());
	pid_t pid;
	// One try with a ten-second timeout bounds how long wget lives in the background. Its answer
	// is thrown away and its result is not checked.
	_evalpid({"wget", "-q", "-T", "10", "-t", "1", "-O", "/dev/null", url}, nullptr, 0, &pid);
}

// The provider's SSID, the remote key and its registration: each once.
static void hotspot_preset()
{
	// The flag is set before the name is built, so the preset happens once and an SSID the owner
	// chooses later is not overwritten.
	if (!nvram_matchi("hotss_preconfig", 1)) {
		nvram_seti("hotss_preconfig", 1);
		std::string ssid = std::string(HOTSPOT_SSID_PREFIX) + "-" +
		                   nvram_safe_get("hotss_operatorid") + "_" +
		                   nvram_safe_get("hotss_locationid");
		if (single_line(ssid))
			nvram_set("wl0_ssid", ssid.substr(0, 127));
		else
			refused("hotss_operatorid", "an SSID of one line");
	}
	// Twelve characters is the length hotspot_remote_key produces, so such a key counts as made
	// and registered. Since the key is stored before the request goes out, a failed registration
	// is not repeated at the next start.
	if (nvram_safe_get("hotss_remotekey").size() == 12) return;
	std::string mac = get_wan_hwaddr();
	// The key depends on a hardware address, so a stored one stands in when the WAN has none.
	if (mac.empty()) mac = nvram_safe_get("et0macaddr_safe");
	std::string key = hotspot_remote_key(mac);
	nvram_set("hotss_remotekey", key);
	nvram_async_commit();
	register_hotspot(key);
}

// Writes a file of chilli's; false (the error printed) when it cannot be made.
static bool write_chilli_file(const char *path, const std::string &text, mode_t mode)
{
	if (write_file(path, text, mode) == 0) return true;
	perror(path);
	return false;
}

// The hook scripts the owner may fill in: made empty once, his own kept.
static void flash_hooks()
{
	// The parent comes first because mkdir makes one level; an existing directory just makes the
	// call fail, which is ignored.
	for (const char *dir : {"/jffs/etc", "/jffs/etc/chilli"}) mkdir(dir, 0700);
	for (const char *path : {con_up, con_down}) {
		// A missing hook is created. An existing one keeps its contents, and its mode is set just
		// when root made it.
		if (!f_exists(path))
			write_file(path, "#!/bin/sh\n", 0700);
		else if (made_by_root(path))
			chmod(path, 0700);
	}
}

// Also the way to switch off or change modes. A chilli_def_enable of 0 marks that the hotspot, not
// the owner, set chilli_enable: the hotspot branch stores that pair, and a later start with the
// hotspot off finds it, clears both and stops the daemon.
void start_chilli()
{
	bool hotspot = hotspot_mode();
	// The hotspot switched chilli on and is off now: chilli goes with it.
	if (nvram_matchi("chilli_enable", 1) && nvram_match("chilli_def_enable", "0") && !hotspot) {
		nvram_unset("chilli_def_enable");
		nvram_seti("chilli_enable", 0);
		stop_chilli();
		return;
	}
	if (!nvram_matchi("chilli_enable", 1) && !hotspot) {
		nvram_unset("chilli_def_enable");
		stop_chilli();
		return;
	}
	// chilli runs its clients' traffic through a tun device, so the module must be loaded before
	// the launch.
	insmod("tun");
	bool persistent = persistent_storage();
	// Done before the scripts are built, since they read the portal interface from these keys.
	// Both are filled, whichever mode is on.
	for (const char *key : {"chilli_interface", "hotss_interface"})
		if (nvram_empty(key)) nvram_set(key, get_wdev());
	// The chain stops at the first failure, so the directory exists before the scripts and the
	// flash hooks come last. A failure is not final here: the start goes on to the configuration.
	if (make_private_dir(chilli_dir, 0700) == 0 &&
	    write_chilli_file(ip_up, chilli_ip_script(true), 0700) &&
	    write_chilli_file(ip_down, chilli_ip_script(false), 0700) && persistent)
		flash_hooks();
	if (hotspot) {
		stop_cron();
		// Records that the hotspot switched chilli on. If the owner had it on already, nothing is
		// marked and it stays on when the hotspot ends.
		if (!nvram_matchi("chilli_enable", 1)) {
			nvram_seti("chilli_enable", 1);
			nvram_seti("chilli_def_enable", 0);
		}
		hotspot_preset();
		// It holds the provider's secret.
		write_chilli_file(hotss_conf, hotspot_config(persistent), 0600);
		start_cron();
	} else {
		nvram_unset("chilli_def_enable");
		// A file of the other mode would be taken for this one's.
		unlink(hotss_conf);
		if (!write_chilli_file(local_users, chilli_local_users(), 0600)) return;
		std::string additional = nvram_safe_get("chilli_additional");
		// Cleans the stored text itself, so the commit happens once and not at every start.
		// chilli_config also strips carriage returns, for callers that come without this step.
		if (additional.find('\r') != std::string::npos) {
			std::erase(additional, '\r');
			nvram_set("chilli_additional", additional);
			nvram_async_commit();
		}
		write_chilli_file(chilli_conf, chilli_config(persistent), 0600);
	}
	// A result of 0 ends the start here, so no second daemon is launched beside the one that was
	// reloaded.
	if (reload_process("chilli") == 0) return;
	// Set in this process so that chilli inherits it. It must name the same directory as the
	// --statedir argument below.
	setenv("CHILLISTATEDIR", state_dir, 1);
	make_private_dir(state_dir, 0700);
	int status = eval_va("chilli", std::string("--statedir=") + state_dir,
	                     std::string("--pidfile=") + state_dir + "/chilli.pid", "-c",
	                     hotspot ? hotss_conf : chilli_conf);
	vx_logstart("chillispot", status);
	if (hotspot) vx_logstart("hotspotsystem", 0);
}

// The files go after the process has been stopped, because chilli runs its ip-down script while
// shutting down. When stop_process reports 0, they are left in place.
void stop_chilli()
{
	if (!stop_process("chilli", "daemon")) return;
	for (const char *path : {chilli_conf, hotss_conf, ip_up, ip_down}) unlink(path);
	remove_tree(state_dir);
}

// The start already reloads a running daemon, or stops it when both modes are off, so no separate
// stop is needed.
void restart_chilli() { start_chilli(); }

// ---- wifidog ------------------------------------------------------------------------------

static const setting wifidog_gateway[] = {
    {"GatewayInterface", "wd_iface", ifname_check}, {"GatewayPort", "wd_gwport", port_check},
    {"HTTPDMaxConn", "wd_httpdcon", count_check},   {"HTTPDName", "wd_httpdname"},
    {"CheckInterval", "wd_interval", count_check},  {"ClientTimeout", "wd_timeout", count_check},
    {"TrustedMACList", "wd_maclist", mac_check},    {"HtmlMessageFile", "wd_messagefile"},
};
// These rows belong inside the AuthServer braces, which is why they are not part of the gateway
// table.
static const setting wifidog_ports[] = {
    {"SSLPort", "wd_sslport", port_check},
    {"HTTPPort", "wd_httpport", port_check},
};
static const setting wifidog_login[] = {
    {"HTTPDRealm", "wd_realm"},
    {"HTTPDUserName", "wd_username"},
    {"HTTPDPassword", "wd_password"},
};

// The order carries meaning: gateway directives stand outside the AuthServer block, the server's
// own between its braces, and the firewall rule sets after it.
std::string wifidog_config()
{
	std::string out;
	std::string id = nvram_safe_get("wd_gwid");
	// The router's name stands in for a missing gateway id, and the key for the log follows the
	// value that was used.
	put_value(out, "GatewayID", id.empty() ? nvram_safe_get("router_name") : id,
	          id.empty() ? "router_name" : "wd_gwid");
	// Without a WAN the owner names the outer interface himself; otherwise the current WAN
	// interface is taken and his setting is ignored.
	if (nvram_match("wan_proto", "disabled"))
		put(out, "ExternalInterface", "wd_extiface", ifname_check);
	else
		put_value(out, "ExternalInterface", safe_get_wan_face(), "wan_ifname",
		          ifname_check);
	put_all(out, wifidog_gateway);
	out += "AuthServer {\n";
	put(out, "Hostname", "wd_hostname", host_check);
	out += nvram_matchi("wd_sslavailable", 1) ? "SSLAvailable yes\n" : "SSLAvailable no\n";
	put_all(out, wifidog_ports);
	if (nvram_matchi("wd_auth", 1)) put_all(out, wifidog_login);
	put(out, "Path", "wd_path");
	out += "}\n";
	std::string own = nvram_safe_get("wd_config");
	// The owner's text replaces the built-in rule sets as a whole, so it has to bring every set he
	// needs. back() is allowed because the text is not empty here.
	if (!own.empty()) return out + own + (own.back() == '\n' ? "" : "\n");
	return out + "FirewallRuleSet validating-users {\n"
	             "FirewallRule allow to 0.0.0.0/0\n"
	             "}\n"
	             "FirewallRuleSet known-users {\n"
	             "FirewallRule allow to 0.0.0.0/0\n"
	             "}\n"
	             "FirewallRuleSet unknown-users {\n"
	             "FirewallRule allow udp port 53\n"
	             "FirewallRule allow tcp port 53\n"
	             "FirewallRule allow udp port 67\n"
	             "FirewallRule allow tcp port 67\n"
	             "}\n"
	             "FirewallRuleSet locked-users {\n"
	             "FirewallRule block to 0.0.0.0/0\n"
	             "}\n";
}

// A true locked means the caller already holds the firewall lock, so it is neither taken nor
// released here.
static void wifidog_start(bool locked)
{
	if (!nvram_matchi("wd_enable", 1)) return;
	insmod("ipt_mark ipt_mac xt_mark xt_mac");
	// The file holds the authentication server's password: root's alone. Without it the
	// daemon has nothing to guard with, so it is not started.
	if (make_private_dir(wifidog_dir, 0744) < 0 ||
	    write_file(wifidog_conf, wifidog_config(), 0600) < 0) {
		perror(wifidog_conf);
		vx_loginfo("wifidog", "no configuration: not started");
		return;
	}
	log_eval_va("wifidog", "-c", wifidog_conf);
	// The clients reach the authentication server before they log in.
	std::string iface = nvram_safe_get("wd_iface"), server = nvram_safe_get("wd_hostname");
	// Both values are checked again because they now become iptables arguments. This happens
	// before the lock is taken, so an early return cannot leave it held.
	if (!valid_ifname(iface) && !refused("wd_iface", "an interface name")) return;
	if (!host(server) && !refused("wd_hostname", "a host name")) return;
	if (!locked) lock_firewall();
	// The old rule is deleted first so that repeated starts do not pile up copies; quiet, because
	// the first start has none to delete.
	eval_quiet("iptables", "-D", "FORWARD", "-i", iface, "-d", server, "-j", "ACCEPT");
	eval_va("iptables", "-I", "FORWARD", "-i", iface, "-d", server, "-j", "ACCEPT");
	if (!locked) unlock_firewall();
}

void start_wifidog() { wifidog_start(false); }
void start_wifidog_locked() { wifidog_start(true); }

// ---- nodogsplash --------------------------------------------------------------------------

std::string nodogsplash_config()
{
	std::string out = "#\n";
	std::string lan = nvram_safe_get("lan_ifname");
	// The LAN interface is the fallback. The tab is passed explicitly here and below, since the
	// helpers separate with a blank by default.
	put_value(out, "GatewayInterface", nvram_default_get("ND_ifname", lan), "ND_ifname",
	          ifname_check, "\t");
	out += "FirewallRuleSet authenticated-users {\n"
	       "\tFirewallRule allow all\n"
	       "}\n"
	       "FirewallRuleSet preauthenticated-users {\n"
	       "\tFirewallRule allow udp port 53\n"
	       "\tFirewallRule allow tcp port 53\n";
	// A listed port is opened for TCP and UDP alike before login, so 8080 yields two lines. A bad
	// entry is logged and the others still count.
	for (const auto &p : words(nvram_safe_get("ND_ExcludePorts"))) {
		if (p.size() > 63 || !port(p)) {
			refused("ND_ExcludePorts", "ports");
			continue;
		}
		out += vx_snprintf(
		    "\tFirewallRule allow tcp port %s\n\tFirewallRule allow udp port %s\n",
		    p.c_str(), p.c_str());
	}
	out += "}\n"
	       "FirewallRuleSet users-to-router {\n"
	       "\tFirewallRule allow udp port 53\n"
	       "\tFirewallRule allow tcp port 53\n"
	       "\tFirewallRule allow udp port 67\n"
	       "\tFirewallRule allow tcp port 22\n"
	       "\tFirewallRule allow tcp port 80\n"
	       "\tFirewallRule allow tcp port 443\n"
	       "}\n";
	put(out, "GatewayName", "ND_GatewayName", one_line, "\t");
	std::string address = nvram_default_get("ND_GatewayAddr", "0.0.0.0");
	if (address != "0.0.0.0")
		put_value(out, "GatewayAddress", address, "ND_GatewayAddr", address_check, "\t");
	std::string range = nvram_safe_get("ND_GatewayIPRange");
	std::string mask = nvram_safe_get("ND_GatewayIPRange_mask");
	if (usable(range) && !mask.empty()) {
		if (!valid_ipv4(range))
			refused("ND_GatewayIPRange", "an IPv4 address");
		else if (!ipv4_prefix(range + "/" + mask) && !valid_netmask(mask))
			refused("ND_GatewayIPRange_mask", "a prefix length or netmask");
		else
			out += vx_snprintf("GatewayIPRange\t%s/%s\n", range.c_str(), mask.c_str());
	}
	put(out, "WebRoot", "ND_DocumentRoot", one_line, "\t");
	static const struct {
		// A null key marks a fixed line and a null default marks a setting that is written just
		// when the store has a value. A row must not have both null, as the fixed line prints its
		// default.
		const char *directive, *key, *def;
		check c;
	} settings[] = {
	    {"StatusPage", "ND_StatusPage", "status.html", one_line},
	    {"SplashPage", "ND_SplashPage", "splash.html", one_line},
	    {"RedirectURL", "ND_HomePage", nullptr, one_line},
	    {"GatewayPort", "ND_GatewayPort", "2050", port_check},
	    {"MaxClients", "ND_MaxClients", "250", count_check},
	    {"PreAuthIdleTimeout", "ND_PreAuthIdleTimeout", "30", count_check},
	    {"AuthIdleTimeout", "ND_LoginTimeout", "120", count_check},
	    {"CheckInterval", "ND_CheckInterval", "600", count_check},
	    {"TrafficControl", nullptr, "yes", one_line},
	    {"DownloadLimit", "ND_dl", "0", count_check},
	    {"UploadLimit", "ND_ul", "0", count_check},
	    {"AllowedMACList", "ND_MACWhiteList", nullptr, mac_check},
	};
	// Tests the key before the default, so the fixed row does not reach a store lookup with a null
	// key. The redirect address also needs ND_ForcedRedirect to be 1.
	for (const auto &s : settings) {
		if (!s.key) {
			out += vx_snprintf("%s %s\n", s.directive, s.def);
		} else if (s.def) {
			put_value(out, s.directive, nvram_default_get(s.key, s.def), s.key, s.c,
			          "\t");
		} else if (std::string_view(s.key) != "ND_HomePage" ||
		           nvram_match("ND_ForcedRedirect", "1")) {
			put(out, s.directive, s.key, s.c, "\t");
		}
	}
	return out;
}

// Loads the modules for marking and shaping before the daemon that relies on them. A failed write
// of the configuration is printed, and the launch follows all the same.
void start_splashd()
{
	if (!nvram_matchi("ND_enable", 1)) return;
	insmod("ifb ipt_mark ipt_mac xt_mark xt_mac");
	if (write_file(splash_conf, nodogsplash_config()) < 0) perror(splash_conf);
	eval_va("nodogsplash", "-c", getdefaultconfig("nodogsplash", "nodogsplash.conf"));
	vx_loginfo("nodogsplash", "nocatsplash daemon successfully started");
}
