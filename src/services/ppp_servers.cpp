// The PPP servers: the PPPoE access concentrator (pppoe-server) for clients on a LAN-side
// interface and the PPTP server (pptpd): the pppd options of their sessions, the users' secrets
// or the RADIUS client's files, the session scripts, their starts and stops; the PPPoE relay.
//
// Their files live in /tmp/pppoeserver and /tmp/pptpd, root's own (0700): the secrets and the
// RADIUS shared keys are there. Secrets are quoted words (a quote or backslash in a password stays
// inside it), the servers files 0600. The scripts hand pppd's values to the record routines as
// quoted arguments: a peer name never meets a shell or a pattern.
#include "services/pppservers.h"

#include "build_settings.h"
#include "core/core.h"
#include "firewall/firewall.h"
#include "platform/addresses.h"
#include "platform/board.h"
#include "platform/dns.h"
#include "platform/net.h"
#include "platform/pppoe_server.h"
#include "platform/records.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"
#include "wan/wan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

static const char server_dir[] = "/tmp/pppoeserver";
static const char options_path[] = "/tmp/pppoeserver/pppoe-server-options";
static const char secrets_path[] = "/tmp/pppoeserver/chap-secrets";
static const char radius_dir[] = "/tmp/pppoeserver/radius";
static const char radiusclient_path[] = "/tmp/pppoeserver/radius/radiusclient.conf";
static const char servers_path[] = "/tmp/pppoeserver/radius/servers";
static const char ip_up_path[] = "/tmp/pppoeserver/ip-up.sh";
static const char ip_down_path[] = "/tmp/pppoeserver/ip-down.sh";
static const char pppoe_flash_dir[] = "/jffs/etc/pppoeserver";
static const char pppoe_flash_peers[] = "/jffs/etc/pppoeserver/pppoe_peer.db";
static const char pppoe_peers[] = "/tmp/pppoe_peer.db";

static bool radius() { return nvram_matchi("pppoeradius_enabled", 1); }

// The WAN methods whose own rules already open ppp+ (the PPP client's interfaces).
static bool ppp_wan()
{
	return one_of(nvram_safe_get("wan_proto"), {"pppoe", "pptp", "pppoe_dual"});
}

// A count of the store as text, or nullopt (logged) when it is no number.
static std::optional<std::string> count_key(const char *key, const char *place)
{
	auto value = parse_int(nvram_safe_get(key), 0, 1 << 30);
	if (value) return std::to_string(*value);
	refused(key, place);
	return std::nullopt;
}

static std::optional<std::string> address_key(const char *key, const char *place)
{
	std::string value = nvram_safe_get(key);
	if (valid_ipv4(value)) return value;
	refused(key, place);
	return std::nullopt;
}

// "<option> <count>\n", or nothing when the key holds no count.
static std::string count_line(const char *option, const char *key)
{
	auto value = count_key(key, "a PPP server option (a number)");
	return value ? vx_snprintf("%s %s\n", option, value->c_str()) : "";
}

// ---- the options and secrets -----------------------------------------------------------------

