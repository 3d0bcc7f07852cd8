// The OpenVPN server: its key files, per-client directory and scripts, configuration, the
// user-name and password check, the event scripts' firewall additions, and its start and stop
// under the process name "openvpnserver" (the client's daemon is "openvpn").
#include "core/core.h"
#include "firewall/firewall.h"
#include "lan/lan.h"
#include "platform/addresses.h"
#include "platform/board.h"
#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "services/openvpn.h"
#include "services/services.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Builds an OpenVPN server out of the store's openvpn_* settings and keeps the firewall in step
// with it. The start writes keys, hooks, configuration and event scripts under one directory and
// launches the daemon last, because the configuration refers to those files by path. When the
// tunnel comes up or goes down, the daemon calls back, and both directions build their firewall
// rows with the same function, so that a removal spells a rule as its insertion did. The stop ends
// the daemon first and then deletes what the start wrote. Nothing is held in memory between these
// calls: the store, the files and the daemon's environment carry the state.
static const char server_dir[] = "/tmp/openvpn";
static const char server_fw[] = "/tmp/openvpnsrv_fw.sh";
// One "user password" line per account. The check script has this path written into its own text,
// so a change here must be made there too.
static const char auth_file[] = "/tmp/openvpn/openvpn-auth";
static const char auth_script[] = "/tmp/openvpn/quickAuth.sh";

static bool server_tap() { return nvram_match("openvpn_tuntap", "tap"); }

// Asked both when the configuration names the check script and when the start writes it, so the
// two cannot disagree. A user count of 0 turns the check off even when it is enabled.
static bool user_password_check()
{
	return nvram_matchi("openvpn_enuserpass", 1) && !nvram_matchi("openvpn_userpassnum", 0);
}

// An IPv6 network "address/length".
static bool ipv6_network(std::string_view text)
{
	// The length is required: "fd00::/64" passes, while "fd00::" has no slash and "fd00::/129" is
	// out of range.
	size_t slash = text.find('/');
	return slash != std::string_view::npos && valid_ipv6(text.substr(0, slash)) &&
	       parse_int(text.substr(slash + 1), 0, 128);
}

// An empty result means the tunnel carries no IPv6, and the callers test for that before they
// write a server line, a pushed gateway or an ip6tables row.
static std::string server_v6net()
{
	std::string net = nvram_safe_get("openvpn_v6netmask");
	// Tested before the format, so that a malformed network left in the store is not logged while
	// IPv6 is switched off.
	if (net.empty() || !nvram_matchi("ipv6_enable", 1)) return "";
	if (ipv6_network(net)) return net;
	refused("openvpn_v6netmask", "the VPN's IPv6 network");
	return "";
}

// The values of keys that must all be addresses (netmasks where asked), joined by blanks;
// "" when one is not.
static std::string addresses(std::initializer_list<std::pair<const char *, bool>> keys)
{
	std::string line;
	for (const auto &[key, mask] : keys) {
		std::string value = nvram_safe_get(key);
		if (!(mask ? valid_netmask(value) : valid_ipv4(value))) {
			refused(key, "the VPN's addresses");
			return "";
		}
		add(line, {(line.empty() ? "" : " "), value});
	}
	return line;
}

// The device names are fixed, tun2 for a routed tunnel and tap2 for a bridged one. The stop
// deletes ebtables rules by the name tap2, so the two places must change together.
static std::string tunnel_lines()
{
	if (nvram_match("openvpn_tuntap", "tun")) {
		std::string s;
		std::string net = addresses({{"openvpn_net", false}, {"openvpn_tunmask", true}});
		// A refused network or mask drops the "server" line while the device line is still
		// written.
		if (!net.empty()) add(s, {"server ", net, "\n"});
		s += "dev tun2\n";
		if (std::string v6 = server_v6net(); !v6.empty())
			add(s, {"server-ipv6 ", v6, "\n"});
		return s;
	}
	// Without the DHCP proxy the server hands out addresses itself, so it needs gateway, mask,
	// first and last address in exactly this order. If one of the four is refused, the bridge is
	// still set up, but with "nogw" and no pool.
	if (server_tap() && nvram_matchi("openvpn_proxy", 0)) {
		std::string pool = addresses({{"openvpn_gateway", false},
		                              {"openvpn_mask", true},
		                              {"openvpn_startip", false},
		                              {"openvpn_endip", false}});
		return (pool.empty() ? "server-bridge nogw" : "server-bridge " + pool) +
		       "\ndev tap2\n";
	}
	// A bare "server-bridge" leaves the clients' addresses to the DHCP server on the LAN and lets
	// the gateway be pushed to them; "nogw" in the last case holds the gateway back.
	if (server_tap() && nvram_matchi("openvpn_proxy", 1) &&
	    nvram_matchi("openvpn_redirgate", 1))
		return "server-bridge\ndev tap2\n";
	return "server-bridge nogw\ndev tap2\n";
}

