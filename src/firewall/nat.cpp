// The nat section: remote management, DNS redirection, one-to-one NAT, UPnP mappings, port
// forwards, port-range forwards, DMZ (PREROUTING); masquerading and NAT loopback
// (POSTROUTING); the port triggers of the filter section; the one-to-one NAT aliases.
#include "firewall/firewall.h"

#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"

#include <optional>
#include <sys/socket.h>

// Turns the IPv4 settings into nat rules and the filter lines that go with them. nat_prerouting
// writes the translations of incoming packets and nat_postrouting those of outgoing ones;
// one_to_one_nat serves both, chosen by its mode. A forward usually takes two parts, a DNAT rule
// and a line for the filter section collected by forward_buffer_line, so nat_prerouting has to
// call forward_buffer_new before the first forward. ipt_from_key marks which setting the following
// rules come from, and nullptr ends that. Since the first matching nat rule decides, the order of
// the calls sets the priority.
void dns_redirect(const fw_inputs &in, const std::string &skip)
{
	if (nvram_matchi("dnsmasq_enable", 1)) {
		// The target names port 53 because the port changes from 853. The plain redirect below
		// names none, as a DNAT without a port keeps the one the packet had.
		if (nvram_matchi("dns_redirectdot", 1)) {
			ipt_prerouting("-i %s -p udp --dport 853 -j DNAT --to %s:53",
			               in.lan.c_str(), in.lan_addr.c_str());
			ipt_prerouting("-i %s -p tcp --dport 853 -j DNAT --to %s:53",
			               in.lan.c_str(), in.lan_addr.c_str());
		}
		if (nvram_matchi("dns_redirect", 1)) {
			ipt_prerouting("-i %s -p udp --dport 53 -j DNAT --to %s", in.lan.c_str(),
			               in.lan_addr.c_str());
			ipt_prerouting("-i %s -p tcp --dport 53 -j DNAT --to %s", in.lan.c_str(),
			               in.lan_addr.c_str());
		}
	}
	// This part does not depend on dnsmasq_enable: an interface can send its DNS to a server of
	// its own.
	for (const auto &ifname : words(in.iflist)) {
		if (ifname == skip || ifname == in.lan || !valid_ifname(ifname)) continue;
		if (!nvram_nmatch("1", "%s_dns_redirect", ifname.c_str())) continue;
		std::string to = nvram_nget("%s_dns_ipaddr", ifname.c_str());
		// A missing, malformed or all-zero server address falls back to the router's LAN address.
		if (!valid_ipv4(to) || to == "0.0.0.0") to = in.lan_addr;
		ipt_prerouting("-i %s -p udp --dport 53 -j DNAT --to %s", ifname.c_str(),
		               to.c_str());
		ipt_prerouting("-i %s -p tcp --dport 53 -j DNAT --to %s", ifname.c_str(),
		               to.c_str());
	}
}

// An alias address one_to_one_nat no longer wants (its entry removed, turned off or moved)
// is taken off the WAN: the router must not keep answering on it.
static void remove_aliases(const std::string &wan, const std::vector<std::string> &wanted)
{
	// Label and address are compared as a pair, so a wanted address sitting on the wrong label is
	// removed too, and one_to_one_nat then sets it on the right one.
	for (const auto &[label, address] : alias_addresses(wan.c_str())) {
		bool keep = false;
		for (const auto &w : wanted) keep = keep || w == label + " " + address;
		if (!keep) eval_va("ifconfig", label, "0.0.0.0");
	}
}

