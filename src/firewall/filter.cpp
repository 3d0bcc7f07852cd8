// The filter section: INPUT (the router itself), the base of FORWARD, OUTPUT additions, and
// the service chains SECURITY, portscan, tarpit, logbrute and the logging chains.
#include "firewall/firewall.h"

#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

// Writes the filter table in iptables-restore form, from the "*filter" line to COMMIT, out of
// store keys and the prepared fw_inputs. build_filter is the entry: it declares the chains, fills
// the helper chains, then adds the INPUT and FORWARD rules, with a shorter set while the WAN is
// down. The kernel reads a chain from the top and stops at the first final verdict, so the order
// of the calls is part of the policy. The built-in chains default to ACCEPT; what closes them is
// the jump to tarpit at their end.
static bool on(const char *key) { return nvram_matchi(key, 1); }

// Decides whether build_filter declares the logbrute chain. A rule that jumps to logbrute must
// depend on one of these keys, because iptables-restore refuses a table with a jump to an
// undeclared chain.
static bool brute_force_limited()
{
	return on("limit_telnet") || on("limit_pptp") || on("limit_ssh") || on("limit_ftp");
}

// A store key holding a port: its value when it passes, else "" (logged).
static std::string port_value(const char *key)
{
	std::string value = nvram_safe_get(key);
	// The empty test comes first, so a port that was never set is not checked as a bad value.
	if (value.empty() || !fw_ok(field::port, value, key)) return "";
	return value;
}

// Each word of a list key that is an interface name.
static std::vector<std::string> ifname_words(const char *key)
{
	std::vector<std::string> out;
	for (const auto &word : words(nvram_safe_get(key)))
		if (fw_ok(field::ifname, word, key)) out.push_back(word);
	return out;
}

// Called for INPUT, OUTPUT and FORWARD, and each call also brings the bridges up with ifconfig,
// not just their rules. The forward flag asks for a rule towards the WAN in place of one for the
// whole interface.
static void bridge_rules(const fw_inputs &in, const char *chain, bool forward)
{
	const char *accept = in.target.accept.c_str();
	for (const auto &entry : words(nvram_safe_get("bridges"))) {
		auto name = getentrybyidx(entry, 0);
		// An entry without a name ends the list, whereas a bad or absent interface on the next
		// line skips just that entry.
		if (!name || name->empty()) break;
		if (!fw_ok(field::ifname, *name, "bridges") || !ifexists(name->c_str())) continue;
		const char *b = name->c_str();
		std::string addr = nvram_nget("%s_ipaddr", b), mask = nvram_nget("%s_netmask", b);
		if (!nvram_exists(fw_key("%s_ipaddr", b)) ||
		    !nvram_exists(fw_key("%s_netmask", b)) || addr == "0.0.0.0" ||
		    mask == "0.0.0.0" || !valid_ipv4(addr) || !valid_netmask(mask))
			eval_va("ifconfig", *name, "up");
		else
			eval_va("ifconfig", *name, addr, "netmask", mask, "up");
		// With forward set but no WAN, control falls to the last branch, which accepts traffic
		// from the bridge to anywhere.
		if (forward && !in.wan.empty())
			ipt_forward("-i %s -o %s -j %s", b, in.wan.c_str(), accept);
		else if (std::string_view(chain) == "OUTPUT")
			ipt_chain("%s -o %s -j %s", chain, b, accept);
		else
			ipt_chain("%s -i %s -j %s", chain, b, accept);
	}
}

// An isolated network may reach the router for DHCP (67) and DNS (53) and open nothing else, so
// those accepts must stand before the drop of NEW. The routed accept comes after that drop and
// cannot reopen an interface that is both isolated and routed.
static void isolation_input(const fw_inputs &in)
{
	const char *accept = in.target.accept.c_str(), *drop = in.target.drop.c_str();
	for (const auto &other : in.others) {
		const char *i = other.name.c_str();
		if (other.isolated) {
			ipt_input("-i %s -p udp --dport 67 -j %s", i, accept);
			ipt_input("-i %s -p udp --dport 53 -j %s", i, accept);
			ipt_input("-i %s -p tcp --dport 53 -j %s", i, accept);
			ipt_input("-i %s -m state --state NEW -j %s", i, drop);
		}
		if (other.routed) ipt_input("-i %s -j %s", i, accept);
	}
}