// The key material and the owner's own lines are written in either case; everything between them
// depends on openvpn_switch. With the switch off, the owner's text has to supply the port, the
// device and the rest.
std::string openvpn_server_config(const std::string &ccd)
{
	const std::string dir = server_dir;
	std::string c;
	// Pairs with the "dh none" line further down: openvpn_dh_btn 0 refers to the file and 1 writes
	// "none", so the two do not appear together.
	std::string dh = !nvram_empty("openvpn_dh") && nvram_matchi("openvpn_dh_btn", 0)
	                     ? "dh " + dir + "/dh.pem\n"
	                     : "";
	// One source of keys is chosen: the static key in mode 2, else the PKCS #12 bundle, else
	// separate files. A mode whose store value is empty falls through to the next, and the static
	// key goes without a dh line.
	if (nvram_matchi("openvpn_tls_btn", 2) && !nvram_empty("openvpn_static")) {
		add(c, {"secret ", dir, "/static.key\n"});
	} else if (nvram_matchi("openvpn_pkcs", 1) && !nvram_empty("openvpn_pkcs12")) {
		add(c, {dh, "pkcs12 ", dir, "/cert.p12\n"});
	} else {
		c += dh;
		// These file names must match the ones the start passes to vpn_key_files. An empty key
		// gets no line because its file is removed there, and the daemon would fail on a missing
		// file.
		for (const auto &[key, line] : {std::pair{"openvpn_ca", "ca /tmp/openvpn/ca.crt\n"},
		                                {"openvpn_crt", "cert /tmp/openvpn/cert.pem\n"},
		                                {"openvpn_key", "key /tmp/openvpn/key.pem\n"}})
			if (!nvram_empty(key)) c += line;
	}
	if (nvram_matchi("openvpn_switch", 1)) {
		std::string proto = vpn_word("openvpn_proto");
		// An unset or refused protocol becomes udp here, before the datagram test below uses it to
		// pick the transport options.
		if (proto.empty()) proto = "udp";
		// A bad port is logged and replaced by 1194 rather than ending the start.
		auto port = parse_port(nvram_safe_get("openvpn_port"));
		if (!port) refused("openvpn_port", "the VPN server's port");
		c += vx_snprintf(
		    "keepalive 10 120\nverb 3\nmute 3\nsyslog\nwritepid "
		    "/var/run/openvpnd.pid\nmanagement 127.0.0.1 14\nmanagement-log-cache "
		    "100\ntopology subnet\nscript-security 2\nport %d\nproto %s\n",
		    port.value_or(1194), proto.c_str());
		// Kept in a variable because the value "none" also suppresses the tls-server line below.
		std::string auth = vpn_word("openvpn_auth");
		if (!auth.empty()) add(c, {"auth ", auth, "\n"});
		if (std::string v = vpn_word("openvpn_cipher"); !v.empty())
			add(c, {"cipher ", v, "\n"});
		if (std::string dc = vpn_data_ciphers("openvpn"); !dc.empty())
			add(c, {"data-ciphers ", dc, "\n"});
		add(c, {"client-connect ", dir, "/clcon.sh\nclient-disconnect ", dir,
		        "/cldiscon.sh\nclient-config-dir ", ccd, "\n"});
		c += vpn_scramble("openvpn");
		c += vpn_compression("openvpn_lzo");
		if (auth != "none") c += "tls-server\n";
		if (nvram_matchi("openvpn_dupcn", 1)) c += "duplicate-cn\n";
		// The pool file remembers addresses by common name, so it is written when names are unique
		// and the server itself hands out the addresses.
		if (nvram_matchi("openvpn_dupcn", 0) && nvram_matchi("openvpn_proxy", 0))
			add(c, {"ifconfig-pool-persist ", dir, "/ip-pool 86400\n"});
		if (nvram_matchi("openvpn_cl2cl", 1)) c += "client-to-client\n";
		// Mode 1 sends the clients' whole traffic through the tunnel, mode 2 below just the LAN's
		// network. The ipv6 flag needs an IPv6 network on the tunnel, or the clients' IPv6 traffic
		// would be led into a tunnel that has none.
		if (nvram_matchi("openvpn_redirgate", 1))
			c += !server_v6net().empty() ? "push \"redirect-gateway ipv6 def1\"\n"
			                             : "push \"redirect-gateway def1\"\n";
		if (nvram_matchi("openvpn_redirgate", 2)) {
			// The LAN's network from its address and mask: any prefix length, not only
			// /24.
			std::string ip = get_lan_ipaddr(), mask = get_lan_netmask();
			add(c, {"push \"route ", network_address(ip.c_str(), mask.c_str()), " ",
			        mask, " vpn_gateway\"\n"});
		}
		if (!nvram_match("openvpn_tlscip", "0") && !nvram_empty("openvpn_tlscip"))
			if (std::string v = vpn_word("openvpn_tlscip"); !v.empty())
				add(c, {"tls-cipher ", v, "\n"});
		bool datagram = vpn_datagram(proto);
		c += datagram ? "fast-io\n" : "tcp-nodelay\n";
		if (auto mtu = parse_int(nvram_safe_get("openvpn_mtu"), 1, 65535))
			c += vx_snprintf("tun-mtu %lld\n", *mtu);
		// OpenVPN accepts "fragment" on UDP alone, so over TCP a valid size such as 1300 is passed
		// over and "mtu-disc yes" is written instead. mssfix follows the fragment size and
		// therefore sits inside this branch.
		auto fragment = parse_int(nvram_safe_get("openvpn_fragment"), 1, 65535);
		if (fragment && datagram) {
			c += vx_snprintf("fragment %lld\n", *fragment);
			if (nvram_matchi("openvpn_mssfix", 1)) c += "mssfix\n";
		} else {
			c += "mtu-disc yes\n";
		}
		c += tunnel_lines();
		// One key file serves three directives, and the mode says which. The 0 after tls-auth is
		// the key direction, so the clients must use 1. In other modes no line refers to the file.
		if (!nvram_empty("openvpn_tlsauth")) {
			int mode = nvram_geti("openvpn_tls_btn");
			if (mode == 1) add(c, {"tls-crypt ", dir, "/ta.key\n"});
			if (mode == 4) add(c, {"tls-crypt-v2 ", dir, "/ta.key\n"});
			if (mode == 0) add(c, {"tls-auth ", dir, "/ta.key 0\n"});
		}
		if (nvram_matchi("openvpn_dh_btn", 1)) c += "dh none\necdh-curve secp384r1\n";
		add(c,
		    {"route-up ", dir, "/route-up.sh\nroute-pre-down ", dir, "/route-down.sh\n"});
		if (!nvram_empty("openvpn_crl")) add(c, {"crl-verify ", dir, "/ca.crl\n"});
		if (nvram_matchi("wshaper_enable", 1)) c += "passtos\n";
		// The daemon hands passwords to a script through the environment only at script-security
		// 3. This later line overrides the level 2 set above.
		if (user_password_check())
			add(c, {"script-security 3\nusername-as-common-name\nverify-client-cert "
			        "optional\n"
			        "auth-user-pass-verify ",
			        std::string(auth_script), " via-env\n"});
	}
	// Written unchecked and after the generated lines, so the owner's text can add to them.
	add(c, {nvram_safe_get("openvpn_config"), "\n"});
	return c;
}