std::string pppoeserver_options()
{
	std::string text;
	text += nvram_matchi("pppoeserver_bsdcomp", 0) ? "nobsdcomp\n" : "bsdcomp 12\n";
	text += nvram_matchi("pppoeserver_deflate", 0) ? "nodeflate\n" : "deflate 12\n";
	text += nvram_matchi("pppoeserver_lzs", 0) ? "nolzs\n" : "lzs\n";
	text += nvram_matchi("pppoeserver_mppc", 0) ? "nomppc\n" : "mppc\n";
	text += nvram_matchi("pppoeserver_encryption", 1) ? "require-mppe-128\n" : "nomppe\n";
	text += "auth\nrefuse-eap\nrefuse-pap\nrefuse-chap\nrefuse-mschap\nrequire-mschap-v2\n"
	        "nopcomp\ndefault-mru\n";
	text += count_line("mtu", "pppoeserver_mtu");
	text += count_line("mru", "pppoeserver_mru");
	text += "default-asyncmap\nnoipdefault\ndefaultroute\nnetmask 255.255.255.255\n";
	text += vx_snprintf("ip-up-script %s\nip-down-script %s\n", ip_up_path, ip_down_path);
	text += "lcp-echo-adaptive\n";
	text += count_line("lcp-echo-interval", "pppoeserver_lcpechoint");
	text += count_line("lcp-echo-failure", "pppoeserver_lcpechofail");
	text += "lcp-echo-adaptive\n";
	text += count_line("idle", "pppoeserver_idle");
	text += nvram_match("pppoeserver_interface", "br0") ? "proxyarp\nktune\n" : "noktune\n";
	std::string wins = nvram_safe_get("wan_wins");
	if (wins != "0.0.0.0" && !wins.empty()) {
		if (valid_ipv4(wins))
			text += "ms-wins " + wins + "\n";
		else
			refused("wan_wins", "a WINS server address");
	}
	for (const auto &server : get_dns_list(DNS_IPV4)) text += "ms-dns " + server + "\n";
	if (radius())
		text += vx_snprintf("login\nplugin radius.so\nplugin radattr.so\n"
		                    "radius-config-file %s\n",
		                    radiusclient_path);
	else
		text += vx_snprintf("chap-secrets %s\n", secrets_path);
	return text;
}

std::string pppoeserver_chap_secrets()
{
	std::string text;
	for (const auto &entry : words(nvram_safe_get("pppoeserver_chaps"))) {
		auto fields = entry_fields(entry);
		if (fields.size() < 4 || fields[3] != "on") continue;
		auto user = ppp_quoted(fields[0]), password = ppp_quoted(fields[1]);
		const std::string &address = fields[2];
		bool any = address == "0.0.0.0";
		if (!user || !password || (!any && !valid_ipv4(address))) {
			refused("pppoeserver_chaps", "a PPPoE user (a line break or no address)");
			continue;
		}
		text += *user + " * " + *password + " " + (any ? "*" : address) + "\n";
	}
	return text;
}

// ---- RADIUS ----------------------------------------------------------------------------------

// A RADIUS server's address or host name, or nullopt (logged).
static std::optional<std::string> radius_host(const char *key)
{
	std::string value = nvram_safe_get(key);
	if (valid_ipv4(value) || valid_hostname(value)) return value;
	refused(key, "a RADIUS server address");
	return std::nullopt;
}

// A RADIUS server "address:port", or nullopt (logged).
static std::optional<std::string> radius_server(const char *address_key_name, const char *port_key)
{
	auto address = radius_host(address_key_name);
	auto port = parse_port(nvram_safe_get(port_key));
	if (!port) refused(port_key, "a RADIUS server port");
	if (!address || !port) return std::nullopt;
	return *address + ":" + std::to_string(*port);
}

static bool radius_backup()
{
	std::string backup = nvram_safe_get("pppoeserver_authserverip_backup");
	return !backup.empty() && backup != "0.0.0.0";
}

std::string pppoeserver_radiusclient()
{
	std::string text =
	    "auth_order\tradius\nlogin_tries\t4\nlogin_timeout\t60\nnologin\t/etc/nologin\n"
	    "issue\t/etc/issue\nservers\t/tmp/pppoeserver/radius/servers\n"
	    "dictionary\t/etc/dictionary\nlogin_radius\t/usr/local/sbin/login.radius\n"
	    "seqfile\t/var/run/radius.seq\nmapfile\t/etc/port-id-map\ndefault_realm\n"
	    "radius_timeout\t10\nradius_retries\t3\nlogin_local\t/bin/login\n";
	for (const auto &[kind, port, backup_port] :
	     {std::tuple{"authserver", "pppoeserver_authserverport",
	                 "pppoeserver_authserverport_backup"},
	      std::tuple{"acctserver", "pppoeserver_acctserverport",
	                 "pppoeserver_acctserverport_backup"}}) {
		auto main = radius_server("pppoeserver_authserverip", port);
		if (!main) continue;
		std::string line = std::string(kind) + " " + *main;
		if (radius_backup())
			if (auto backup =
			        radius_server("pppoeserver_authserverip_backup", backup_port))
				line += ", " + *backup;
		text += line + "\n";
	}
	return text;
}