// Mode 1 writes just the SNAT rules for POSTROUTING. Mode 0 writes the DNAT rules and the filter
// lines, then brings the alias addresses on the WAN interface in step with the entries.
void one_to_one_nat(const fw_inputs &in, int mode)
{
	int number = 0;
	std::vector<std::string> wanted; // "label address"
	for (const auto &entry : words(nvram_safe_get("forward_ip"))) {
		// name : state : external address : internal address
		std::vector<std::string> f = entry_fields(entry);
		if (f.size() < 4) continue;
		const std::string &external = f[2], &internal = f[3];
		// The number is taken before the checks, so an entry that is off or refused still uses one
		// up. With the first entry off, the second one gets label 1, and switching the first on
		// again does not move it.
		int alias = number++;
		if (!fw_ok(field::addr, external, "forward_ip") ||
		    !fw_ok(field::addr, internal, "forward_ip"))
			continue;
		bool enabled = f[1] != "off";
		const char *w = in.wan.c_str(), *i = internal.c_str(), *e = external.c_str();
		if (mode == 1) {
			// The reverse of the DNAT: connections opened by the internal host leave with its
			// external address.
			if (enabled) ipt_postrouting("-o %s -s %s -j SNAT --to-source %s", w, i, e);
			continue;
		}
		if (enabled) {
			wanted.push_back(vx_snprintf("%s:%d %s", w, alias, e));
			ipt_prerouting("-i %s -d %s -j DNAT --to-destination %s", w, e, i);
		}
		// The filter table sees the packet after DNAT, so the line matches the internal address.
		// An entry that is off sends such packets to tarpit.
		forward_buffer_line("-A FORWARD -i %s -d %s -j %s", w, i,
		                    enabled ? in.target.accept.c_str() : "tarpit");
	}
	// The aliases are handled in mode 0 alone, and ifconfig is not run with an interface name that
	// fails the check.
	if (mode == 1 || !valid_ifname(in.wan)) return;
	// Stale ones first: an address moves to another label when an entry before it goes.
	remove_aliases(in.wan, wanted);
	// The label holds no blank, so splitting the text gives back exactly label and address. The
	// host netmask keeps the alias from adding a network route on the WAN.
	for (const auto &alias : wanted) {
		auto label_address = words(alias);
		eval_va("ifconfig", label_address[0], label_address[1], "netmask",
		        "255.255.255.255", "up");
	}
}

void alias_cleanup(const std::string &wan)
{
	// An empty list of wanted addresses makes each alias on the interface a stale one.
	if (valid_ifname(wan)) remove_aliases(wan, {});
}

// external port > internal address : internal port (:|,) protocol (:|,) state [(:|,) text]
static void upnp_mapping(const fw_inputs &in, const char *ifname, std::string_view value,
                         const char *key)
{
	// For example, "8080-8090>20:80,tcp,on" splits into the external port text "8080-8090", the
	// address "20" and the rest "80,tcp,on", which the loop below cuts into port, protocol and
	// state.
	size_t gt = value.find('>');
	if (gt == std::string_view::npos) return;
	std::string_view rest = value.substr(gt + 1);
	size_t colon = rest.find(':');
	if (colon == std::string_view::npos) return;
	std::string_view external = value.substr(0, gt), address = rest.substr(0, colon);
	rest.remove_prefix(colon + 1);
	std::string_view fields[3];
	for (int n = 0; n < 3; n++) {
		size_t sep = rest.find_first_of(":,");
		// The state may end the text, but the port and the protocol must each be followed by a
		// separator; otherwise the mapping is dropped.
		if (sep == std::string_view::npos && n < 2) return;
		fields[n] = rest.substr(0, sep);
		if (sep == std::string_view::npos) break;
		rest.remove_prefix(sep + 1);
	}
	std::string_view proto = fields[1], state = fields[2];
	// Of a range just the first port is used: "8080-8090" becomes "8080". Without a dash the text
	// stays whole.
	external = external.substr(0, external.find('-'));
	std::string_view internal = fields[0].substr(0, fields[0].find('-'));
	auto last_dot = address.rfind('.');
	// Just the last part of the address is read, 1 to 254, and put behind the LAN prefix later. A
	// mapping therefore points into the LAN whatever network its text names.
	auto host = parse_int(
	    last_dot == std::string_view::npos ? address : address.substr(last_dot + 1), 1, 254);
	if (!host) return;
	if (!fw_ok(field::port, external, key) || !fw_ok(field::port, internal, key)) return;
	bool enabled = state != "off";
	const char *w = in.wan_addr.c_str(), *p = in.lan_prefix.c_str();
	std::string e(external), i(internal);
	int h = static_cast<int>(*host);
	if (proto == "tcp" || proto == "both") {
		if (enabled)
			ipt_upnp("-i %s -p tcp -d %s --dport %s -j DNAT --to-destination %s%d:%s",
			         ifname, w, e.c_str(), p, h, i.c_str());
		// Written for a disabled mapping too, with a blocking target in place of accept. UDP below
		// uses the drop target instead of tarpit, as TARPIT works on TCP.
		forward_buffer_line("-A upnp -i %s -p tcp -m tcp -d %s%d --dport %s -j %s", ifname,
		                    p, h, i.c_str(), enabled ? in.target.accept.c_str() : "tarpit");
	}
	if (proto == "udp" || proto == "both") {
		if (enabled)
			ipt_upnp("-i %s -p udp -d %s --dport %s -j DNAT --to-destination %s%d:%s",
			         ifname, w, e.c_str(), p, h, i.c_str());
		forward_buffer_line("-A upnp -i %s -p udp -m udp -d %s%d --dport %s -j %s", ifname,
		                    p, h, i.c_str(),
		                    enabled ? in.target.accept.c_str() : in.target.drop.c_str());
	}
}