// The check the daemon runs with the client's username and password in its environment: exact
// lines read with read -r, both values compared as quoted data, never expanded or matched.
static const char quick_auth[] =
    "#!/bin/sh\n"
    "[ -n \"$username\" ] && [ -n \"$password\" ] || exit 1\n"
    "while IFS= read -r line; do\n"
    "\t[ \"${line%% *}\" = \"$username\" ] || continue\n"
    "\tstored=\"${line#* }\"\n"
    "\t[ -n \"$stored\" ] && [ \"$stored\" = \"$password\" ] && exit 0\n"
    "\texit 1\n"
    "done </tmp/openvpn/openvpn-auth\n"
    "exit 1\n";

// Turns "name=password" entries into "name password" lines. The split is at the first "=", so
// "bob=a=b" becomes "bob a=b", and the check script splits again at the first blank into bob and
// "a=b".
static void write_user_passwords()
{
	std::string lines;
	int wanted = nvram_geti("openvpn_userpassnum");
	for (const std::string &entry : words(nvram_safe_get("openvpn_userpass"), " \n")) {
		// Entries are counted before they are checked, so a refused one uses up a place: with a
		// count of 2 and three entries, the third is not read even if the first was refused.
		if (wanted-- <= 0) break;
		size_t equals = entry.find('=');
		// Without an "=" the whole entry becomes the name and the password stays empty, which the
		// next test refuses.
		std::string user = entry.substr(0, equals);
		std::string password = equals == std::string::npos ? "" : entry.substr(equals + 1);
		if (user.empty() || password.empty() || !single_line(entry) ||
		    entry.find('\t') != std::string::npos) {
			refused("openvpn_userpass", "a VPN user");
			continue;
		}
		add(lines, {user, " ", password, "\n"});
	}
	if (write_file(auth_file, lines, 0600) != 0)
		vx_loginfo("openvpn", "ERROR: Could not open %s to store usernames and passwords",
		           auth_file);
	if (write_file(auth_script, quick_auth, 0700) != 0)
		vx_loginfo("openvpn",
		           "ERROR: Could not open username/password authentication script %s ",
		           auth_script);
}