// "address key\n": the shared key is one word (a blank would end it in the file).
static std::string server_line(const char *address_key_name, const char *secret_key,
                               const char *separator)
{
	auto address = radius_host(address_key_name);
	std::string secret = nvram_safe_get(secret_key);
	if (!single_word(secret)) {
		refused(secret_key, "a RADIUS shared key (one word)");
		return "";
	}
	return address ? *address + separator + secret + "\n" : "";
}

std::string pppoeserver_radius_servers()
{
	std::string text = server_line("pppoeserver_authserverip", "pppoeserver_sharedkey", " ");
	if (radius_backup())
		text += server_line("pppoeserver_authserverip_backup",
		                    "pppoeserver_sharedkey_backup", " ");
	return text;
}

// ---- the session scripts ---------------------------------------------------------------------

// The rate limits a RADIUS server gave the session (the upstream limit polices the session's
// ingress, the downstream one shapes its root queue), or at its end their removal.
static std::string radius_queues(bool up)
{
	if (!up) return "tc qdisc del root dev \"$1\"\ntc qdisc del dev \"$1\" ingress\n";
	return "IN=$(awk 'tolower($1) == \"rp-upstream-speed-limit\" { print $2; exit }' "
	       "\"/var/run/radattr.$1\" 2>/dev/null)\n"
	       "OUT=$(awk 'tolower($1) == \"rp-downstream-speed-limit\" { print $2; exit }' "
	       "\"/var/run/radattr.$1\" 2>/dev/null)\n"
	       "case $IN in '' | *[!0-9]*) IN=0 ;; esac\n"
	       "case $OUT in '' | *[!0-9]*) OUT=0 ;; esac\n"
	       "if [ \"$IN\" -gt 0 ]; then\n"
	       "\ttc qdisc del dev \"$1\" ingress\n"
	       "\ttc qdisc add dev \"$1\" handle ffff: ingress\n"
	       "\ttc filter add dev \"$1\" parent ffff: protocol ip prio 50 u32 match ip src "
	       "0.0.0.0/0 police rate \"$IN\"kbit burst \"$IN\"kbit drop flowid :1\n"
	       "fi\n"
	       "if [ \"$OUT\" -gt 0 ]; then\n"
	       "\ttc qdisc del root dev \"$1\"\n"
	       "\ttc qdisc add dev \"$1\" root tbf rate \"$OUT\"kbit latency 50ms burst "
	       "\"$OUT\"kbit\n"
	       "fi\n";
}

// The session's time and bytes, added to the peer's totals by its routine: the scripts do no
// arithmetic, so nothing stops them before they remove the session's rules.
static std::string add_session(const char *routine)
{
	return vx_snprintf("%s \"$PEERNAME\" \"${CONNECT_TIME:-0}\" \"${BYTES_SENT:-0}\" "
	                   "\"${BYTES_RCVD:-0}\"\n",
	                   routine);
}

static const char forward_add[] = "iptables -I FORWARD -i \"$1\" -j ACCEPT\n"
                                  "iptables -I FORWARD -o \"$1\" -j ACCEPT\n";
static const char forward_delete[] = "iptables -D FORWARD -i \"$1\" -j ACCEPT\n"
                                     "iptables -D FORWARD -o \"$1\" -j ACCEPT\n";

std::string pppoeserver_ip_up()
{
	std::string text = "#!/bin/sh\n";
	if (nvram_match("filter", "on")) text += "iptables -I INPUT -i \"$1\" -j ACCEPT\n";
	if (ppp_wan()) text += forward_add;
	text += "addpppoeconnected \"$PPPD_PID\" \"$1\" \"$5\" \"$PEERNAME\"\n";
	if (radius()) text += radius_queues(true);
	return text;
}

std::string pppoeserver_ip_down()
{
	std::string text = "#!/bin/sh\ndelpppoeconnected \"$PPPD_PID\" \"$PEERNAME\"\n";
	text += add_session("addpppoetime");
	if (ppp_wan()) text += forward_delete;
	if (nvram_match("filter", "on")) text += "iptables -D INPUT -i \"$1\" -j ACCEPT\n";
	if (radius()) text += radius_queues(false);
	return text;
}

