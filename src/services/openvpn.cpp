// The OpenVPN client: its key files, configuration, event scripts, policy routing through
// table 10, the kill switch, the servers the VPN pushes, and the daemon's start and stop.
//
// The event scripts the daemon runs hand over to this program (openvpn_event): what the server
// pushes is read from the environment, checked as addresses and names, and only then reaches a
// command (as an argument vector) or a file. No word of the server's is seen by a shell, and
// the firewall script is written whole by the one file writer.
#include "services/openvpn.h"

#include "boot/boot.h"
#include "core/core.h"
#include "firewall/firewall.h"
#include "lan/lan.h"
#include "platform/addresses.h"
#include "platform/dns.h"
#include "platform/net.h"
#include "platform/rc.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "services/services.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

// ---- shared with the server -----------------------------------------------------------------

void add(std::string &text, std::initializer_list<std::string_view> parts)
{
	for (std::string_view part : parts) text.append(part);
}

// Each word stays one argument from here to the program, so spaces or shell characters in a value
// are never split or expanded. The status returned is that of the runner.
int vpn_run(std::initializer_list<std::string_view> args, bool quiet)
{
	std::vector<std::string> argv(args.begin(), args.end());
	return quiet ? _evalpid_quiet(argv) : _evalpid(argv, nullptr, 0, nullptr);
}

// A stored value that goes into a directive as a single word. Unset and refused both come back
// empty, so callers test for empty and leave the directive out. "AES-256-GCM" passes; a value with
// a space or tab, or one starting with a dash, is logged and dropped.
std::string vpn_word(const char *key)
{
	std::string value = nvram_safe_get(key);
	if (value.empty()) return "";
	if (!single_line(value) || value.find_first_of(" \t") != std::string::npos ||
	    value.front() == '-') {
		refused(key, "an OpenVPN option");
		return "";
	}
	return value;
}

// The looser form of vpn_word for values that may hold spaces, such as "compress lz4". A line
// break is still refused, because it would begin a second directive in the configuration.
std::string vpn_line(const char *key)
{
	std::string value = nvram_safe_get(key);
	if (single_line(value)) return value;
	refused(key, "an OpenVPN option");
	return "";
}

// Reads the keys prefix_dc1 to prefix_dc3 and joins the usable ones with colons. With dc1
// "AES-256-GCM", dc2 empty and dc3 "CHACHA20-POLY1305" the result is
// "AES-256-GCM:CHACHA20-POLY1305": a gap leaves no double colon.
std::string vpn_data_ciphers(const char *prefix)
{
	std::string list;
	for (const char *n : {"1", "2", "3"}) {
		std::string name = vpn_word((std::string(prefix) + "_dc" + n).c_str());
		if (name.empty()) continue;
		add(list, {(list.empty() ? "" : ":"), name});
	}
	return list;
}

// The result is a whole line with its newline, or nothing. The three "compress" forms are complete
// directives and pass as they are; any other single word is an argument of comp-lzo, so "adaptive"
// gives "comp-lzo adaptive". Other values with a space fit neither form and are refused.
std::string vpn_compression(const char *key)
{
	std::string lzo = vpn_line(key);
	if (lzo.empty() || lzo == "off") return "";
	if (one_of(lzo, {"compress lz4", "compress lz4-v2", "compress"})) return lzo + "\n";
	if (lzo.find(' ') != std::string::npos) {
		refused(key, "an OpenVPN option");
		return "";
	}
	return "comp-lzo " + lzo + "\n";
}

// Like vpn_compression, returns finished lines or nothing. disable-dco goes with scramble because
// it keeps the packets in the daemon instead of handing them to the kernel's data channel.
std::string vpn_scramble(const char *prefix)
{
	std::string mode = vpn_line((std::string(prefix) + "_scramble").c_str());
	// Unset is off: an empty mode would write a "scramble" line without its argument.
	if (mode.empty() || mode == "off") return "";
	std::string line = "disable-dco\nscramble " + mode;
	if (mode == "obfuscate" && std::string(prefix) == "openvpncl")
		add(line, {" ", vpn_word("openvpncl_scrmblpw")});
	return line + "\n";
}

bool vpn_datagram(const std::string &proto) { return one_of(proto, {"udp", "udp4", "udp6"}); }

// The load order differs by side: the server loads tun first and the client last, and the server
// moves ghash_generic from its place in the list to just after chacha20poly1305. The modprobe
// calls are quiet and their status is ignored, so a kernel without one of these modules doesn't
// stop the start.
void vpn_modules(bool server)
{
	if (server) insmod("tun");
	for (const char *module :
	     {"geniv", "seqiv", "ghash_generic", "ctr", "chacha20_generic", "chacha20_x86_64",
	      "chacha20_ssse3-x86_64", "chacha20_avx512vl-x86_64", "chacha20_avx2-x86_64",
	      "poly1305_generic", "poly1305_x86_64", "chacha20poly1305", "gcm", "ccm",
	      "ovpn-dco-v2"}) {
		if (server && strcmp(module, "ghash_generic") == 0) continue;
		vpn_run({"modprobe", module}, true);
		if (server && strcmp(module, "chacha20poly1305") == 0)
			vpn_run({"modprobe", "ghash_generic"}, true);
	}
	if (!server) insmod("tun");
}

// Each pair is a store key and a file name inside dir. When write_key_file reports anything but 0
// the file is removed, so a key from an earlier start can't stay behind after its setting is gone.
void vpn_key_files(const char *dir,
                   std::initializer_list<std::pair<const char *, const char *>> files)
{
	for (const auto &[key, name] : files) {
		std::string path = std::string(dir) + "/" + name;
		// Every one 0600 from its creation: key, ta.key, static.key and cert.p12 are
		// secrets.
		if (write_key_file(key, path.c_str()) != 0) unlink(path.c_str());
	}
}