// Returns the directory for the client-config-dir line and fills its DEFAULT file, which OpenVPN
// applies to clients that have no file of their own. Parents are made before children, since mkdir
// makes one level at a time, and its failure on an existing directory is ignored.
static std::string client_config_dir()
{
	if (jffs_mounted()) {
		// The owner's own files live there: made when missing, never moved aside.
		for (const char *dir : {"/jffs/etc", "/jffs/etc/openvpn", "/jffs/etc/openvpn/ccd"})
			mkdir(dir, 0700);
		// On flash an empty setting leaves an existing DEFAULT as it is, whereas the copy in /tmp
		// is rewritten at every start.
		if (!nvram_empty("openvpn_ccddef"))
			write_file("/jffs/etc/openvpn/ccd/DEFAULT",
			           nvram_safe_get("openvpn_ccddef"), 0700);
		return "/jffs/etc/openvpn/ccd";
	}
	write_file("/tmp/openvpn/ccd/DEFAULT", nvram_safe_get("openvpn_ccddef"), 0700);
	return "/tmp/openvpn/ccd";
}

// Directories come first, then keys, hooks, configuration, password check and event scripts, with
// the daemon last. If a directory, a hook, the configuration or the event scripts cannot be made,
// it returns without launching.
void start_openvpnserver()
{
	if (!nvram_matchi("openvpn_enable", 1)) return;
	vpn_modules(true);
	update_timezone();
	vx_loginfo("openvpn", "OpenVPN daemon (Server) starting/restarting...");
	if (make_private_dir(server_dir, 0700) != 0 ||
	    make_private_dir("/tmp/openvpn/ccd", 0700) != 0)
		return;
	vpn_key_files(server_dir, {{"openvpn_dh", "dh.pem"},
	                           {"openvpn_ca", "ca.crt"},
	                           {"openvpn_crt", "cert.pem"},
	                           {"openvpn_crl", "ca.crl"},
	                           {"openvpn_key", "key.pem"},
	                           {"openvpn_tlsauth", "ta.key"},
	                           {"openvpn_pkcs12", "cert.p12"},
	                           {"openvpn_static", "static.key"}});
	std::string ccd = client_config_dir();
	// disconnect is copied while connect holds just the interpreter line, so both scripts begin
	// alike before their own text is added.
	std::string connect = "#!/bin/sh\n", disconnect = connect;
	add(connect, {nvram_safe_get("openvpn_clcon"), "\n"});
	add(disconnect, {nvram_safe_get("openvpn_cldiscon"), "\n"});
	// The hooks are written even when the owner gave no text, because the configuration names them
	// and OpenVPN turns a client away when its connect script fails.
	if (write_file("/tmp/openvpn/clcon.sh", connect, 0700) != 0 ||
	    write_file("/tmp/openvpn/cldiscon.sh", disconnect, 0700) != 0 ||
	    write_file("/tmp/openvpn/openvpn.conf", openvpn_server_config(ccd), 0600) != 0)
		return;
	if (user_password_check()) write_user_passwords();
	if (write_event_scripts(server_dir, "server") != 0) return;
	// Running through this link gives the server a process name of its own, which is how the stop
	// finds it without touching the client's daemon.
	safe_symlink("/usr/sbin/openvpn", "/tmp/openvpnserver");
	start_openvpn_daemon("/tmp/openvpnserver", "openvpn");
}