// Writes one protocol's share of an entry: the DNAT when it is enabled, and a filter line in
// either case. The strings must already be checked, since they go into the rule text as they are.
static void forward_spec_rule(const fw_inputs &in, const char *p, const std::string &source,
                              const std::string &external, const std::string &address,
                              const std::string &internal, bool enabled)
{
	const char *w = in.wan.c_str(), *s = source.c_str(), *e = external.c_str(),
	           *a = address.c_str(), *i = internal.c_str();
	if (enabled) {
		if (!source.empty())
			ipt_prerouting(
			    "-p %s -m %s -s %s -d %s --dport %s -j DNAT --to-destination "
			    "%s:%s",
			    p, p, s, in.wan_addr.c_str(), e, a, i);
		else
			ipt_prerouting(
			    "-p %s -m %s -d %s --dport %s -j DNAT --to-destination %s:%s", p, p,
			    in.wan_addr.c_str(), e, a, i);
		// Matches by interface instead of destination, so it also takes packets that arrive on the
		// WAN for an address other than wan_addr.
		if (in.dual_access)
			ipt_prerouting(
			    "-i %s -p %s -m %s --dport %s -j DNAT --to-destination %s:%s", w, p, p,
			    e, a, i);
	}
	const char *target = enabled ? in.target.accept.c_str() : "tarpit";
	// A forward to the router's own LAN address is delivered locally and passes INPUT, not
	// FORWARD. It is inserted at the top so that it comes before the rules already in that chain.
	bool own = address == in.lan_addr;
	// Every field was checked (interface, address, net, port): a line stays well within the
	// 255 characters a rule line may have.
	if (own && !source.empty())
		forward_buffer_line("-I INPUT -p %s -m %s -s %s -d %s --dport %s -j %s", p, p, s, a,
		                    i, target);
	else if (own)
		forward_buffer_line("-I INPUT -i %s -p %s -m %s -d %s --dport %s -j %s", w, p, p, a,
		                    i, target);
	else if (!source.empty())
		forward_buffer_line("-A FORWARD -p %s -m %s -s %s -d %s --dport %s -j %s", p, p, s,
		                    a, i, target);
	else
		forward_buffer_line("-A FORWARD -i %s -p %s -m %s -d %s --dport %s -j %s", w, p, p,
		                    a, i, target);
}