// ---- the flash copies ------------------------------------------------------------------------

// Persistent storage for the peer records: USB storage mounted as /jffs, or the flash file
// system mounted there.
static bool persistent_storage()
{
	return (nvram_matchi("usb_enable", 1) && nvram_matchi("usb_storage", 1) &&
	        nvram_matchi("usb_automnt", 1) && nvram_match("usb_mntpoint", "jffs")) ||
	       jffs_mounted();
}

// The flash copy of a peer record file: restored through the records' writer (a missing copy
// leaves the records as they are), saved as a file of ours (never through a link).
static void restore_peer_records(const char *flash_copy, const char *records)
{
	auto saved = read_file(flash_copy);
	if (saved) change_records(records, [&saved](const std::string &) { return *saved; });
}

static void save_peer_records(const char *records, const char *flash_copy)
{
	auto text = read_file(records);
	if (text) write_file(flash_copy, *text, 0600);
}

// The server's directory on flash, /jffs/etc/<name> (/jffs/etc itself only with persistent
// storage: it holds other services' files, so one already there is left as it is).
static void flash_dir(const char *dir)
{
	if (persistent_storage()) mkdir("/jffs/etc", 0700);
	struct stat st;
	if (stat("/jffs/etc", &st) == 0 && S_ISDIR(st.st_mode)) make_private_dir(dir, 0700);
}

// ---- start and stop --------------------------------------------------------------------------

// The accept rules for the sessions' interfaces, when no PPP WAN has them already. Rules are
// changed under the firewall lock, which the firewall's own start already holds.
static void session_forwarding(bool add, bool locked)
{
	if (ppp_wan()) return;
	if (!locked) lock_firewall();
	// Deleted first, so that a second start does not add them twice.
	for (const char *direction : {"-i", "-o"}) {
		eval_quiet("iptables", "-D", "FORWARD", direction, "ppp+", "-j", "ACCEPT");
		if (add) eval_va("iptables", "-I", "FORWARD", direction, "ppp+", "-j", "ACCEPT");
	}
	if (!locked) unlock_firewall();
}

// The address the sessions' far ends see: the LAN's on br0, else the interface's own.
static std::optional<std::string> local_address(const std::string &ifname)
{
	if (ifname == "br0") return get_lan_ipaddr();
	return address_key((ifname + "_ipaddr").c_str(), "the PPPoE server's local address");
}

static bool write_files()
{
	if (make_private_dir(server_dir, 0700) < 0) return false;
	bool ok = write_file(options_path, pppoeserver_options(), 0600) == 0;
	if (radius()) {
		ok = ok && make_private_dir(radius_dir, 0700) == 0 &&
		     write_file(radiusclient_path, pppoeserver_radiusclient(), 0600) == 0 &&
		     write_file(servers_path, pppoeserver_radius_servers(), 0600) == 0;
	} else {
		ok = ok && write_file(secrets_path, pppoeserver_chap_secrets(), 0600) == 0;
	}
	return ok && write_file(ip_up_path, pppoeserver_ip_up(), 0700) == 0 &&
	       write_file(ip_down_path, pppoeserver_ip_down(), 0700) == 0;
}