static void security_chain(const fw_inputs &in)
{
	const char *w = in.wan.c_str(), *drop = in.target.drop.c_str();
	// The first rule has no target: it is there for --reap, which purges entries older than 60
	// seconds.
	if (on("block_syncflood")) {
		// Both recent matches name the list: an unnamed one checks "DEFAULT", never filled.
		ipt_security("-i %s -m recent --rcheck --name synflood --seconds 60 --reap", w);
		ipt_from_key("tcp_maxhit");
		// Matches are tested from left to right, so the SYN is recorded by --set before it is
		// counted. With the fallback of 100, a source is dropped from its 100th SYN within 60
		// seconds.
		ipt_security("-i %s -p tcp -m tcp --syn -m recent --set --name synflood -mrecent "
		             "--rcheck --name synflood --seconds 60 --hitcount %s -j %s",
		             w, fw_value_or(field::hitcount, "tcp_maxhit", "100").c_str(), drop);
		ipt_from_key(nullptr);
	}
	if (on("block_udpflood")) {
		ipt_from_key("udp_maxhit");
		// Packets within the rate return to the calling chain, and the rest reach the drop below.
		// The bucket belongs to the rule and not to a source, so all UDP senders on the WAN share
		// it.
		ipt_security("-i %s -p udp -m limit --limit %s/s -j RETURN", w,
		             fw_value_or(field::rate, "udp_maxhit", "5").c_str());
		ipt_from_key(nullptr);
		ipt_security("-i %s -p udp -j %s", w, drop);
	}
	if (on("block_pod")) {
		ipt_from_key("icmp_maxhit");
		// Type 8 is the echo request; replies to the router's own pings are not limited here.
		ipt_security("-i %s -p icmp --icmp-type 8 -m limit --limit %s/s -j RETURN", w,
		             fw_value_or(field::rate, "icmp_maxhit", "5").c_str());
		ipt_from_key(nullptr);
		ipt_security("-i %s -p icmp --icmp-type 8 -j %s", w, drop);
	}
}

// The append argument is ipt_input or ipt_forward, so both chains get the same rules with their
// own blocking time: 86400 seconds (a day) for INPUT and 3600 (an hour) for FORWARD.
static void portscan_rules(void (*append)(const char *, ...), const fw_inputs &in,
                           const char *seconds)
{
	const char *w = in.wan.c_str(), *drop = in.target.drop.c_str();
	// Must come before --remove: a source still inside its time is dropped here, and the next rule
	// then clears entries that have run out. Reversed, a blocked host would be forgotten at its
	// next packet.
	append("-i %s -m recent --name portscan --rcheck --seconds %s -j %s", w, seconds, drop);
	append("-i %s -m recent --name portscan --remove", w);
	append("-i %s -p tcp -m tcp --dport 139 -m recent --name portscan --set -j %s", w,
	       "portscan");
	// Five different high ports at weight 3 reach the threshold of 15.
	append("-i %s -m psd --psd-weight-threshold 15 --psd-hi-ports-weight 3 -j %s", w, drop);
}

// filter off, or not a gateway: only the management ports are closed on the WAN.
static void input_unfiltered(const fw_inputs &in)
{
	// Without a WAN name "-i" would have no argument, and the rule would not parse.
	if (in.wan.empty()) return;
	const char *w = in.wan.c_str();
	if (!in.remote_web) {
		std::string port = port_value("http_wanport");
		if (!port.empty())
			ipt_input("-p tcp -i %s --dport %s -j %s", w, port.c_str(), "tarpit");
		// These ports are closed in addition to the configured one, which may differ from them.
		for (const char *fixed : {"80", "443", "69"})
			ipt_input("-p tcp -i %s --dport %s -j %s", w, fixed, "tarpit");
	}
	if (!in.remote_ssh) {
		std::string port = port_value("sshd_port");
		if (!port.empty())
			ipt_input("-i %s -p tcp --dport %s -j %s", w, port.c_str(), "tarpit");
	}
	if (!in.remote_telnet) ipt_input("-p tcp -i %s --dport 23 -j %s", w, "tarpit");
}