static void forward_specs(const fw_inputs &in)
{
	for (const auto &entry : words(nvram_safe_get("forward_spec"))) {
		if (entry.size() > 255) {
			refused("forward_spec", "firewall rule");
			continue;
		}
		std::vector<std::string> f = entry_fields(entry);
		// An incomplete entry is passed over without a call to refused, unlike one that is too
		// long.
		if (f.size() < 6) continue;
		// Gives a six-field entry an empty seventh, so that the reference to the source below has
		// something to refer to.
		f.resize(7); // the source is optional
		const std::string &proto = f[2], &external = f[3], &address = f[4],
		                  &internal = f[5], &source = f[6];
		// The external and internal port may each be a range, written as a:b.
		auto ext = parse_port_range(external);
		// The tests stop at the first failure, so after a bad external range the fw_ok checks are
		// not made.
		if (!ext || !fw_ok(field::port, internal, "forward_spec") ||
		    !fw_ok(field::addr, address, "forward_spec") ||
		    (!source.empty() && !fw_ok(field::net, source, "forward_spec"))) {
			if (!ext) refused("forward_spec", "firewall rule");
			continue;
		}
		// A range with equal ends is written as one port: 5000 to 5000 gives "5000", 5000 to 5010
		// gives "5000:5010".
		std::string e = ext->first == ext->second
		                    ? std::to_string(ext->first)
		                    : vx_snprintf("%d:%d", ext->first, ext->second);
		std::string i = std::to_string(*parse_port(internal));
		bool enabled = f[1] != "off";
		// A port match needs a protocol, so "both" becomes two sets of rules.
		if (proto == "tcp" || proto == "both")
			forward_spec_rule(in, "tcp", source, e, address, i, enabled);
		if (proto == "udp" || proto == "both")
			forward_spec_rule(in, "udp", source, e, address, i, enabled);
	}
}

static void forward_ports(const fw_inputs &in)
{
	// The setting holds the part of the address after the LAN prefix; joined here, it can be
	// compared with the full addresses below.
	std::string dmz_host = in.lan_prefix + nvram_safe_get("dmz_ipaddr");
	for (const auto &entry : words(nvram_safe_get("forward_port"))) {
		std::vector<std::string> f = entry_fields(entry);
		if (f.size() < 6) continue;
		std::string address = f[5];
		// An entry may give just the host number: "20" is put behind the LAN prefix. Fifteen
		// characters are the longest dotted IPv4 address.
		if (!valid_ipv4(address) && parse_int(address, 1, 254))
			address = (in.lan_prefix + address).substr(0, 15);
		auto span = port_span(f[3], f[4], "forward_port");
		if (!span || !fw_ok(field::addr, address, "forward_port")) continue;
		bool enabled = f[1] != "off";
		// Like with like: a full address against the DMZ host's full address.
		bool dmz_host_rule = in.dmz && address == dmz_host;
		const char *w = in.wan.c_str(), *a = address.c_str(), *wa = in.wan_addr.c_str(),
		           *r = span->c_str();
		const std::string &proto = f[2];
		if (proto == "tcp" || proto == "both") {
			if (enabled) {
				// The target has no port, so each port of the range keeps its number: a packet for
				// 5005 in 5000:5010 arrives at the host on 5005.
				ipt_prerouting(
				    "-p tcp -d %s --dport %s -j DNAT --to-destination %s", wa, r,
				    a);
				if (in.dual_access)
					ipt_prerouting("-i %s -p tcp --dport %s -j DNAT "
					               "--to-destination %s",
					               w, r, a);
			}
			// A disabled forward normally writes a drop line. For the DMZ host it writes nothing,
			// because the drop would close a port that the DMZ is there to open.
			if (enabled || !dmz_host_rule)
				forward_buffer_line(
				    "-A FORWARD -i %s -p tcp -m tcp -d %s --dport %s -j %s", w, a,
				    r, enabled ? in.target.accept.c_str() : in.target.drop.c_str());
		}
		if (proto == "udp" || proto == "both") {
			if (enabled) {
				ipt_prerouting(
				    "-p udp -d %s --dport %s -j DNAT --to-destination %s", wa, r,
				    a);
				if (in.dual_access)
					ipt_prerouting("-i %s -p udp -m udp --dport %s -j DNAT "
					               "--to-destination %s",
					               w, r, a);
				forward_buffer_line(
				    "-A FORWARD -i %s -p udp -m udp -d %s --dport %s -j %s", w, a,
				    r, in.target.accept.c_str());
			} else if (!dmz_host_rule) {
				forward_buffer_line(
				    "-A FORWARD -i %s  -p udp -m udp -d %s --dport %s -j %s", w, a,
				    r, in.target.drop.c_str());
			}
		}
	}
}