// The cleanup depends on stop_process returning 1; on another result the files and rules stay as
// they are.
void stop_openvpnserver()
{
	if (stop_process("openvpnserver", "OpenVPN daemon (Server)") != 1) return;
	// Covers the DHCP rows of server_rules once more, in case the route-down event did not remove
	// them. Quiet, because they are usually gone already. An outgoing interface can be matched in
	// POSTROUTING and an incoming one in PREROUTING, hence the choice of option.
	for (const char *chain : {"POSTROUTING", "PREROUTING"})
		vpn_run({"ebtables", "-t", "nat", "-D", chain,
		         strcmp(chain, "POSTROUTING") == 0 ? "-o" : "-i", "tap2", "-p", "ipv4",
		         "--ip-proto", "udp", "--ip-sport", "67:68", "--ip-dport", "67:68", "-j",
		         "DROP"},
		        true);
	for (const char *name :
	     {"ccd/DEFAULT", "dh.pem", "ca.crt", "cert.pem", "ca.crl", "key.pem", "ta.key",
	      "cert.p12", "static.key", "openvpn.conf", "route-up.sh", "route-down.sh"})
		unlink((std::string(server_dir) + "/" + name).c_str());
	unlink(server_fw);
	unlink(auth_file);
	unlink(auth_script);
}

// The four wrappers split one server between two callers. Each reads openvpn_onwan when called, so
// a stop acts for the setting as it is then, not as it was at the start.
void start_openvpnserverwan()
{
	if (nvram_matchi("openvpn_onwan", 1)) start_openvpnserver();
}
void stop_openvpnserverwan()
{
	if (nvram_matchi("openvpn_onwan", 1)) stop_openvpnserver();
}
void start_openvpnserversys()
{
	if (nvram_matchi("openvpn_onwan", 0)) start_openvpnserver();
}
void stop_openvpnserversys()
{
	if (nvram_matchi("openvpn_onwan", 0)) stop_openvpnserver();
}

// ---- the event scripts ------------------------------------------------------------------------

// One row of the firewall additions: the rule (as iptables/ebtables arguments after the table
// and action) and where it goes.
struct server_rule {
	const char *program, *table, *chain;
	// Expanded by the shell on the way up and split at blanks on the way down, so no single
	// argument in it may contain a blank or a quote.
	std::string rest;
	// The masquerade rows are appended behind existing rules; the drops go to the head of the
	// chain, where they act before an earlier accept.
	bool append; // -A rather than -I
};

// Rows are built afresh from the store and the environment at each call. The up flag matters for
// the masquerade rows alone.
static std::vector<server_rule> server_rules(const std::string &dev, bool up)
{
	std::vector<server_rule> rules;
	bool tap = server_tap();
	if (nvram_matchi("openvpn_blockmulticast", 1) && tap)
		rules.push_back({"ebtables", "nat", "POSTROUTING",
		                 "-o " + dev + " --pkttype-type multicast -j DROP", false});
	// Keeps DHCP from crossing the bridge in either direction while the server hands out addresses
	// itself. The second letter tells the chains apart: R in PREROUTING gives "-i", O in
	// POSTROUTING gives "-o".
	if (nvram_matchi("openvpn_dhcpbl", 1) && tap && nvram_matchi("openvpn_proxy", 0))
		for (const char *chain : {"PREROUTING", "POSTROUTING"})
			rules.push_back({"ebtables", "nat", chain,
			                 std::string(chain[1] == 'R' ? "-i " : "-o ") + dev +
			                     " -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport "
			                     "67:68 -j DROP",
			                 false});
	// Matching NEW alone lets replies through to connections that were opened from this side.
	if (nvram_matchi("openvpn_fw", 1))
		for (const char *chain : {"INPUT", "FORWARD"})
			rules.push_back({"iptables", "filter", chain,
			                 "-i " + dev + " -m state --state NEW -j DROP", false});
	std::string local = vpn_env("ifconfig_local", valid_ipv4).value_or("");
	std::string netmask = vpn_env("ifconfig_netmask", valid_netmask).value_or("");
	// Drops packets for the tunnel's addresses that arrive on another interface. Without both
	// facts from the daemon the row is left out.
	if (nvram_match("openvpn_mit", "1") && !local.empty() && !netmask.empty())
		rules.push_back({"iptables", "raw", "PREROUTING",
		                 "! -i " + dev + " -d " + local + "/" + netmask + " -j DROP",
		                 false});
	std::string net = addresses({{"openvpn_net", false}, {"openvpn_tunmask", true}});
	std::string source =
	    net.empty() ? "" : net.substr(0, net.find(' ')) + "/" + net.substr(net.find(' ') + 1);
	std::string face = safe_get_wan_face();
	std::string v6 = server_v6net();
	// A bridged tunnel gets no masquerade rows when it comes up, but their removal is tried in
	// both modes, which also clears rows left from a time as tun.
	bool masquerade_rows = !up || !tap;
	if (masquerade_rows && nvram_matchi("openvpn_allowcnwan", 1) && !face.empty()) {
		if (!source.empty())
			rules.push_back({"iptables", "nat", "POSTROUTING",
			                 "-s " + source + " -o " + face + " -j MASQUERADE", true});
		if (!v6.empty())
			rules.push_back({"ip6tables", "nat", "POSTROUTING",
			                 "-s " + v6 + " -o " + face + " -j MASQUERADE", true});
	}
	// "br+" matches every interface whose name begins with br, so clients reach all bridges under
	// the router's address.
	if (masquerade_rows && nvram_matchi("openvpn_allowcnlan", 1)) {
		if (!source.empty())
			rules.push_back({"iptables", "nat", "POSTROUTING",
			                 "-o br+ -s " + source + " -j MASQUERADE", true});
		if (!v6.empty())
			rules.push_back({"ip6tables", "nat", "POSTROUTING",
			                 "-o br+ -s " + v6 + " -j MASQUERADE", true});
	}
	return rules;
}