// Here dir is a bare name under /tmp, not a path as in vpn_key_files: "openvpncl" gives
// /tmp/openvpncl/openvpn.conf. That file must be written before this call.
void start_openvpn_daemon(const char *program, const char *dir)
{
	std::string config = vx_snprintf("/tmp/%s/openvpn.conf", dir);
	std::vector<std::string> argv = {program, "--config", config, "--daemon"};
	// The module has to be loaded before the daemon starts with the devcrypto engine, which works
	// through its device. Without the option the module is unloaded.
	if (nvram_matchi("use_crypto", 1)) {
		vpn_run({"modprobe", "cryptodev"}, true);
		argv.insert(argv.end(), {"--engine", "devcrypto"});
	} else {
		vpn_run({"rmmod", "cryptodev"}, true);
	}
	vx_logstart("openvpn", _evalpid(argv, nullptr, 0, nullptr));
}

// The scripts only exec this program's openvpn_event with the side and the event, so the work is
// done in openvpn_event_main. Returns -1 at the first script that can't be written, and
// start_openvpn then doesn't start the daemon.
int write_event_scripts(const char *dir, const char *side)
{
	std::string rc = rc_path();
	// Keeps the directory with its slash: "/sbin/rc" gives "/sbin/". A path without a slash gives
	// an empty prefix, because npos + 1 wraps to 0, and the shell then finds openvpn_event through
	// PATH.
	std::string sbin = rc.substr(0, rc.rfind('/') + 1);
	for (const auto &[script, event] :
	     {std::pair{"route-up.sh", "up"}, {"route-down.sh", "down"}})
		if (write_file(vx_snprintf("%s/%s", dir, script).c_str(),
		               vx_snprintf("#!/bin/sh\nexec %sopenvpn_event %s %s\n", sbin.c_str(),
		                           side, event),
		               0700) != 0)
			return -1;
	return 0;
}

// Unset, empty and refused values all come back as nullopt, so a caller has one case to handle.
// The log names the variable but leaves out its value, which comes from the other end.
std::optional<std::string> vpn_env(const char *name, bool (*valid)(std::string_view))
{
	const char *value = getenv(name);
	if (!value || !*value) return std::nullopt;
	if (!valid(value)) {
		vx_loginfo("openvpn", "%s from the VPN is refused", name);
		return std::nullopt;
	}
	return std::string(value);
}

// ---- the client -------------------------------------------------------------------------------

// The tunnel's rules leave the rule set under the lock every writer of it takes.
static void with_firewall_lock(void (*work)())
{
	lock_firewall();
	work();
	unlock_firewall();
}

// Several paths below spell this directory out, among them the certificates in the configuration,
// the credentials and the ip listing. Changing the constant alone would separate the files from
// their readers.
static const char client_dir[] = "/tmp/openvpncl";
static const char client_fw[] = "/tmp/openvpncl_fw.sh";
// The commands that undo the split DNS rules: client_route_up writes them and client_route_down
// runs them.
static const char client_deletions[] = "/tmp/OVPNDEL";

// Only "tap" selects a tap device; any other value, also an empty one, gives tun1. client_tap
// makes the same choice, so the two have to stay in step.
static std::string client_device()
{
	std::string type = nvram_safe_get("openvpncl_tuntap");
	return (type == "tap" ? "tap" : "tun") + std::string("1");
}

static bool client_tap() { return nvram_match("openvpncl_tuntap", "tap"); }
// openvpncl_spbr sets the direction of the policy. With 1 the listed sources go through the
// tunnel; with 2 they leave by the WAN while the rest uses the tunnel. In both cases they are
// looked up in table 10, and only its default route differs.
static bool policy_routing()
{
	return !nvram_empty("openvpncl_route") && !nvram_match("openvpncl_spbr", "0");
}

// An address token of a policy line: four decimal parts of at most 255, optionally "/1".."/32".
static bool policy_address(const std::string &token)
{
	size_t slash = token.find('/');
	if (slash == std::string::npos) return valid_ipv4(token);
	auto bits = parse_int(std::string_view(token).substr(slash + 1), 1, 32);
	return bits && valid_ipv4(std::string_view(token).substr(0, slash));
}

// There are three outcomes: nullopt for a refused line, an empty vector for one with nothing to
// add, and otherwise the selector words for "ip rule add". One bad word refuses the whole line,
// because a rule without it would match other traffic than was meant.
std::optional<std::vector<std::string>> policy_rule(std::string_view line)
{
	// A "#" ends the line, or failing that a carriage return left by a browser's text box. With
	// neither, cut is npos and the limit of 127 characters applies.
	size_t cut = line.find('#');
	if (cut == std::string_view::npos) cut = line.find('\r');
	line = line.substr(0, std::min<size_t>(cut, 127));
	std::vector<std::string> tokens = words(line, " \t");
	if (tokens.empty()) return std::vector<std::string>{};
	if (isdigit(static_cast<unsigned char>(tokens[0][0])))
		tokens.insert(tokens.begin(), "from");
	for (const std::string &token : tokens) {
		bool address = isdigit(static_cast<unsigned char>(token[0])) &&
		               token.find('.') != std::string::npos;
		if (address ? !policy_address(token)
		            : (token[0] == '-' || !single_line(token) || token.size() > 63))
			return std::nullopt;
	}
	return tokens;
}