static void input_filtered(const fw_inputs &in)
{
	const char *w = in.wan.c_str(), *l = in.lan.c_str(), *la = in.lan_addr.c_str();
	const char *accept = in.target.accept.c_str(), *drop = in.target.drop.c_str();
	std::string proto = nvram_safe_get("wan_proto");
	// Placed early so that replies and running connections skip the rules below, which then mostly
	// judge new ones.
	ipt_input("-m state --state RELATED,ESTABLISHED -j %s", accept);
	if (on("filter_invalid")) ipt_input("-m state --state INVALID -j %s", drop);
	if (on("dtag_vlan8") && on("wan_vdsl")) {
		std::string from = nvram_safe_get("tvnicfrom");
		if (fw_ok(field::ifname, from, "tvnicfrom"))
			ipt_input("-i %s -j %s", from.c_str(), accept);
	}
	// Has to precede the accept of port 1723: logbrute returns while a source is under its limit,
	// and the accept then lets it in.
	if (on("pptpd_enable") && on("limit_pptp"))
		ipt_input("-i %s -p tcp --dport %d -j logbrute", w, 1723);
	if (proto == "dhcp" || proto == "dhcp_auth")
		ipt_input("-i %s -p udp --sport 67 --dport 68 -j %s", w, accept);
	if (on("pptpd_enable") || on("pptpd_client_enable") || proto == "pptp") {
		ipt_input("-i %s -p tcp --dport %d -j %s", w, 1723, accept);
		ipt_input("-i %s -p 47 -j %s", w, accept);
		// In lockdown the LAN keeps DHCP and connections already tracked. The drop works because
		// it stands before the general accept for the LAN further down.
		if (on("pptpd_lockdown")) {
			ipt_input("-i %s -p udp --sport 67 --dport 68 -j %s", l, accept);
			ipt_input("-i %s -j %s", l, drop);
		}
	}
	if (on("openvpn_enable")) {
		std::string ovpn = nvram_safe_get("openvpn_proto");
		std::string port = port_value("openvpn_port");
		if (one_of(ovpn, {"udp", "udp4", "udp6"}) && !port.empty())
			ipt_input("-i %s -p udp --dport %s -j %s", w, port.c_str(), accept);
		if (one_of(ovpn, {"tcp-server", "tcp4-server", "tcp6-server"}) && !port.empty())
			ipt_input("-i %s -p tcp --dport %s -j %s", w, port.c_str(), accept);
		// The format gives "tun2". The second rule goes to FORWARD from here, ahead of what
		// forward_chain adds later.
		if (nvram_match("openvpn_tuntap", "tun")) {
			ipt_input("-i %s2 -j %s", "tun", accept);
			ipt_forward("-i %s2 -j %s", "tun", accept);
		}
	}
	if (!nvram_match("dr_wan_rx", "0") && !nvram_empty("dr_wan_rx"))
		ipt_input("-p udp -i %s --dport %d -j %s", w, 520, accept);
	if (!nvram_match("dr_lan_rx", "0") && !nvram_empty("dr_lan_rx"))
		ipt_input("-p udp -i %s --dport %d -j %s", l, 520, accept);
	for (const auto &ifname : ifname_words("no_route_if"))
		ipt_input("-p udp -i %s --dport %d -j %s", ifname.c_str(), 520, drop);
	// Protocol 41 is IPv6 carried inside IPv4, as tunnels use it.
	if (on("ipv6_enable")) ipt_input("-i %s -p 41 -j %s", w, accept);
	std::string mode = nvram_safe_get("wk_mode");
	if (mode == "ospf") ipt_input("-i %s -p ospf -j %s", w, accept);
	if (mode == "bgp") ipt_input("-i %s -p tcp --dport 179 -j %s", w, accept);
	if (mode == "olsr") ipt_input("-i %s -p udp --dport 698 -j %s", w, accept);
	for (const char *radio : {"wl0", "wl1"}) {
		int nat = nvram_ngeti("%s_br1_nat", radio);
		if (nvram_ngeti("%s_br1_enable", radio) == 1 && nat != 1 && nat != 2)
			ipt_input("-i br1 -j %s", accept);
	}
	// A source-restricted service accepts only the connections its DNAT let in: a WAN host
	// outside the range must not reach the LAN address directly.
	const char *dnat_only = in.remote_restricted ? " -m conntrack --ctstate DNAT" : "";
	// DNAT happens before INPUT, so a redirected connection already carries the LAN address as its
	// destination, and -d compares with that.
	if (in.remote_web)
		ipt_input("-i %s -p tcp -d %s --dport %d%s -j %s", w, la, in.mgmt_port, dnat_only,
		          accept);
	if (in.remote_ssh) {
		std::string port = nvram_safe_get("sshd_port");
		if (on("limit_ssh"))
			ipt_input("-i %s -p tcp -d %s --dport %s -j logbrute", w, la, port.c_str());
		ipt_input("-i %s -p tcp -d %s --dport %s%s -j %s", w, la, port.c_str(), dnat_only,
		          accept);
	}
	if (in.remote_telnet) {
		if (on("limit_telnet"))
			ipt_input("-i %s -p tcp -d %s --dport 23 -j logbrute", w, la);
		ipt_input("-i %s -p tcp -d %s --dport 23%s -j %s", w, la, dnat_only, accept);
	}
	bool block_icmp = !nvram_match("filter", "off") && on("block_wan");
	ipt_input("-i %s -p icmp -j %s", w, block_icmp ? drop : accept);
	ipt_input("-i %s -p igmp -j %s", w, in.multicast ? accept : drop);
	if (on("snmpd_enable") && (nvram_matchi("block_snmp", 0) || nvram_match("filter", "off")))
		ipt_input("-i %s -p udp --dport 161 -j %s", w, accept);
	// When port 113 is let through and nothing listens, the caller gets a refusal at once and need
	// not wait for a timeout.
	if (nvram_matchi("block_ident", 0) || nvram_match("filter", "off"))
		ipt_input("-i %s -p tcp --dport %d -j %s", w, 113, accept);
	ipt_input("-i lo -m state --state NEW -j ACCEPT");
	ipt_input("-i %s -m state --state NEW -j %s", l, accept);
	for (const auto &ifname : ifname_words("no_firewall_if"))
		ipt_input("-i %s -m state --state NEW -j %s", ifname.c_str(), accept);
	isolation_input(in);
	bridge_rules(in, "INPUT", false);
	// The chain's policy is ACCEPT, so this jump is what closes the router. An INPUT accept
	// appended after it would have no effect.
	ipt_input("-j %s", "tarpit");
	for (const char *radio : {"wl0", "wl1"}) {
		if (nvram_ngeti("%s_br1_enable", radio) == 1 &&
		    nvram_ngeti("%s_br1_nat", radio) != 1 && !nvram_matchi("wl_br1_nat", 2))
			ipt_chain("OUTPUT -o br1 -j %s", accept);
	}
	bridge_rules(in, "OUTPUT", false);
}

