// The IPv6 rule set: the ip6tables commands it is made of (flush, create, append), each
// written as one line of a restore file, and the file handed to one ip6tables-restore.
#include "firewall/firewall.h"

#include "platform/addresses.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

// Builds the ip6tables rule set from the stored settings and hands it over in one go.
// start_firewall6 writes its rules through ip6, which turns its arguments into words for
// ip6_command; that appends one line to filter6 or mangle6, so the order of the calls is the order
// of the commands in the file. The two strings are state shared by the whole file and have to be
// cleared at the start of a run. At the end restore_rules6 gets both texts; no line written
// through ip6 reaches the kernel before that.
static std::string filter6, mangle6;

// One command's arguments as a restore line ("-t mangle" commands go to the mangle table).
// A word with blanks (a log prefix) is quoted; a word that cannot stay one word in the file
// (empty, a quote, a backslash, a line break) leaves the rule out.
static void ip6_command(std::vector<std::string> argv)
{
	// The filter table is the default. A leading "-t mangle" is cut off because the section header
	// of the restore file already names the table.
	std::string *table = &filter6;
	if (argv.size() > 2 && argv[0] == "-t" && argv[1] == "mangle") {
		table = &mangle6;
		argv.erase(argv.begin(), argv.begin() + 2);
	}
	std::string line;
	for (const auto &word : argv) {
		// The whole rule goes, not just the word: a rule short of one condition, such as its
		// interface, would match more packets.
		if (word.empty() || word.find_first_of("\"'\\\n\r") != std::string::npos) {
			vx_loginfo("firewall",
			           "left out (a value would not stay one word): ip6tables %s ...",
			           line.c_str());
			return;
		}
		if (!line.empty()) line += ' ';
		line += word.find_first_of(" \t") == std::string::npos ? word : '"' + word + '"';
	}
	*table += line;
	*table += '\n';
}

template <typename... Args>
static void ip6(const Args &...args)
{
	ip6_command({std::string(args)...});
}

static bool on(const char *key) { return nvram_matchi(key, 1); }

// Fills SECURITY, which INPUT and FORWARD both jump to. RETURN accepts nothing here: it sends a
// packet within the limit back to the calling chain for its remaining rules.
static void flood_limits(const std::string &w, const fw_targets &t)
{
	if (on("block_syncflood")) {
		// This rule has no target; it is there for --reap, which purges list entries older than 60
		// seconds.
		ip6("-A", "SECURITY", "-i", w, "-m", "recent", "--rcheck", "--name", "synflood",
		    "--seconds", "60", "--reap");
		// --set records the source first, so the SYN being checked counts too: with a hitcount of
		// 100, the hundredth SYN from one address within 60 seconds goes to the drop target.
		ip6("-A", "SECURITY", "-i", w, "-p", "tcp", "-m", "tcp", "--syn", "-m", "recent",
		    "--set", "--name", "synflood", "-m", "recent", "--rcheck", "--name", "synflood",
		    "--seconds", "60", "--hitcount",
		    fw_value_or(field::hitcount, "tcp_maxhit", "100"), "-j", t.drop);
	}
	if (on("block_udpflood")) {
		// The pair depends on its order: packets within the rate return here, the rest meet the
		// drop below. The limit is one count for the rule, not one per sender.
		ip6("-A", "SECURITY", "-i", w, "-p", "udp", "-m", "limit", "--limit",
		    fw_value_or(field::rate, "udp_maxhit", "5") + "/s", "-j", "RETURN");
		ip6("-A", "SECURITY", "-i", w, "-p", "udp", "-j", t.drop);
	}
	if (on("block_pod")) {
		ip6("-A", "SECURITY", "-i", w, "-p", "ipv6-icmp", "--icmpv6-type", "128", "-m",
		    "limit", "--limit", fw_value_or(field::rate, "icmp_maxhit", "5") + "/s", "-j",
		    "RETURN");
		ip6("-A", "SECURITY", "-i", w, "-p", "ipv6-icmp", "--icmpv6-type", "128", "-j",
		    t.drop);
	}
}

static void icmp6_accept(const char *chain, const char *type, const char *source = nullptr,
                         const char *hl = nullptr, const fw_targets *t = nullptr)
{
	std::vector<std::string> argv{"-A", chain};
	if (source) argv.insert(argv.end(), {"-s", source});
	argv.insert(argv.end(), {"-p", "ipv6-icmp", "--icmpv6-type", type});
	// Routers lower the hop limit, so a packet that arrives with 255 was sent on the same link.
	if (hl) argv.insert(argv.end(), {"-m", "hl", "--hl-eq", hl});
	argv.insert(argv.end(), {"-j", t->accept});
	ip6_command(argv);
}