// Every policy line that is no comment and no blank, as arguments of "ip rule add".
static std::vector<std::vector<std::string>> policy_rules(bool log)
{
	// The log argument lets add_policy_rules report bad lines while policy_sources, which reads
	// the same lines again for the firewall, stays silent.
	std::vector<std::vector<std::string>> rules;
	for (const std::string &line : words(nvram_safe_get("openvpncl_route"), "\n")) {
		if (line.empty() || line[0] == '#') continue;
		auto rule = policy_rule(line);
		if (!rule) {
			if (log)
				vx_loginfo(
				    "openvpn",
				    "ip rule %s has NO valid IP address, not added to table 10",
				    line.c_str());
			continue;
		}
		if (!rule->empty()) rules.push_back(*rule);
	}
	return rules;
}

// Each checked policy line as a rule into table 10, an argument vector of its own.
static void add_policy_rules()
{
	for (std::vector<std::string> rule : policy_rules(true)) {
		rule.insert(rule.begin(), {"ip", "rule", "add"});
		rule.insert(rule.end(), {"table", "10"});
		_evalpid(rule, nullptr, 0, nullptr);
	}
}

// The lines an "ip ... show" prints (through a file of ours in our private directory).
static std::vector<std::string> ip_listing(const char *object)
{
	// The directory must exist already, which is why start_openvpn makes it before it sets up the
	// routing. Removing the file first keeps an old listing from being read, and a failed command
	// gives an empty list, so callers then do nothing.
	const char *listing = "/tmp/openvpncl/listing";
	unlink(listing);
	std::vector<std::string> lines;
	if (_evalpid({"ip", object, "show"}, listing, 0, nullptr) == 0)
		lines = words(read_file(listing).value_or(""), "\n");
	unlink(listing);
	return lines;
}

// The main table's routes but the default ones, into table 10.
static void copy_routes_to_table10()
{
	// The words of a printed route are reused as arguments of "ip route add". The two /1 routes
	// are skipped along with default because together they cover all of IPv4: copied, they would
	// override the default route chosen for table 10. Failures are quiet, since a route may be
	// there already.
	for (const std::string &route : ip_listing("route")) {
		std::vector<std::string> argv = words(route, " ");
		if (argv.empty() || one_of(argv[0], {"default", "0.0.0.0/1", "128.0.0.0/1"}))
			continue;
		argv.insert(argv.begin(), {"ip", "route", "add"});
		argv.insert(argv.end(), {"table", "10"});
		_evalpid_quiet(argv);
	}
}

// Sets up table 10 for the time before the tunnel is up; client_route_up builds it again later.
// The rules come last, so no packet is sent to the table before its routes are in place.
static void setup_policy_routing()
{
	std::string gateway = nvram_safe_get("wan_gateway");
	vx_loginfo("openvpn", "PBR via tunnel now using setroute_pbr(): %s",
	           nvram_safe_get("openvpncl_route").c_str());
	clear_table10();
	// With the kill switch in mode 1 the listed sources are refused until the tunnel is up. The /1
	// routes added then are more specific than this default and take over from it. Otherwise the
	// sources use the WAN gateway meanwhile.
	if (nvram_matchi("openvpncl_killswitch", 1) && nvram_matchi("openvpncl_spbr", 1)) {
		vpn_run({"ip", "route", "add", "prohibit", "default", "table", "10"});
		vx_loginfo("openvpn", "PBR killswitch is active using: %s", "prohibit default");
	} else {
		if (valid_ipv4(gateway))
			vpn_run({"ip", "route", "add", "default", "via", gateway, "table", "10"});
		vx_loginfo("openvpn", "PBR is active but NO killwitch: %s", gateway.c_str());
	}
	copy_routes_to_table10();
	add_policy_rules();
}

// Without a WAN of its own the router forwards LAN traffic out again, so the match is narrowed to
// packets arriving on br0. The trailing space is needed where the text is pasted into a command.
// Insertion and deletion must use the same match, or iptables won't find the rule.
static std::string forward_match() { return nvram_match("wan_proto", "disabled") ? "-i br0 " : ""; }