// The remote-management DNAT of one service: from anywhere, or one rule per source block.
static void remote_dnat(const fw_inputs &in, const std::string &wanport, const std::string &to)
{
	bool restricted;
	// When access is restricted and the list of blocks is empty, the loop below writes no rule and
	// the service gets no translation.
	std::string blocks = remote_source_blocks(&restricted);
	if (!restricted) {
		ipt_prerouting("-p tcp -d %s --dport %s -j DNAT --to-destination %s",
		               in.wan_addr.c_str(), wanport.c_str(), to.c_str());
		return;
	}
	for (const auto &block : words(blocks))
		ipt_prerouting("-p tcp -s %s -d %s --dport %s -j DNAT --to-destination %s",
		               block.c_str(), in.wan_addr.c_str(), wanport.c_str(), to.c_str());
}

void nat_prerouting(const fw_inputs &in)
{
	// The WAN is passed as the interface to skip, so DNS queries arriving there are not
	// redirected.
	dns_redirect(in, in.wan);
	// Remote management comes before the forwards, so on a port used by both the router's own
	// service wins.
	if (in.remote_web)
		remote_dnat(in, nvram_safe_get("http_wanport"),
		            vx_snprintf("%s:%d", in.lan_addr.c_str(), in.mgmt_port));
	if (in.remote_ssh)
		remote_dnat(in, nvram_safe_get("sshd_wanport"),
		            in.lan_addr + ":" + nvram_safe_get("sshd_port"));
	if (in.remote_telnet)
		remote_dnat(in, nvram_safe_get("telnet_wanport"), in.lan_addr + ":23");
	// Pings to the WAN address are sent to the LAN address, so the filter rules see them with that
	// destination.
	ipt_prerouting("-p icmp -d %s -j DNAT --to-destination %s", in.wan_addr.c_str(),
	               in.lan_addr.c_str());
	forward_buffer_new();
	if (has_gateway()) {
		writeprocsysnet("netfilter/nf_conntrack_helper",
		                nvram_default_get("net.netfilter.nf_conntrack_helper", "1"));
		ipt_from_key("forward_ip");
		one_to_one_nat(in, 0);
		if (nvram_matchi("upnp_enable", 1)) {
			const char *ifname = in.wan.empty() ? "br0" : in.wan.c_str();
			// The keys run from forward_port0 to forward_port49. The bare forward_port is a
			// different setting, read by forward_ports.
			for (int n = 0; n < 50; n++) {
				std::string key = "forward_port" + std::to_string(n);
				std::string value = nvram_safe_get(key);
				ipt_from_key(key.c_str());
				if (!value.empty())
					upnp_mapping(in, ifname,
					             std::string_view(value).substr(0, 1000),
					             key.c_str());
			}
		}
		ipt_from_key("forward_spec");
		forward_specs(in);
		ipt_from_key("forward_port");
		forward_ports(in);
		ipt_from_key(nullptr);
		// The jump follows the configured forwards, so a UPnP mapping cannot take a port away from
		// one of them.
		ipt_prerouting("-j upnp");
		ipt_prerouting("-d %s -j TRIGGER --trigger-type dnat", in.wan_addr.c_str());
	}
	// Last on purpose: it matches whatever is still addressed to the WAN, and placed earlier it
	// would swallow the forwards and triggers.
	if (in.dmz)
		ipt_prerouting("-d %s -j DNAT --to-destination %s%s", in.wan_addr.c_str(),
		               in.lan_prefix.c_str(), nvram_safe_get("dmz_ipaddr").c_str());
}