static void start_server(bool locked)
{
	if (!nvram_matchi("pppoeserver_enabled", 1)) return;
	std::string ifname = nvram_safe_get("pppoeserver_interface");
	if (!valid_ifname(ifname)) {
		refused("pppoeserver_interface", "the PPPoE server's interface");
		return;
	}
	if (!write_files()) {
		vx_loginfo("pppoe-server", "its files cannot be written: not started");
		return;
	}
	flash_dir(pppoe_flash_dir);
	restore_peer_records(pppoe_flash_peers, pppoe_peers);
	session_forwarding(true, locked);
	start_pppmodules();

	std::vector<std::string> argv = {"pppoe-server"};
	auto option = [&argv](const char *flag, const std::string &value) {
		argv.push_back(flag);
		argv.push_back(value);
	};
	// The router's server has kernel-mode sessions (-k); a build without them is asked.
	auto lacks = pppoe_server_lacks({"-k", "-O"});
	auto knows = [&lacks](const char *flag) {
		if (std::find(lacks.begin(), lacks.end(), flag) == lacks.end()) return true;
		vx_loginfo("pppoe-server", "the installed server has no %s: left out", flag);
		return false;
	};
	if (knows("-k")) argv.push_back("-k");
	option("-I", ifname);
	if (auto local = local_address(ifname)) option("-L", *local);
	argv.push_back("-i");
	const struct {
		const char *flag, *key;
	} counts[] = {{"-x", "pppoeserver_sessionlimit"}, {"-N", "pppoeserver_clcount"}};
	for (const auto &c : counts)
		if (auto value = count_key(c.key, "a PPPoE server limit (a number)"))
			option(c.flag, *value);
	if (auto pool = address_key("pppoeserver_pool", "the PPPoE server's address pool"))
		option("-R", *pool);
	option("-X", "/var/run/pppoeserver.pid");
	if (knows("-O")) option("-O", options_path);
	_log_evalpid(argv, nullptr, 0, nullptr);
}

static void stop_server(bool locked)
{
	if (!stop_process("pppoe-server", "daemon")) return;
	for (const char *path : {"/tmp/pppoe_connected", radiusclient_path, servers_path,
	                         ip_up_path, ip_down_path, options_path})
		unlink(path);
	if (persistent_storage()) {
		flash_dir(pppoe_flash_dir);
		save_peer_records(pppoe_peers, pppoe_flash_peers);
	}
	session_forwarding(false, locked);
}

void start_pppoeserver() { start_server(false); }
void stop_pppoeserver() { stop_server(false); }
void start_pppoeserver_locked() { start_server(true); }
void stop_pppoeserver_locked() { stop_server(true); }

// ---- the PPTP server -------------------------------------------------------------------------

static const char pptpd_dir[] = "/tmp/pptpd";
static const char pptpd_options_path[] = "/tmp/pptpd/options.pptpd";
static const char pptpd_conf_path[] = "/tmp/pptpd/pptpd.conf";
static const char pptpd_secrets_path[] = "/tmp/pptpd/chap-secrets";
static const char pptpd_radius_dir[] = "/tmp/pptpd/radius";
static const char pptpd_radiusclient_path[] = "/tmp/pptpd/radius/radiusclient.conf";
static const char pptpd_servers_path[] = "/tmp/pptpd/radius/servers";
static const char pptpd_ip_up_path[] = "/tmp/pptpd/ip-up";
static const char pptpd_ip_down_path[] = "/tmp/pptpd/ip-down";
static const char pptp_flash_dir[] = "/jffs/etc/pptpd";
static const char pptp_flash_peers[] = "/jffs/etc/pptpd/pptp_peer.db";
static const char pptp_peers[] = "/tmp/pptp_peer.db";

static bool pptpd_radius() { return nvram_matchi("pptpd_radius", 1); }

// "<option> <address>\n" for a key that holds an address; nothing when it is empty.
static std::string address_line(const char *option, const char *key)
{
	if (nvram_safe_get(key).empty()) return "";
	auto value = address_key(key, "a PPP server option (an address)");
	return value ? vx_snprintf("%s %s\n", option, value->c_str()) : "";
}

// The owner's script run at the end of each session's scripts: shell lines by design.
static std::string ipdown_script()
{
	std::string script = nvram_safe_get("pptpd_ipdown_script");
	return script.empty() ? "" : script + "\n";
}