static void icmp6_rules(const fw_targets &t)
{
	// Errors and echo. Type 2, packet too big, has to get through: IPv6 routers do not fragment,
	// and the sender learns the path MTU from it.
	for (const char *type : {"1", "2", "3", "4", "128", "129"})
		icmp6_accept("INPUT", type, nullptr, nullptr, &t);
	for (const char *type : {"133", "134", "135", "136", "141", "142"})
		icmp6_accept("INPUT", type, nullptr, "255", &t);
	for (const char *type : {"130", "131", "132", "143"})
		icmp6_accept("INPUT", type, "fe80::/10", nullptr, &t);
	for (const char *type : {"148", "149"}) icmp6_accept("INPUT", type, nullptr, "255", &t);
	for (const char *type : {"151", "152", "153"})
		icmp6_accept("INPUT", type, "fe80::/10", "1", &t);
	for (const char *type : {"144", "145", "146", "147"})
		icmp6_accept("INPUT", type, nullptr, nullptr, &t);
	for (const char *type : {"1", "2", "3", "4", "128", "129"})
		icmp6_accept("FORWARD", type, nullptr, nullptr, &t);
}

static void logging6(const fw_targets &t)
{
	(void)t;
	if (on("log_accepted"))
		ip6("-A", "logaccept", "-m", "state", "--state", "NEW", "-j", "LOG", "--log-prefix",
		    "ACCEPT ", "--log-tcp-sequence", "--log-tcp-options", "--log-ip-options");
	// LOG lets a packet go on, so the verdict has to follow it; without one the packet would fall
	// back to the calling chain.
	ip6("-A", "logaccept", "-j", "ACCEPT");
	if (on("log_dropped")) {
		ip6("-A", "logdrop", "-m", "state", "--state", "NEW", "-j", "LOG", "--log-prefix",
		    "DROP ", "--log-tcp-sequence", "--log-tcp-options", "--log-ip-options");
		if (has_gateway() && on("filter_invalid"))
			ip6("-A", "logdrop", "-m", "state", "--state", "INVALID", "-j", "LOG",
			    "--log-prefix", "DROP ", "--log-tcp-sequence", "--log-tcp-options",
			    "--log-ip-options");
	}
	ip6("-A", "logdrop", "-j", "DROP");
	if (on("log_rejected")) {
		ip6("-A", "logreject", "-j", "LOG", "--log-prefix", "REJECT ", "--log-ip-options");
		ip6("-A", "logreject_tcp", "-j", "LOG", "--log-prefix", "REJECT ",
		    "--log-tcp-sequence", "--log-tcp-options", "--log-ip-options");
	}
	ip6("-A", "logreject_tcp", "-p", "tcp", "-j", "REJECT", "--reject-with",
	    "icmp6-adm-prohibited");
	ip6("-A", "logreject", "-j", "REJECT");
}