static void loopback_rules(const std::string &ifname, const std::string &addr, int bits)
{
	// Broadcasts leave the chain here, before the masquerading below can change their source.
	ipt_postrouting("-o %s -m pkttype --pkt-type broadcast -j RETURN", ifname.c_str());
	// Needed when a LAN host reaches another one through the WAN address. Without a new source the
	// server would answer its neighbour directly, and the client would get a reply from an address
	// it never called.
	ipt_postrouting("-o %s -s %s/%d -d %s/%d -j MASQUERADE", ifname.c_str(), addr.c_str(), bits,
	                addr.c_str(), bits);
}

void nat_postrouting(const fw_inputs &in)
{
	const char *w = in.wan.c_str(), *a = in.wan_addr.c_str();
	// Both an interface name and an active address are required, since the rules that use this
	// flag name the two.
	bool active = !in.wan.empty() && wanactive(in.wan_addr);
	// Without a gateway the function ends here, and the loopback switches further down are not
	// written.
	if (!has_gateway()) {
		raw_notrack(true);
		if (active && nvram_matchi("wl_br1_enable", 1))
			ipt_postrouting("-o %s -j SNAT --to-source %s", w, a);
		return;
	}
	// Gives the mask as a prefix length for the "/%d" in the rules, for example 24 for a mask with
	// three full bytes.
	int m = getmask(in.lan_mask.c_str());
	if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) {
		std::string from = nvram_safe_get("tvnicfrom"), addr = nvram_safe_get("tvnicaddr");
		if (fw_ok(field::ifname, from, "tvnicfrom") &&
		    fw_ok(field::addr, addr, "tvnicaddr"))
			ipt_postrouting("-o %s -j SNAT --to-source %s", from.c_str(), addr.c_str());
	}
	if (active && !nvram_match("br0_nat", "0")) {
		ipt_from_key("forward_ip");
		// Has to come before the general rule for the LAN: that one matches the same hosts and
		// would give them the shared WAN address.
		one_to_one_nat(in, 1);
		ipt_from_key(nullptr);
		ipt_postrouting("-s %s/%d -o %s -j SNAT --to-source %s", in.lan_addr.c_str(), m, w,
		                a);
		for (const auto &entry : words(nvram_safe_get("static_route"))) {
			if (entry.size() > 79) continue;
			auto net = getentrybyidx_d(entry, 0, "><:,"),
			     mask = getentrybyidx_d(entry, 1, "><:,"),
			     nat = getentrybyidx_d(entry, 5, "><:,");
			// The sixth field switches translation on for a route, and anything but "1" leaves the
			// network untranslated.
			if (!net || !mask || net->empty() || mask->empty() || nat != "1") continue;
			if (!fw_ok(field::addr, *net, "static_route") ||
			    (!valid_netmask(*mask) && !refused("static_route", "firewall rule")))
				continue;
			ipt_postrouting("-s %s/%d -o %s -j SNAT --to-source %s", net->c_str(),
			                getmask(mask->c_str()), w, a);
		}
	}
	if (in.dual_access) {
		// The physical link keeps its own address beside the tunnel's.
		std::string phys = getSTA();
		if (phys.empty()) phys = nvram_safe_get("wan_ifname");
		// The address is read from the interface as it stands now. When there is none yet, the
		// rule is left out.
		auto addr =
		    valid_ifname(phys) ? getifaddr_any(phys.c_str(), AF_INET) : std::nullopt;
		if (addr && valid_ipv4(*addr))
			ipt_postrouting("-o %s -j SNAT --to-source %s", phys.c_str(),
			                addr->c_str());
	}
	bool loop_open = nvram_matchi("block_loopback", 0) || nvram_match("filter", "off");
	if (loop_open) insmod("xt_pkttype");
	struct routed_net {
		std::string ifname, addr, mask;
	};
	// Kept for the second loop, so that the name, address and mask are read from the settings
	// once. Interfaces without a usable address are in the list too and get their loopback switch
	// turned off there.
	std::vector<routed_net> routed;
	for (const auto &other : in.others) {
		const char *i = other.name.c_str();
		if (!other.routed || nvram_default_nget("1", "%s_nat", i) != "1") continue;
		const auto &r = routed.emplace_back(routed_net{
		    other.name, nvram_nget("%s_ipaddr", i), nvram_nget("%s_netmask", i)});
		// An interface with no address of its own yet has nothing to translate: no refusal.
		if (r.addr.empty() || !fw_ok(field::addr, r.addr, fw_key("%s_ipaddr", i).c_str()) ||
		    !valid_netmask(r.mask))
			continue;
		ipt_postrouting("-s %s/%d -o %s -j SNAT --to-source %s", r.addr.c_str(),
		                getmask(r.mask.c_str()), w, a);
	}
	std::string block_loopback = nvram_safe_get("block_loopback");
	bool filter_off = nvram_match("filter", "off");
	for (const auto &r : routed) {
		// An interface without a setting of its own follows the global one. "0" means loopback is
		// not blocked, and a filter that is off opens it whatever the setting says.
		std::string bloop =
		    nvram_default_nget(block_loopback.c_str(), "%s_bloop", r.ifname.c_str());
		std::string path = "ipv4/conf/" + r.ifname + "/loop";
		if ((bloop == "0" || filter_off) && valid_ipv4(r.addr) && valid_netmask(r.mask)) {
			loopback_rules(r.ifname, r.addr, getmask(r.mask.c_str()));
			writeprocsysnet(path.c_str(), "1");
		} else {
			// Written on this path too, so that a "1" from an earlier run does not stay behind.
			writeprocsysnet(path.c_str(), "0");
		}
	}
	if (loop_open) {
		loopback_rules(in.lan, in.lan_addr, m);
		writeprocsysnet("ipv4/conf/br0/loop", "1");
	} else {
		writeprocsysnet("ipv4/conf/br0/loop", "0");
	}
	// Packets exempt from connection tracking are not translated, so the exemption has to go in
	// gateway mode. The quiet call is used because the rule may well not be there.
	eval_quiet("iptables", "-t", "raw", "-D", "PREROUTING", "-j", "NOTRACK");
}