// Only builds text: the key and credential files it names are written by start_openvpn. A setting
// that is unset or refused mostly just leaves its line out, and the protocol falls back to udp.
std::string openvpn_client_config()
{
	const std::string dir = client_dir;
	std::string proto = vpn_word("openvpncl_proto");
	if (proto.empty()) proto = "udp";
	std::string c;
	// One source of keys is chosen: the static key, then the PKCS#12 bundle, then separate files.
	// A choice whose key is empty falls through to the next, so no line points to a file that was
	// not written.
	if (nvram_matchi("openvpncl_tls_btn", 2) && !nvram_empty("openvpncl_static")) {
		add(c, {"secret ", dir, "/static.key\n"});
	} else if (nvram_matchi("openvpncl_pkcs", 1) && !nvram_empty("openvpncl_pkcs12")) {
		add(c, {"pkcs12 ", dir, "/cert.p12\n"});
	} else {
		for (const auto &[key, line] :
		     {std::pair{"openvpncl_ca", "ca /tmp/openvpncl/ca.crt\n"},
		      {"openvpncl_client", "cert /tmp/openvpncl/client.crt\n"},
		      {"openvpncl_key", "key /tmp/openvpncl/client.key\n"}})
			if (!nvram_empty(key)) c += line;
	}
	// script-security 2 is required: below it OpenVPN won't run the route-up and route-pre-down
	// scripts named further down. The management port listens on loopback only.
	c += "management 127.0.0.1 16\nmanagement-log-cache 100\nverb 3\nmute 3\nsyslog\n"
	     "writepid /var/run/openvpncl.pid\nresolv-retry infinite\nscript-security 2\n";
	if (!nvram_match("openvpncl_nobind", "0")) c += "nobind\n";
	// Static key mode has no TLS handshake and no pushed options, and "client" stands for exactly
	// those two.
	if (!nvram_matchi("openvpncl_tls_btn", 2)) c += "client\n";
	add(c, {"dev ", client_device(), "\nproto ", proto, "\n"});
	if (std::string v = vpn_word("openvpncl_cipher"); !v.empty()) add(c, {"cipher ", v, "\n"});
	std::string auth = vpn_word("openvpncl_auth");
	if (!auth.empty()) add(c, {"auth ", auth, "\n"});
	if (std::string dc = vpn_data_ciphers("openvpncl"); !dc.empty())
		add(c, {"data-ciphers ", dc, "\n"});
	if (nvram_matchi("openvpncl_upauth", 1)) add(c, {"auth-user-pass ", dir, "/credentials\n"});
	// An entry with no address or no port is skipped silently, as unused extra servers are. One
	// that is filled in but invalid is logged and left out, and the other servers remain usable.
	auto remote = [&](const std::string &ip_key, const std::string &port_key) {
		std::string ip = nvram_safe_get(ip_key), port = nvram_safe_get(port_key);
		if (ip.empty() || port.empty()) return;
		if ((valid_hostname(ip) || valid_ipv4(ip) || valid_ipv6(ip)) && parse_port(port))
			add(c, {"remote ", ip, " ", port, "\n"});
		else
			refused(ip_key.c_str(), "the VPN server");
	};
	remote("openvpncl_remoteip", "openvpncl_remoteport");
	if (nvram_matchi("openvpncl_multirem", 1)) {
		c += "server-poll-timeout 20\n";
		if (nvram_matchi("openvpncl_randomsrv", 1)) c += "remote-random\n";
		for (int i = 2; i <= 5; i++)
			remote(vx_snprintf("openvpncl_remoteip%d", i),
			       vx_snprintf("openvpncl_remoteport%d", i));
	}
	c += vpn_scramble("openvpncl");
	c += vpn_compression("openvpncl_lzo");
	// In mode 1 the main table must keep its WAN default, since only the listed sources use the
	// tunnel. redirect-private sets up the supporting routes without replacing the default, and on
	// tun the filter drops a redirect-gateway the server pushes. ifconfig-noexec leaves the
	// address of a tap device to the scripts.
	if (!nvram_empty("openvpncl_route") && nvram_matchi("openvpncl_spbr", 1))
		c += client_tap()
		         ? "redirect-private def1\nifconfig-noexec\n"
		         : "redirect-private def1\npull-filter ignore \"redirect-gateway\"\n";
	bool tls_cipher = !nvram_match("openvpncl_tlscip", "0") && !nvram_empty("openvpncl_tlscip");
	if (auth != "none" && tls_cipher) c += "tls-client\n";
	if (auto mtu = parse_int(nvram_safe_get("openvpncl_mtu"), 1, 65535))
		c += vx_snprintf("tun-mtu %lld\n", *mtu);
	// OpenVPN accepts fragment only over UDP, so over TCP the value is passed over. mssfix without
	// a number takes its limit from fragment, which is why it is written only beside it.
	auto fragment = parse_int(nvram_safe_get("openvpncl_fragment"), 1, 65535);
	if (fragment && vpn_datagram(proto)) {
		c += vx_snprintf("fragment %lld\n", *fragment);
		if (nvram_matchi("openvpncl_mssfix", 1)) c += "mssfix\n";
	} else {
		c += "mtu-disc yes\n";
	}
	if (nvram_matchi("openvpncl_certtype", 1)) c += "remote-cert-tls server\n";
	if (vpn_datagram(proto)) c += "fast-io\n";
	// The same ta.key serves three directives, chosen by the mode; other modes write none. The 1
	// after tls-auth is the key direction, which must be the opposite of the server's 0.
	if (!nvram_empty("openvpncl_tlsauth")) {
		int mode = nvram_geti("openvpncl_tls_btn");
		if (mode == 1) add(c, {"tls-crypt ", dir, "/ta.key\n"});
		if (mode == 4) add(c, {"tls-crypt-v2 ", dir, "/ta.key\n"});
		if (mode == 0) add(c, {"tls-auth ", dir, "/ta.key 1\n"});
	}
	if (tls_cipher)
		if (std::string v = vpn_word("openvpncl_tlscip"); !v.empty())
			add(c, {"tls-cipher ", v, "\n"});
	if (nvram_matchi("wshaper_enable", 1)) c += "passtos\n";
	// route-pre-down runs before the routes are removed and the device is closed, so
	// client_route_down can still work on the interface.
	add(c, {"route-up ", dir, "/route-up.sh\nroute-pre-down ", dir, "/route-down.sh\n"});
	// The user's own directives come last and as written. client_route_up later searches the
	// finished file for DNS lines given here.
	add(c, {nvram_safe_get("openvpncl_config"), "\n"});
	return c;
}

// The action is "-D" or "-I", and nothing happens without a WAN interface. The IPv6 rule is added
// only while IPv6 is on but deleted in any case, so one from before IPv6 was switched off doesn't
// remain.
static void kill_switch_rule(const char *action)
{
	std::string face = safe_get_wan_face();
	if (face.empty()) return;
	vpn_run({"iptables", action, "FORWARD", "-o", face, "-j", "DROP"}, true);
	if (nvram_matchi("ipv6_enable", 1) || strcmp(action, "-D") == 0)
		vpn_run({"ip6tables", action, "FORWARD", "-o", face, "-j", "DROP"}, true);
}