std::string pptpd_options()
{
	std::string text;
	if (pptpd_radius())
		text += vx_snprintf("plugin radius.so\nplugin radattr.so\nradius-config-file %s\n",
		                    pptpd_radiusclient_path);
	text += "lock\nname *\nnobsdcomp\nnodeflate\nauth\nrefuse-pap\nrefuse-eap\nrefuse-chap\n"
	        "refuse-mschap\nrequire-mschap-v2\n";
	text += nvram_matchi("pptpd_forcemppe", 1) ? "mppe required,stateless,no40,no56\n"
	                                           : "mppe stateless\n";
	// No "debug": it would log every session's MS-CHAPv2 exchange.
	text += vx_snprintf("mppc\nlogfd 2\nms-ignore-domain\nchap-secrets %s\nip-up-script %s\n"
	                    "ip-down-script %s\nproxyarp\nipcp-accept-local\nipcp-accept-remote\n"
	                    "lcp-echo-failure 15\nlcp-echo-interval 4\nlcp-echo-adaptive\n",
	                    pptpd_secrets_path, pptpd_ip_up_path, pptpd_ip_down_path);
	text += count_line("mtu", "pptpd_mtu");
	text += count_line("mru", "pptpd_mru");
	if (!nvram_match("wan_wins", "0.0.0.0")) text += address_line("ms-wins", "wan_wins");
	text += address_line("ms-wins", "pptpd_wins1");
	text += address_line("ms-wins", "pptpd_wins2");
	if (nvram_matchi("dnsmasq_enable", 1))
		text += "ms-dns " + get_lan_ipaddr() + "\n";
	else
		for (const auto &server : get_dns_list(DNS_IPV4)) text += "ms-dns " + server + "\n";
	text += address_line("ms-dns", "pptpd_dns1");
	text += address_line("ms-dns", "pptpd_dns2");
	if (nvram_matchi("ipv6_enable", 1)) text += "+ipv6\n";
	return text;
}

std::string pptpd_conf()
{
	std::string text;
	if (nvram_matchi("pptpd_bcrelay", 1)) {
		std::string lan = nvram_safe_get("lan_ifname");
		if (valid_ifname(lan))
			text += "bcrelay " + lan + "\n";
		else
			refused("lan_ifname", "the PPTP broadcast relay's interface");
	}
	text += count_line("connections", "pptpd_conn");
	// Address lists ("192.168.0.2-20,192.168.0.30"): one word each.
	for (const auto &[option, key] :
	     {std::pair{"localip", "pptpd_lip"}, std::pair{"remoteip", "pptpd_rip"}}) {
		std::string value = nvram_safe_get(key);
		if (single_word(value))
			text += vx_snprintf("%s %s\n", option, value.c_str());
		else
			refused(key, "a PPTP server address list (one word)");
	}
	return text;
}

static bool pptpd_radius_set()
{
	return pptpd_radius() && nvram_exists("pptpd_radserver") && nvram_exists("pptpd_radpass");
}

// A RADIUS port of the PPTP server: the number, or the service name "radius" when unset.
static std::optional<std::string> pptpd_port(const char *key, const char *unset)
{
	std::string value = nvram_safe_get(key);
	if (value.empty() && unset) return unset;
	if (auto port = parse_port(value)) return std::to_string(*port);
	refused(key, "a RADIUS server port");
	return std::nullopt;
}

std::string pptpd_radiusclient()
{
	std::string text = "auth_order radius\nlogin_tries 4\nlogin_timeout 60\nradius_timeout 10\n"
	                   "nologin /etc/nologin\nservers /tmp/pptpd/radius/servers\n"
	                   "dictionary /etc/dictionary\nseqfile /var/run/radius.seq\n"
	                   "mapfile /etc/port-id-map\nradius_retries 3\n";
	auto server = radius_host("pptpd_radserver");
	if (!server) return text;
	if (auto port = pptpd_port("pptpd_radport", "radius"))
		text += vx_snprintf("authserver %s:%s\n", server->c_str(), port->c_str());
	if (nvram_exists("pptpd_acctport"))
		if (auto port = pptpd_port("pptpd_acctport", nullptr))
			text += vx_snprintf("acctserver %s:%s\n", server->c_str(), port->c_str());
	return text;
}

std::string pptpd_radius_servers() { return server_line("pptpd_radserver", "pptpd_radpass", "\t"); }

// The wake-on-LAN rule of a session: UDP from port 9 of the client goes to the LAN broadcast.
static std::string wake_on_lan(const char *action)
{
	std::string broadcast = get_broadcast(get_lan_ipaddr().c_str(), get_lan_netmask().c_str());
	if (broadcast.empty()) return "";
	return vx_snprintf(
	    "iptables -t nat %s PREROUTING -i \"$1\" -p udp -m udp --sport 9 -j DNAT "
	    "--to-destination %s\n",
	    action, broadcast.c_str());
}