// Access restrictions are present when a rule filters web hosts or URLs, or is in force.
static bool restrictions_present()
{
	// The range matches the twenty grp_ and advgrp_ chains that build_filter declares.
	for (int n = 1; n <= 20; n++) {
		if (!nvram_empty(fw_key("filter_web_host%d", n)) ||
		    !nvram_empty(fw_key("filter_web_url%d", n)))
			return true;
		std::string rule = nvram_nget("filter_rule%d", n);
		// Compares the first seven characters, so "$STAT:1" followed by more fields counts, and an
		// empty or shorter rule does not.
		if (rule.compare(0, 7, "$STAT:1") == 0 || rule.compare(0, 7, "$STAT:2") == 0)
			return true;
	}
	return false;
}

static void forward_chain(const fw_inputs &in)
{
	const char *w = in.wan.c_str(), *l = in.lan.c_str();
	const char *accept = in.target.accept.c_str(), *drop = in.target.drop.c_str();
	// Looks at the filter key alone, while build_filter also requires a gateway before it filters
	// INPUT.
	bool filtering = !nvram_match("filter", "off");
	if (on("chilli_enable") || on("hotss_enable")) {
		const char *key = on("hotss_enable") ? "hotss_interface" : "chilli_interface";
		insmod("xt_coova");
		std::string ifname = nvram_safe_get(key);
		if (fw_ok(field::ifname, ifname, key)) {
			ipt_forward("-i %s -m coova --name chilli -j ACCEPT", ifname.c_str());
			ipt_forward("-o %s -m coova --name chilli --dest -j ACCEPT",
			            ifname.c_str());
		}
	}
	if (on("block_portscan")) portscan_rules(ipt_forward, in, "3600");
	ipt_forward("-j SECURITY");
	// Decides where established traffic is accepted: early when there are no restrictions,
	// otherwise after lan2wan. A web request travels in packets that follow the handshake and are
	// already ESTABLISHED, so an early accept would carry it past host and URL filters.
	bool restricted = restrictions_present();
	if (on("openvpncl_enable") && on("openvpncl_killswitch") &&
	    !nvram_match("openvpncl_spbr", "1")) {
		// Stands ahead of both accepts for established traffic, so connections already running out
		// through the WAN are cut too.
		ipt_forward("-o %s -j %s", w, drop);
		vx_loginfo("openvpn", "General Killswitch for OpenVPN enabled via Firewall");
	}
	for (const auto &other : in.others)
		if (other.isolated)
			ipt_forward("-i %s -d %s/%s -m state --state NEW -j %s", other.name.c_str(),
			            in.lan_addr.c_str(), in.lan_mask.c_str(), drop);
	if (!restricted) ipt_forward("-m state --state RELATED,ESTABLISHED -j %s", accept);
	if (on("filter_invalid"))
		ipt_forward("! -s %s -o %s -p tcp -m state --state INVALID -j %s",
		            in.wan_addr.c_str(), w, "tarpit");
	ipt_forward("-j upnp");
	std::string tvnic = nvram_safe_get("tvnicfrom");
	bool tvnic_ok = valid_ifname(tvnic);
	if (on("dtag_vlan8") && on("wan_vdsl") && fw_ok(field::ifname, tvnic, "tvnicfrom")) {
		ipt_forward("-i %s -j %s", tvnic.c_str(), accept);
		ipt_forward("-o %s -j %s", tvnic.c_str(), accept);
	}
	for (const auto &other : in.others)
		if (other.routed && nvram_nmatch("1", "%s_nat", other.name.c_str()))
			ipt_forward("-i %s -j lan2wan", other.name.c_str());
	ipt_forward("-j lan2wan");
	if (filtering && in.webfilter && !in.wan.empty()) {
		insmod("ipt_webstr");
		ipt_forward("-i %s -o %s -p tcp -m webstr --content %d -j %s", l, w, in.webfilter,
		            in.target.tcp_reject.c_str());
	}
	if (restricted) ipt_forward("-m state --state RELATED,ESTABLISHED -j %s", accept);
	ipt_forward("-i %s -o %s -j %s", l, l, accept);
	if (on("pptpd_lockdown")) ipt_forward("-i %s -j %s", l, drop);
	if (filtering) {
		for (const auto &entry : words(nvram_safe_get("filter_port"))) {
			if (entry.size() > 255) continue;
			auto proto = getentrybyidx(entry, 0), first = getentrybyidx(entry, 1),
			     last = getentrybyidx(entry, 2);
			if (!proto || !first || !last || *proto == "disable") continue;
			auto a = parse_port(*first), b = parse_port(*last);
			if (!a || !b) {
				refused("filter_port", "firewall rule");
				continue;
			}
			// Ports may be given in either order: 90 and 80 become 80:90, since iptables does not
			// take a reversed range.
			int lo = std::min(*a, *b), hi = std::max(*a, *b);
			// "both" produces two rules. TCP goes to tarpit and UDP straight to the drop target,
			// as tarpitting works for TCP alone.
			if (*proto == "tcp" || *proto == "both")
				ipt_forward("-i %s -p tcp --dport %d:%d -j %s", l, lo, hi,
				            "tarpit");
			if (*proto == "udp" || *proto == "both")
				ipt_forward("-i %s -p udp --dport %d:%d -j %s", l, lo, hi, drop);
		}
	}
	std::string mode = nvram_safe_get("wk_mode");
	if (mode == "ospf") ipt_forward("-p ospf -j %s", accept);
	// Either BGP peer may open the connection, so port 179 is accepted as source and as
	// destination.
	if (mode == "bgp") {
		ipt_forward("-p tcp --sport 179 -j %s", accept);
		ipt_forward("-p tcp --dport 179 -j %s", accept);
	}
	if (mode == "olsr") {
		ipt_forward("-p udp --dport 698 -j %s", accept);
		ipt_forward("-p udp --sport 698 -j %s", accept);
	}
	if (on("wl0_br1_enable")) {
		int nat = nvram_geti("wl0_br1_nat");
		// With 1, br0 may open connections to br1 and gets only replies back; with 2 the roles are
		// swapped. Other values let br1 reach br0 freely.
		if (nat == 1) {
			ipt_forward("-i br0 -o br1 -j %s", accept);
			ipt_forward("-o br0 -i br1 -m state --state ESTABLISHED,RELATED -j %s",
			            accept);
		} else if (nat == 2) {
			ipt_forward("-o br0 -i br1 -j %s", accept);
			ipt_forward("-i br0 -o br1 -m state --state ESTABLISHED,RELATED -j %s",
			            accept);
		} else {
			ipt_forward("-i br1 -o br0 -j %s", accept);
		}
		if (!in.wan.empty()) ipt_forward("-i br1 -o %s -j %s", w, accept);
	}
	if (filtering && !in.wan.empty()) {
		int bits = getmask(in.lan_mask.c_str());
		if (on("pptp_pass")) {
			ipt_forward("-o %s -s %s/%d -p tcp --dport %d -j %s", w,
			            in.lan_addr.c_str(), bits, 1723, accept);
			ipt_forward("-o %s -s %s/%d -p gre -j %s", w, in.lan_addr.c_str(), bits,
			            accept);
		}
		if (nvram_matchi("pptp_pass", 0))
			ipt_forward("-o %s -p tcp --dport %d -j %s", w, 1723, "tarpit");
		if (nvram_matchi("l2tp_pass", 0))
			ipt_forward("-o %s -p udp --dport %d -j %s", w, 1701, "tarpit");
		if (nvram_matchi("ipsec_pass", 0))
			ipt_forward("-o %s -p udp --dport %d -j %s", w, 500, "tarpit");
	}
	std::string proto = nvram_safe_get("wan_proto");
	bool tv = (on("dtag_vlan8") && on("wan_vdsl")) ||
	          (one_of(proto, {"pptp", "l2tp", "pppoe_dual"}) && on("pptp_iptv") && tvnic_ok &&
	           ifexists(tvnic.c_str()));
	// Multicast comes in from one side: the TV interface when that setup is active, else the WAN.
	// An active TV setup with an invalid interface name gets no rule.
	if (in.multicast) {
		if (tv && tvnic_ok)
			ipt_forward("-i %s -p udp --destination %s -j %s", tvnic.c_str(),
			            "224.0.0.0/4", accept);
		else if (!tv && !in.wan.empty())
			ipt_forward("-i %s -p udp --destination %s -j %s", w, "224.0.0.0/4",
			            accept);
	}
	forward_buffer_write();
	if (!in.wan.empty()) {
		ipt_forward("-i %s -o %s -j TRIGGER --trigger-type in", w, l);
		ipt_forward("-i %s -j trigger_out", l);
	}
	// The DMZ address is the LAN prefix with the key's text appended, so dmz_ipaddr holds just the
	// last part.
	if (in.dmz)
		ipt_forward("-o %s -d %s%s -j %s", l, in.lan_prefix.c_str(),
		            nvram_safe_get("dmz_ipaddr").c_str(), accept);
	for (const auto &other : in.others) {
		const char *i = other.name.c_str();
		if (other.isolated) {
			ipt_forward("-i br0 -o %s -m state --state NEW -j %s", i, drop);
			// Inserted with -I at the head of INPUT, because isolation_input has already appended
			// a drop of NEW for this interface, and a rule added after it would not be reached.
			if (on("privoxy_transp_enable"))
				ipt_line("-I INPUT -i %s -d %s/%s -p tcp --dport 8118 -j %s", i,
				         in.lan_addr.c_str(), in.lan_mask.c_str(), accept);
		}
		if (!in.wan.empty()) {
			ipt_forward("-i %s -o %s -j TRIGGER --trigger-type in", w, i);
			ipt_forward("-i %s -j trigger_out", i);
			ipt_forward("-i %s -m state --state NEW -j %s", i, accept);
		}
	}
	ipt_forward("-i %s -m state --state NEW -j %s", l, accept);
	bridge_rules(in, "FORWARD", true);
	// With filtering off there is no closing rule, and what is left passes by the ACCEPT policy.
	if (filtering) ipt_forward("-j %s", "tarpit");
	build_access_restrictions(in);
	port_triggers(in);
}