// The order matters: the private directory comes before everything written to it, and the
// configuration and scripts come before the daemon that reads them. Later steps, such as the
// tunnel's firewall rules, wait for the daemon to run route-up.sh.
void start_openvpn()
{
	if (!nvram_matchi("openvpncl_enable", 1)) return;
	vpn_modules(false);
	vx_loginfo("openvpn", "OpenVPN daemon (Client) starting/restarting...");
	if (make_private_dir(client_dir, 0700) != 0) return;
	vpn_key_files(client_dir, {{"openvpncl_ca", "ca.crt"},
	                           {"openvpncl_client", "client.crt"},
	                           {"openvpncl_key", "client.key"},
	                           {"openvpncl_tlsauth", "ta.key"},
	                           {"openvpncl_pkcs12", "cert.p12"},
	                           {"openvpncl_static", "static.key"}});
	if (policy_routing()) setup_policy_routing();
	if (nvram_match("wan_proto", "disabled"))
		vx_loginfo("openvpn",
		           "Router is not in Gateway mode, WAP detected will try to adjust "
		           "firewall rules but checking is necessary!");
	// Outside mode 1 this drops all forwarded traffic that would leave by the WAN; mode 1 relies
	// on the prohibit route in table 10 instead. Deleting before inserting leaves one copy at the
	// head of the chain after a restart.
	if (nvram_matchi("openvpncl_killswitch", 1) && !nvram_match("openvpncl_spbr", "1")) {
		vx_loginfo("openvpn", "General Killswitch for OpenVPN enabled from OpenVPN");
		lock_firewall();
		kill_switch_rule("-D");
		kill_switch_rule("-I");
		unlock_firewall();
		if (nvram_match("sfe", "1")) {
			stop_sfe();
			start_sfe();
		}
		conntrack_flush();
	}
	// The file has the user on its first line and the password on its second, as auth-user-pass
	// expects. A line break in either would shift them, so the pair is refused together.
	if (nvram_matchi("openvpncl_upauth", 1)) {
		std::string user = nvram_safe_get("openvpncl_user"),
		            pass = nvram_safe_get("openvpncl_pass");
		if (single_line(user) && single_line(pass)) {
			add(user, {"\n", pass, "\n"});
			write_file("/tmp/openvpncl/credentials", user, 0600);
		} else {
			refused("openvpncl_user", "the VPN credentials");
		}
	}
	if (write_file("/tmp/openvpncl/openvpn.conf", openvpn_client_config(), 0600) != 0 ||
	    write_event_scripts(client_dir, "client") != 0)
		return;
	if (policy_routing())
		write_file("/tmp/openvpncl/policy_ips", nvram_safe_get("openvpncl_route"), 0600);
	start_openvpn_daemon("openvpn", "openvpncl");
	// The second argument is "1" for a bridged tap device without NAT, the same case that
	// client_route_up joins to br0.
	if (nvram_matchi("openvpncl_wdog", 1) && f_exists("/usr/bin/controlovpnwdog.sh"))
		vpn_run({"/usr/bin/controlovpnwdog.sh", "1",
		         client_tap() && nvram_matchi("openvpncl_bridge", 1) &&
		                 nvram_matchi("openvpncl_nat", 0)
		             ? "1"
		             : "0"});
}

static void remove_client_files()
{
	for (const char *name : {"ca.crt", "client.crt", "client.key", "ta.key", "cert.p12",
	                         "static.key", "openvpn.conf", "route-up.sh", "route-down.sh"})
		unlink(vx_snprintf("%s/%s", client_dir, name).c_str());
	unlink(client_fw);
	unlink(client_deletions);
	clear_table10();
}

static void stop_watchdog_script()
{
	if (f_exists("/usr/bin/controlovpnwdog.sh")) vpn_run({"/usr/bin/controlovpnwdog.sh", "0"});
}

// The pushed DNS servers are forgotten in any case, but files, rules and table 10 are cleaned up
// only when stop_process returns 1.
void stop_openvpn()
{
	nvram_unset("openvpn_get_dns");
	if (stop_process("openvpn", "OpenVPN daemon (Client)") != 1) return;
	remove_client_files();
	lock_firewall();
	kill_switch_rule("-D");
	unlock_firewall();
	stop_watchdog_script();
}

// Does nothing while the client is disabled. Unlike stop_openvpn it leaves openvpn_get_dns in the
// store.
void stop_openvpn_wandone()
{
	if (!nvram_matchi("openvpncl_enable", 1)) return;
	if (stop_process("openvpn", "OpenVPN daemon (Client)") != 1) return;
	remove_client_files();
	std::string face = safe_get_wan_face();
	if (!face.empty())
		with_firewall_lock([] {
			// with_firewall_lock takes a plain function pointer, so this lambda can't capture face
			// and looks the interface up again.
			vpn_run(
			    {"iptables", "-D", "FORWARD", "-o", safe_get_wan_face(), "-j", "DROP"},
			    true);
		});
	stop_watchdog_script();
}

// ---- the client's event scripts -------------------------------------------------------------

// The DNS servers the VPN pushed ("dhcp-option DNS a.b.c.d" in foreign_option_N), addresses only.
std::vector<std::string> pushed_dns_servers()
{
	std::vector<std::string> servers;
	for (int i = 1; i < 100; i++) {
		const char *option = getenv(vx_snprintf("foreign_option_%d", i).c_str());
		if (!option) break;
		std::vector<std::string> w = words(option, " ");
		if (w.size() != 3 || w[0] != "dhcp-option" || w[1] != "DNS") continue;
		if (valid_ipv4(w[2]) || valid_ipv6(w[2]))
			servers.push_back(w[2]);
		else
			vx_loginfo("openvpn",
			           "foreign_option_%d from the VPN is no DNS server: refused", i);
	}
	return servers;
}