std::string pptpd_ip_up()
{
	std::string text = "#!/bin/sh\nstartservice set_routes -f\n"
	                   "addpptpconnected \"$PPPD_PID\" \"$1\" \"${5:--}\" \"${6:--}\" "
	                   "\"$PEERNAME\"\n"
	                   "iptables -I INPUT -i \"$1\" -j ACCEPT\n"
	                   "iptables -I FORWARD -i \"$1\" -j ACCEPT\n";
	text += wake_on_lan("-I");
	text += ipdown_script();
	if (pptpd_radius()) text += radius_queues(true);
	return text;
}

std::string pptpd_ip_down()
{
	std::string text = "#!/bin/sh\ndelpptpconnected \"$PPPD_PID\"\n";
	text += add_session("addpptptime");
	text += "iptables -D INPUT -i \"$1\" -j ACCEPT\niptables -D FORWARD -i \"$1\" -j ACCEPT\n";
	text += wake_on_lan("-D");
	text += ipdown_script();
	if (pptpd_radius()) text += radius_queues(false);
	return text;
}

static bool write_pptpd_files()
{
	if (make_private_dir(pptpd_dir, 0700) < 0) return false;
	bool ok = write_file(pptpd_options_path, pptpd_options(), 0600) == 0;
	if (pptpd_radius_set())
		ok = ok && make_private_dir(pptpd_radius_dir, 0700) == 0 &&
		     write_file(pptpd_radiusclient_path, pptpd_radiusclient(), 0600) == 0 &&
		     write_file(pptpd_servers_path, pptpd_radius_servers(), 0600) == 0;
	std::string secrets = nvram_safe_get("pptpd_auth");
	if (!secrets.empty()) secrets += "\n";
	return ok && write_file(pptpd_conf_path, pptpd_conf(), 0600) == 0 &&
	       write_file(pptpd_ip_up_path, pptpd_ip_up(), 0700) == 0 &&
	       write_file(pptpd_ip_down_path, pptpd_ip_down(), 0700) == 0 &&
	       write_file(pptpd_secrets_path, secrets, 0600) == 0;
}

void start_pptpd()
{
	if (nvram_matchi("pptpd_enable", 0)) return;
	stop_pptpd();
	insmod("gre pptp");
	flash_dir(pptp_flash_dir);
	if (persistent_storage()) restore_peer_records(pptp_flash_peers, pptp_peers);
	if (!write_pptpd_files()) {
		vx_loginfo("pptpd", "its files cannot be written: not started");
		return;
	}
	start_pppmodules();
	// By its path: the name pptpd is also this program's own routine.
	log_eval_va(PPTPD_PATH, "-c", pptpd_conf_path, "-o", pptpd_options_path);
}

void stop_pptpd()
{
	stop_process("pptpd", "pptp server");
	stop_process("bcrelay", "pptp broadcast relay");
	unlink("/tmp/pptp_connected");
	if (persistent_storage()) {
		flash_dir(pptp_flash_dir);
		save_peer_records(pptp_peers, pptp_flash_peers);
	}
	vx_loginfo("pptpd", "daemon successfully stopped");
}

int pptpd_main(int argc, char **argv)
{
	const char *word = argc > 1 ? argv[1] : "";
	if (strstr(word, "start")) {
		start_pptpd();
		return 0;
	}
	if (strstr(word, "stop")) {
		stop_pptpd();
		return 0;
	}
	fprintf(stderr, "usage: poptop [start|stop|restart]\n");
	return 22;
}

// ---- the relay -------------------------------------------------------------------------------

void start_pppoerelay()
{
	stop_pppoerelay();
	if (!nvram_matchi("pppoerelay_enable", 1)) return;
	std::string wan = getSTA();
	if (wan.empty()) wan = nvram_safe_get("wan_ifname");
	if (!valid_ifname(wan)) {
		refused("wan_ifname", "the PPPoE relay's WAN side");
		return;
	}
	log_eval_va("pppoe-relay", "-S", wan, "-C", "br0");
}