static void logging_chains(const fw_inputs &in)
{
	static const char *opts = "--log-tcp-sequence --log-tcp-options --log-ip-options";
	// LOG does not end the walk through the chain, so the packet goes on to the verdict below.
	// Matching NEW keeps this to the start of connections.
	if (on("log_accepted"))
		ipt_chain("logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \" %s",
		          opts);
	ipt_chain("logaccept -j ACCEPT");
	if (on("log_dropped")) {
		ipt_chain("logdrop -m state --state NEW -j LOG --log-prefix \"DROP \" %s", opts);
		if (has_gateway() && on("filter_invalid"))
			ipt_chain(
			    "logdrop -m state --state INVALID -j LOG --log-prefix \"DROP \" %s",
			    opts);
	}
	ipt_chain("logdrop -j DROP");
	if (on("log_rejected")) {
		ipt_chain("logreject -j LOG --log-prefix \"REJECT \" --log-ip-options");
		ipt_chain("logreject_tcp -j LOG --log-prefix \"REJECT \" %s", opts);
	}
	ipt_chain("logreject -j REJECT");
	// A tcp-reset is legal only in a rule limited to TCP, which is why rejected TCP has a chain of
	// its own.
	ipt_chain("logreject_tcp -p tcp -j REJECT --reject-with tcp-reset");
	(void)in;
}