static bool ipv4_netmask(std::string_view text) { return valid_netmask(text); }

// A source of a policy line for a DNAT or ACCEPT rule: "-s ADDR" or "-i IF".
static std::vector<std::string> policy_sources(bool ports)
{
	std::vector<std::string> sources;
	for (const auto &rule : policy_rules(false)) {
		if (rule.size() == 2 && rule[0] == "from")
			sources.push_back("-s " + rule[1]);
		else if (rule.size() == 2 && rule[0] == "iif" && valid_ifname(rule[1]))
			sources.push_back("-i " + rule[1]);
		else if (ports && rule.size() == 2 && one_of(rule[0], {"dport", "sport"}) &&
		         parse_port_range(rule[1]))
			sources.push_back("port --" + rule[0] + " " + rule[1]);
	}
	return sources;
}

// The firewall script's text, from the store and the tunnel's checked facts.
static std::string client_firewall_script(const std::string &dev, const std::string &local,
                                          const std::string &netmask, const std::string &dns,
                                          std::string &deletions)
{
	// Rules are written as a delete followed by an insert, so running the script again after a
	// reconnect leaves one copy of each. The delete hides its error because the first time there
	// is nothing to remove.
	bool ipv6 = nvram_matchi("ipv6_enable", 1);
	std::string s = "#!/bin/sh\n";
	if (nvram_matchi("openvpncl_nat", 1)) {
		for (const char *ipt : {"iptables", "ip6tables"}) {
			if (std::string(ipt) == "ip6tables" && !ipv6) continue;
			s += vx_snprintf(
			    "%s -D POSTROUTING -t nat -o %s -j MASQUERADE 2> /dev/null\n"
			    "%s -I POSTROUTING -t nat -o %s -j MASQUERADE\n",
			    ipt, dev.c_str(), ipt, dev.c_str());
		}
	}
	if (nvram_match("openvpncl_mit", "1") && !local.empty()) {
		std::string target = local + (netmask.empty() ? "" : "/" + netmask);
		add(s, {"iptables -t raw -D PREROUTING ! -i ", dev, " -d ", target,
		        " -j DROP 2> /dev/null\n"
		        "iptables -t raw -I PREROUTING ! -i ",
		        dev, " -d ", target, " -j DROP\n"});
	}
	if (nvram_matchi("openvpncl_blockmulticast", 1) && client_tap() &&
	    nvram_matchi("openvpncl_bridge", 1))
		add(s, {"insmod ebtables\ninsmod ebtable_filter\ninsmod ebtable_nat\ninsmod "
		        "ebt_pkttype\n"
		        "ebtables -t nat -D POSTROUTING -o ",
		        dev,
		        " --pkttype-type multicast -j DROP\n"
		        "ebtables -t nat -I POSTROUTING -o ",
		        dev, " --pkttype-type multicast -j DROP\n"});
	if (nvram_matchi("openvpncl_fw", 0) && !client_tap()) {
		for (const char *ipt : {"iptables", "ip6tables"}) {
			if (std::string(ipt) == "ip6tables" && !ipv6) continue;
			for (const char *action : {"-D", "-I"})
				for (const char *chain : {"INPUT", "FORWARD"})
					s += vx_snprintf(
					    "%s %s %s -i %s -m state --state NEW -j ACCEPT%s\n",
					    ipt, action, chain, dev.c_str(),
					    action[1] == 'D' ? " 2> /dev/null" : "");
		}
	}
	// Sends the DNS queries of each listed source to the chosen server, over both UDP and TCP. The
	// matching deletes are kept in deletions, so the rules can be undone even if the policy lines
	// are edited while the tunnel is up.
	if (!dns.empty()) {
		for (const std::string &source : policy_sources(false)) {
			for (const char *proto : {"udp", "tcp"}) {
				std::string rule =
				    vx_snprintf("PREROUTING -p %s %s --dport 53 -j DNAT --to %s",
				                proto, source.c_str(), dns.c_str());
				add(deletions, {"iptables -t nat -D ", rule, " >/dev/null 2>&1\n"});
				add(s, {"iptables -t nat -D ", rule, " >/dev/null 2>&1\n"});
				add(s, {"iptables -t nat -I ", rule, "\n"});
			}
		}
	}
	std::string face = safe_get_wan_face();
	// In mode 2 the listed sources must get past the general kill switch. The chain accepts them,
	// and its jump goes to the head of FORWARD, before the DROP rule inserted at start. Other
	// packets return from the chain and meet that DROP.
	if (nvram_matchi("openvpncl_killswitch", 1) && nvram_matchi("openvpncl_spbr", 2) &&
	    !face.empty()) {
		s += "iptables -N vpn-pbr 2> /dev/null\n";
		for (const std::string &source : policy_sources(true)) {
			// A port match in iptables needs a protocol, so "port --dport 443" gives one rule for
			// tcp and one for udp; substr(5) removes the "port " mark.
			if (source.rfind("port ", 0) == 0) {
				for (const char *proto : {"tcp", "udp"})
					s += vx_snprintf("iptables -A vpn-pbr -p %s %s -j ACCEPT\n",
					                 proto, source.substr(5).c_str());
			} else {
				add(s, {"iptables -A vpn-pbr ", source, " -j ACCEPT\n"});
			}
		}
		add(s, {"iptables -D FORWARD ", forward_match(), "-o ", face,
		        " -j vpn-pbr 2> /dev/null\n"});
		add(s, {"iptables -I FORWARD ", forward_match(), "-o ", face, " -j vpn-pbr\n"});
	}
	return s;
}