void server_route_up()
{
	std::string dev = vpn_env("dev", valid_ifname).value_or("");
	if (dev.empty()) return;
	if (server_tap()) {
		// The bridge holds the IP address, so the tap device joins it with none of its own.
		br_add_interface("br0", dev.c_str());
		vpn_run({"ifconfig", dev, "0.0.0.0", "up"});
	}
	// The firewall restart and the pause come before the rows below are installed, so that the
	// rows are added after the restart.
	if (nvram_matchi("wshaper_enable", 1)) {
		start_set_routes();
		vpn_run({"service", "firewall", "restart"});
		sleep(5);
	}
	if (!server_tap()) {
		nvram_set("dnsmasq_addifvpn", dev);
		restart_dnsmasq();
	}
	std::string s = "#!/bin/sh\n";
	bool modules = false;
	for (const server_rule &r : server_rules(dev, true)) {
		// The modules are loaded once, ahead of the first ebtables row, and not at all when there
		// is none.
		if (strcmp(r.program, "ebtables") == 0 && !modules) {
			s += "insmod ebtables\ninsmod ebt_ip\ninsmod ebtable_filter\ninsmod "
			     "ebtable_nat\n"
			     "insmod ebt_pkttype\n";
			modules = true;
		}
		std::string program = vx_snprintf("%s -t %s ", r.program, r.table);
		std::string rule = vx_snprintf(" %s %s", r.chain, r.rest.c_str());
		// Deleting before adding makes the script repeatable: a second route-up without a
		// route-down between them still leaves one copy of a rule. The first deletion usually
		// finds nothing, so its output is discarded.
		add(s, {program, "-D", rule, " >/dev/null 2>&1\n"});
		add(s, {program, (r.append ? "-A" : "-I"), rule, "\n"});
	}
	if (write_file(server_fw, s, 0700) != 0) return;
	// Taken after the file is written, so the failed write above returns without holding the lock.
	lock_firewall();
	vpn_run({server_fw});
	unlock_firewall();
}

void server_route_down()
{
	std::string dev = vpn_env("dev", valid_ifname).value_or("");
	if (dev.empty()) return;
	// A row becomes an argument list without a shell, such as iptables -t filter -D INPUT -i tun2
	// and so on. Rows that were not installed fail quietly.
	for (const server_rule &r : server_rules(dev, false)) {
		std::vector<std::string> argv = {r.program, "-t", r.table, "-D", r.chain};
		for (const std::string &word : words(r.rest, " ")) argv.push_back(word);
		_evalpid_quiet(argv);
	}
	if (server_tap()) {
		br_del_interface("br0", dev.c_str());
		vpn_run({"ifconfig", dev, "down"}, true);
	} else {
		nvram_unset("dnsmasq_addifvpn");
		restart_dnsmasq();
	}
}