void build_filter(const fw_inputs &in)
{
	bool brute = brute_force_limited();
	// User chains are declared with "-" before any rule jumps to them; policies exist for the
	// built-in chains alone.
	ipt_line("*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT "
	         "[0:0]\n:SECURITY - [0:0]\n:tarpit - [0:0]\n:portscan - [0:0]");
	// Declared under the same log_level test that fills these chains near the end; the two tests
	// must stay alike.
	if (in.log_level >= 1)
		ipt_line(":logaccept - [0:0]\n:logdrop - [0:0]\n:logreject - [0:0]\n:logreject_tcp "
		         "- [0:0]");
	ipt_line(":trigger_out - [0:0]\n:upnp - [0:0]\n:lan2wan - [0:0]");
	for (int n = 1; n <= 20; n++) {
		ipt_line(":grp_%d - [0:0]", n);
		ipt_line(":advgrp_%d - [0:0]", n);
	}
	if (brute) {
		ipt_line(":logbrute - [0:0]");
		// Records the source, then returns while it has fewer than four hits in 60 seconds. Three
		// quick attempts therefore go back to the caller's accept, and the fourth moves on to the
		// rules below.
		ipt_chain("logbrute -m recent --set --name BRUTEFORCE --rsource");
		ipt_chain(
		    "logbrute -m recent ! --update --seconds 60 --hitcount 4 --name BRUTEFORCE "
		    "--rsource -j RETURN");
		ipt_chain("logbrute -m limit --limit 1/min --limit-burst 1 -j RETURN");
		if (on("log_enable") && on("log_dropped"))
			ipt_chain("logbrute -j LOG --log-prefix \"[DROP BRUTEFORCE] : \" "
			          "--log-tcp-options --log-ip-options");
		ipt_chain("logbrute -j DROP");
	}
	ipt_chain("portscan -j LOG --log-prefix \"portscan:\"");
	ipt_chain("portscan -j %s", in.target.drop.c_str());
	// While the WAN is down FORWARD gets no rules here, and INPUT keeps just the isolation of the
	// other networks.
	if (!wanactive(in.wan_addr)) {
		ipt_input("-j SECURITY");
		isolation_input(in);
	} else {
		security_chain(in);
		if (on("block_portscan")) portscan_rules(ipt_input, in, "86400");
		ipt_input("-j SECURITY");
		if (nvram_match("filter", "off") || !has_gateway())
			input_unfiltered(in);
		else
			input_filtered(in);
		forward_chain(in);
	}
	// TARPIT takes TCP when enabled; UDP and other protocols fall to the drop target on the next
	// line.
	if (nvram_match("block_tarpit", "1")) ipt_chain("tarpit -p tcp -j TARPIT");
	ipt_chain("tarpit -j %s", in.target.drop.c_str());
	if (in.log_level >= 1) logging_chains(in);
	// iptables-restore applies the table at this line, so rules for it must be written before.
	ipt_line("COMMIT");
}