// Deletes every rule that looks up table 10 exactly (not 100).
static void delete_table10_rules()
{
	for (const std::string &line : ip_listing("rule")) {
		std::vector<std::string> w = words(line, " \t");
		if (w.size() < 2 || w.back() != "10" || w[w.size() - 2] != "lookup") continue;
		std::string priority = w[0].substr(0, w[0].find(':'));
		if (parse_int(priority, 0, 0xffffffffLL))
			vpn_run({"ip", "rule", "del", "prior", priority}, true);
	}
}

// Runs without the firewall lock, unlike client_route_down: it restarts the firewall service and
// sleeps along the way, and takes the lock only around the finished script. Without a device name
// nothing is done; other missing facts only skip the steps that need them.
static void client_route_up()
{
	std::string dev = vpn_env("dev", valid_ifname).value_or("");
	if (dev.empty()) return;
	std::string local = vpn_env("ifconfig_local", valid_ipv4).value_or("");
	std::string netmask = vpn_env("ifconfig_netmask", ipv4_netmask).value_or("");
	std::string gateway = vpn_env("route_vpn_gateway", valid_ipv4).value_or("");
	std::string remote = vpn_env("ifconfig_remote", valid_ipv4).value_or("");
	bool tap = client_tap();
	if (tap && nvram_matchi("openvpncl_bridge", 1) && nvram_matchi("openvpncl_nat", 0)) {
		br_add_interface("br0", dev.c_str());
		vpn_run({"ifconfig", dev, "0.0.0.0", "up"});
		std::string ip = nvram_safe_get("openvpncl_ip"),
		            mask = nvram_safe_get("openvpncl_mask");
		if (valid_ipv4(ip) && valid_netmask(mask))
			vpn_run({"ifconfig", dev, ip, "netmask", mask, "up"});
	}
	// This has to come before the firewall script below, because a restart afterwards would
	// rebuild the rule set without the tunnel's rules.
	if (nvram_matchi("wshaper_enable", 1)) {
		start_set_routes();
		vpn_run({"service", "firewall", "restart"});
		sleep(5);
	}
	std::string vpn_dns;
	if (!tap) {
		std::vector<std::string> servers = pushed_dns_servers();
		if (servers.empty()) {
			vx_loginfo("openvpn", "OpenVPN No VPN DNS servers available");
		} else {
			// Saved before dns_to_resolv can change the file; client_route_down puts this copy
			// back.
			std::string isp = read_file("/tmp/resolv.dnsmasq").value_or("");
			write_file("/tmp/resolv.dnsmasq_isp", isp);
			// The router's own DNS moves to the VPN's servers unless policy mode 1 is used with
			// split DNS, where only the listed sources should use them.
			if (!nvram_matchi("openvpncl_spbr", 1) ||
			    nvram_match("openvpncl_splitdns", "0")) {
				std::string all;
				for (const std::string &s : servers)
					add(all, {(all.empty() ? "" : " "), s});
				nvram_set("openvpn_get_dns", all);
				dns_to_resolv();
			}
			std::string config = read_file("/tmp/openvpncl/openvpn.conf").value_or("");
			// Sends queries for the pushed servers through the tunnel even when the default route
			// doesn't. A server also named in the configuration is left alone; the newline in the
			// search ties the match to the start of a line.
			for (const std::string &s : servers)
				if (valid_ipv4(s) && !gateway.empty() &&
				    config.find("\ndhcp-option DNS " + s) == std::string::npos)
					vpn_run(
					    {"ip", "route", "add", s, "via", gateway, "dev", dev},
					    true);
			// In mode 1 the listed sources use the tunnel, so they get the first pushed server. In
			// mode 2 they bypass it and get the first WAN server instead. The DNAT rules are for
			// IPv4 only, so any other address is cleared and no DNS rules are written.
			if (nvram_matchi("openvpncl_splitdns", 1) && policy_routing()) {
				vx_loginfo("openvpn", "OpenVPN split DNS invoked");
				vpn_dns = servers[0];
				if (nvram_matchi("openvpncl_spbr", 2)) {
					std::string wan = nvram_safe_get("wan_dns");
					if (wan.empty()) wan = nvram_safe_get("wan_get_dns");
					vpn_dns = words(wan, " ").empty() ? "" : words(wan, " ")[0];
				}
				if (!valid_ipv4(vpn_dns)) vpn_dns.clear();
			}
		}
	}
	if (nvram_matchi("openvpncl_killswitch", 1) && nvram_matchi("openvpncl_spbr", 2))
		vx_loginfo("openvpn", "OpenVPN firewall PBR via WAN escape");
	std::string deletions;
	// The call also fills deletions, so the test for an empty list has to come after it.
	write_file(client_fw, client_firewall_script(dev, local, netmask, vpn_dns, deletions),
	           0700);
	if (!deletions.empty()) write_file(client_deletions, deletions, 0700);
	lock_firewall();
	vpn_run({client_fw});
	unlock_firewall();
	if (policy_routing()) {
		write_file("/tmp/openvpncl/policy_ips", nvram_safe_get("openvpncl_route"), 0600);
		// Rules from start_openvpn or an earlier connection go first, because add_policy_rules
		// below adds the whole set again.
		delete_table10_rules();
		if (!tap) {
			vpn_run({"ip", "route", "flush", "table", "10"});
			// The two /1 routes cover all of IPv4 and win over a default route while the tunnel
			// exists. With the kill switch, the prohibit default is what remains when they
			// disappear, so the listed sources are refused instead of using the WAN.
			if (nvram_matchi("openvpncl_spbr", 1)) {
				if (!gateway.empty()) {
					vpn_run({"ip", "route", "add", "0.0.0.0/1", "via", gateway,
					         "table", "10"},
					        true);
					vpn_run({"ip", "route", "add", "128.0.0.0/1", "via",
					         gateway, "table", "10"},
					        true);
				}
				if (nvram_matchi("openvpncl_killswitch", 1))
					vpn_run({"ip", "route", "add", "prohibit", "default",
					         "table", "10"},
					        true);
			} else {
				std::string wan_gateway = nvram_safe_get("wan_gateway");
				if (valid_ipv4(wan_gateway))
					vpn_run({"ip", "route", "add", "default", "via",
					         wan_gateway, "table", "10"},
					        true);
			}
			copy_routes_to_table10();
		}
		add_policy_rules();
		vpn_run({"ip", "route", "flush", "cache"});
		std::string known = read_file("/tmp/gateway.txt").value_or("");
		write_file("/tmp/gateway.txt",
		           known + remote + "\n" + gateway + "\n" + local + "\n");
	}
}