void start_firewall6()
{
	std::string w = safe_get_wan_face();
	if (!w.empty() && !fw_ok(field::ifname, w, "wan_ifname")) w = "";
	std::string lan = nvram_safe_get("lan_ifname");
	// The LAN gets a fallback name where the WAN gets none, because the rules that let the LAN in
	// cannot do without an interface.
	if (!fw_ok(field::ifname, lan, "lan_ifname")) lan = "br0";
	int level = firewall_log_level();
	fw_targets t = firewall_targets(level);
	fw_inputs in = firewall_inputs();
	insmod("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter "
	       "ip6table_mangle");
	// The strings outlive a call, so a second run would otherwise append to the rules of the
	// first.
	filter6.clear();
	mangle6.clear();
	for (const char *chain : {"INPUT", "FORWARD", "OUTPUT"}) ip6("-F", chain);
	// The file is loaded with --noflush and must empty the table itself. Flushing precedes -X
	// because a chain still referenced cannot be deleted, and -X precedes -N because creating an
	// existing chain fails.
	ip6("-F");
	ip6("-X");
	for (const char *chain : {"tarpit", "portscan", "SECURITY"}) ip6("-N", chain);
	// The condition matches the one for calling logging6, which fills these chains.
	if (level >= 1)
		for (const char *chain : {"logdrop", "logaccept", "logreject", "logreject_tcp"})
			ip6("-N", chain);
	ip6("-P", "INPUT", "DROP");
	ip6("-P", "FORWARD", "DROP");
	ip6("-P", "OUTPUT", "ACCEPT");
	// Rules on the WAN name it: without a WAN interface they are left out.
	bool wan = !w.empty();
	if (wan) flood_limits(w, t);
	if (nvram_match("block_tarpit", "1")) ip6("-A", "tarpit", "-p", "tcp", "-j", "TARPIT");
	// With block_tarpit off this is the chain's only rule, so "tarpit" then simply means the drop
	// target.
	ip6("-A", "tarpit", "-j", t.drop);
	ip6("-A", "portscan", "-j", "LOG", "--log-prefix", "portscan:");
	ip6("-A", "portscan", "-j", t.drop);
	if (on("block_portscan") && wan) {
		for (const char *chain : {"INPUT", "FORWARD"}) {
			ip6("-A", chain, "-i", w, "-m", "recent", "--name", "portscan", "--rcheck",
			    "--seconds", "86400", "-j", "tarpit");
			// Sources listed within the last 86400 seconds, one day, were caught by the rule
			// above, so an entry found here has expired.
			ip6("-A", chain, "-i", w, "-m", "recent", "--name", "portscan", "--remove");
			ip6("-A", chain, "-i", w, "-p", "tcp", "-m", "tcp", "--dport", "139", "-m",
			    "recent", "--name", "portscan", "--set", "-j", "portscan");
			ip6("-A", chain, "-i", w, "-m", "psd", "--psd-weight-threshold", "15",
			    "--psd-hi-ports-weight", "3", "-j", t.drop);
		}
	}
	// The jump stands ahead of the conntrack accept, so the flood limits also count packets of
	// established connections.
	ip6("-A", "INPUT", "-j", "SECURITY");
	ip6("-A", "FORWARD", "-j", "SECURITY");
	for (const char *chain : {"INPUT", "FORWARD", "OUTPUT"})
		ip6("-A", chain, "-m", "rt", "--rt-type", "0", "-j", t.drop);
	ip6("-A", "INPUT", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", t.accept);
	if (on("filter_invalid"))
		ip6("-A", "INPUT", "-m", "conntrack", "--ctstate", "INVALID", "-j", t.drop);
	// Management ports open to the WAN only when access is not limited to an IPv4 range.
	if (wan && !in.remote_restricted) {
		// Nothing is translated on the way in here, so the rules name the port the service listens
		// on, not the separate WAN port that the IPv4 rules use.
		if (in.remote_web)
			ip6("-A", "INPUT", "-i", w, "-p", "tcp", "--dport",
			    std::to_string(in.mgmt_port), "-j", t.accept);
		std::string ssh = nvram_safe_get("sshd_port");
		if (in.remote_ssh && fw_ok(field::port, ssh, "sshd_port"))
			ip6("-A", "INPUT", "-i", w, "-p", "tcp", "--dport", ssh, "-j", t.accept);
		if (in.remote_telnet)
			ip6("-A", "INPUT", "-i", w, "-p", "tcp", "--dport", "23", "-j", t.accept);
	}
	ip6("-A", "INPUT", "-i", "lo", "-j", t.accept);
	// The loopback address is valid as a source on lo alone, which the rule before has already
	// accepted.
	ip6("-A", "INPUT", "!", "-i", "lo", "-s", "::1/128", "-j", "tarpit");
	ip6("-A", "FORWARD", "-s", "::1/128", "-j", "tarpit");
	if (wan) {
		ip6("-A", "INPUT", "-i", w, "-s", "fc00::/7", "-j", "tarpit");
		ip6("-A", "FORWARD", "-i", w, "-s", "fc00::/7", "-j", "tarpit");
	}
	ip6("-A", "FORWARD", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", t.accept);
	// A DHCPv6 request goes to a multicast address and the answer comes from the server's own, so
	// conntrack sees the answer as NEW.
	ip6("-A", "INPUT", "-p", "udp", "--sport", "547", "--dport", "546", "-m", "state",
	    "--state", "NEW", "-j", t.accept);
	ip6("-A", "INPUT", "-i", lan, "-j", t.accept);
	ip6("-A", "INPUT", "-s", "fe80::/10", "-j", t.accept);
	ip6("-A", "INPUT", "-d", "ff00::/8", "-j", t.accept);
	ip6("-A", "FORWARD", "-m", "state", "--state", "NEW", "-i", lan, "-j", t.accept);
	for (const auto &ifname : words(in.iflist)) {
		// Skipping the WAN is essential: the two rules below would open it completely.
		if (ifname == w || ifname == lan || ifname.size() > 31 || !valid_ifname(ifname) ||
		    !routed_interface(ifname))
			continue;
		ip6("-A", "FORWARD", "-m", "state", "--state", "NEW", "-i", ifname, "-j", t.accept);
		ip6("-A", "INPUT", "-i", ifname, "-j", t.accept);
	}
	// The mangle table is not flushed, so the rule is deleted before it is added; otherwise each
	// restart would leave one more copy.
	ip6("-t", "mangle", "-D", "FORWARD", "-p", "tcp", "--tcp-flags", "SYN,RST", "SYN", "-j",
	    "TCPMSS", "--clamp-mss-to-pmtu");
	ip6("-t", "mangle", "-A", "FORWARD", "-p", "tcp", "--tcp-flags", "SYN,RST", "SYN", "-j",
	    "TCPMSS", "--clamp-mss-to-pmtu");
	std::string proto = nvram_safe_get("wan_proto");
	if ((proto == "iphone" || proto == "android" || proto == "3g") && wan) {
		insmod("xt_HL");
		ip6("-t", "mangle", "-D", "POSTROUTING", "-o", w, "-j", "HL", "--hl-set", "65");
		ip6("-t", "mangle", "-I", "POSTROUTING", "-o", w, "-j", "HL", "--hl-set", "65");
	}
	icmp6_rules(t);
	std::string typ = nvram_safe_get("ipv6_typ");
	// The tunnel travels as protocol 41 inside IPv4, so this rule belongs to iptables and takes
	// effect at once, outside the restore file.
	if (typ == "ipv6rd" || typ == "ipv6in4" || typ == "ipv6to4")
		eval_va("iptables", "-I", "INPUT", "-p", "41", "-j", t.accept);
	if (typ == "ipv6in4") {
		std::string end = nvram_safe_get("ipv6_tun_end_ipv4");
		if (!end.empty() && end != "0.0.0.0" &&
		    fw_ok(field::addr, end, "ipv6_tun_end_ipv4"))
			eval_va("iptables", "-I", "INPUT", "-p", "icmp", "-s", end, "-j", t.accept);
		ip6("-A", "FORWARD", "-o", "ip6tun", "-j", t.accept);
	}
	if (nvram_match("filter", "off") || proto == "disabled") {
		// Inserted at the top, these accept packets before SECURITY and the source checks see
		// them.
		ip6("-I", "INPUT", "-j", t.accept);
		ip6("-I", "FORWARD", "-j", t.accept);
		if (level >= 1) logging6(t);
	} else if (level < 1) {
		for (const char *chain : {"INPUT", "FORWARD"})
			ip6("-A", chain, "-j", "REJECT", "--reject-with", "icmp6-adm-prohibited");
	} else {
		ip6("-A", "INPUT", "-j", t.reject);
		ip6("-A", "FORWARD", "-j", t.reject);
		logging6(t);
	}
	if (on("openvpn_enable") && !nvram_empty("openvpn_v6netmask") && on("ipv6_enable") && wan) {
		std::string ovpn = nvram_safe_get("openvpn_proto");
		std::string port = nvram_safe_get("openvpn_port");
		bool port_ok = !port.empty() && fw_ok(field::port, port, "openvpn_port");
		// The final reject is already in the chain, so these rules are inserted at the top;
		// appended ones would never be reached.
		if ((ovpn == "udp" || ovpn == "udp6") && port_ok)
			ip6("-I", "INPUT", "-i", w, "-p", "udp", "--dport", port, "-j", t.accept);
		if ((ovpn == "tcp-server" || ovpn == "tcp6-server") && port_ok)
			ip6("-I", "INPUT", "-i", w, "-p", "tcp", "--dport", port, "-j", t.accept);
		if (nvram_match("openvpn_tuntap", "tun")) {
			ip6("-I", "INPUT", "-i", "tun2", "-j", t.accept);
			ip6("-I", "FORWARD", "-i", "tun2", "-j", t.accept);
		}
	}
	restore_rules6(mangle6, filter6, in);
}