void port_triggers(const fw_inputs &)
{
	ipt_from_key("port_trigger");
	for (const auto &entry : words(nvram_safe_get("port_trigger"))) {
		std::vector<std::string> f = entry_fields(entry);
		if (f.size() < 7 || f[1] == "off") continue;
		// The two ends are separate fields and are joined to be read as one range: 6660 and 6670
		// give "6660-6670".
		auto trigger = parse_port_range(f[3] + "-" + f[4]);
		auto related = parse_port_range(f[5] + "-" + f[6]);
		// Each end must also be a port on its own, and one bad value refuses the whole entry.
		if (!parse_port(f[3]) || !parse_port(f[4]) || !parse_port(f[5]) ||
		    !parse_port(f[6]) || !trigger || !related) {
			refused("port_trigger", "firewall rule");
			continue;
		}
		int t1 = trigger->first, t2 = trigger->second, r1 = related->first,
		    r2 = related->second;
		const std::string &p = f[2];
		// The same range is written with a colon for --dport and with a dash for the TRIGGER
		// options. For "both", a rule per protocol watches the outgoing side, and the trigger
		// protocol "all" lets the related ports open for either.
		if (p == "tcp" || p == "udp")
			ipt_chain(
			    "trigger_out -p %s -m %s --dport %d:%d -j TRIGGER --trigger-type out "
			    "--trigger-proto %s --trigger-match %d-%d --trigger-relate %d-%d",
			    p.c_str(), p.c_str(), t1, t2, p.c_str(), t1, t2, r1, r2);
		else if (p == "both")
			for (const char *q : {"tcp", "udp"})
				ipt_chain(
				    "trigger_out -p %s --dport %d:%d -j TRIGGER --trigger-type "
				    "out --trigger-proto all --trigger-match %d-%d "
				    "--trigger-relate %d-%d",
				    q, t1, t2, t1, t2, r1, r2);
	}
	ipt_from_key(nullptr);
}