// Called with the firewall lock held. It finds the rules to delete from the current settings and
// the daemon's environment, so each match must repeat the one client_firewall_script wrote.
// Deletes are quiet because a rule may be gone already.
static void client_route_down()
{
	std::string dev = vpn_env("dev", valid_ifname).value_or("");
	if (dev.empty()) return;
	bool tap = client_tap();
	if (tap && nvram_matchi("openvpncl_bridge", 1) && nvram_matchi("openvpncl_nat", 0)) {
		br_del_interface("br0", dev.c_str());
		vpn_run({"ifconfig", dev, "down"}, true);
	} else if (tap && !nvram_empty("openvpncl_ip")) {
		vpn_run({"ifconfig", dev, "down"}, true);
	}
	if (nvram_matchi("openvpncl_nat", 1))
		for (const char *ipt : {"iptables", "ip6tables"})
			vpn_run(
			    {ipt, "-D", "POSTROUTING", "-t", "nat", "-o", dev, "-j", "MASQUERADE"},
			    true);
	if (nvram_matchi("openvpncl_fw", 0) && !tap)
		for (const char *ipt : {"iptables", "ip6tables"})
			for (const char *chain : {"INPUT", "FORWARD"})
				vpn_run({ipt, "-D", chain, "-i", dev, "-m", "state", "--state",
				         "NEW", "-j", "ACCEPT"},
				        true);
	// While the client is still enabled, table 10 stays through a disconnect, and with it the
	// prohibit route of the kill switch.
	if (!nvram_empty("openvpncl_route") && nvram_matchi("openvpncl_enable", 0)) clear_table10();
	// The copy exists only if client_route_up received DNS servers; without it the resolver file
	// was not changed and is left alone.
	if (!tap && f_exists("/tmp/resolv.dnsmasq_isp")) {
		write_file("/tmp/resolv.dnsmasq",
		           read_file("/tmp/resolv.dnsmasq_isp").value_or(""));
		nvram_unset("openvpn_get_dns");
	}
	std::string local = vpn_env("ifconfig_local", valid_ipv4).value_or("");
	if (nvram_match("openvpncl_mit", "1") && !local.empty()) {
		std::string netmask = vpn_env("ifconfig_netmask", ipv4_netmask).value_or("");
		vpn_run({"iptables", "-t", "raw", "-D", "PREROUTING", "!", "-i", dev, "-d",
		         local + (netmask.empty() ? "" : "/" + netmask), "-j", "DROP"},
		        true);
	}
	// Runs the deletes recorded when the tunnel came up, then removes the file so that a later
	// disconnect doesn't run them again.
	if (nvram_match("openvpncl_splitdns", "1") &&
	    trusted_root_file(client_deletions, "openvpn")) {
		vpn_run({"sh", client_deletions}, true);
		unlink(client_deletions);
	}
	std::string face = safe_get_wan_face();
	if (nvram_matchi("openvpncl_killswitch", 1) && nvram_matchi("openvpncl_spbr", 2) &&
	    !face.empty()) {
		// iptables refuses to delete a chain that is still referenced or not empty, so the jump
		// goes first, then the rules, then the chain.
		std::vector<std::string> argv = {"iptables", "-D", "FORWARD"};
		if (!forward_match().empty()) argv.insert(argv.end(), {"-i", "br0"});
		argv.insert(argv.end(), {"-o", face, "-j", "vpn-pbr"});
		_evalpid_quiet(argv);
		vpn_run({"iptables", "-F", "vpn-pbr"}, true);
		vpn_run({"iptables", "-X", "vpn-pbr"}, true);
	}
	if (nvram_matchi("openvpncl_blockmulticast", 1) && tap &&
	    nvram_matchi("openvpncl_bridge", 1))
		vpn_run({"ebtables", "-t", "nat", "-D", "POSTROUTING", "-o", dev, "--pkttype-type",
		         "multicast", "-j", "DROP"},
		        true);
	vpn_run({"ip", "route", "flush", "cache"});
}

// The entry point for the scripts from write_event_scripts. The down handlers run wholly under the
// firewall lock, while the up handlers are called without it. Unknown words return 1 and change
// nothing.
int openvpn_event_main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: openvpn_event client|server up|down\n");
		return 1;
	}
	std::string side = argv[1], event = argv[2];
	if (side == "client" && event == "up")
		client_route_up();
	else if (side == "client" && event == "down")
		with_firewall_lock(client_route_down);
	else if (side == "server" && event == "up")
		server_route_up();
	else if (side == "server" && event == "down")
		with_firewall_lock(server_route_down);
	else
		return 1;
	return 0;
}
