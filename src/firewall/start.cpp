// Firewall start and stop, the module list, the mangle section and the raw rule.
#include "firewall/firewall.h"

#include "boot/boot.h"
#include "core/core.h"
#include "core/dispatcher.h"
#include "platform/addresses.h"
#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "qos/qos.h"
#include "services/services.h"
#include "services/pppservers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// Brings the firewall up and down under the firewall lock. The start turns IPv4 forwarding off,
// loads modules and kernel settings, has the mangle, nat and filter tables written as one text,
// loads that text, then turns forwarding on and starts the services that add to the rules. The
// stop puts a safe rule set in place instead of leaving the chains open. The builders append to
// one shared text, so each table must end in COMMIT before the next one begins.
static const char *fw_modules =
    "iptable_raw iptable_mangle nf_conntrack_h323 xt_NFLOG xt_length xt_REDIRECT xt_CT "
    "xt_limit xt_TCPMSS xt_connbytes xt_connlimit xt_CLASSIFY xt_recent ipv6 xt_geoip "
    "xt_TARPIT xt_lscan xt_psd ipt_recent xt_conntrack xt_state xt_string xt_LOG xt_iprange "
    "xt_tcpmss xt_NETMAP compat_xtables ipt_MASQUERADE iptable_filter nf_reject_ipv4 "
    "ipt_REJECT nf_nat_h323 ipt_TRIGGER nf_nat_masquerade_ipv4 ipt_ah";

void start_loadfwmodules() { insmod(fw_modules); }

// One row per value: the path writeprocsysnet takes, the store key that can override it, and the
// value handed over as that key's default.
static const struct {
	const char *path, *key, *def;
} kernel_settings[] = {
    {"core/netdev_max_backlog", "net.core.netdev_max_backlog", "2048"},
    {"ipv4/tcp_fin_timeout", "net.ipv4.tcp_fin_timeout", "40"},
    {"ipv4/tcp_keepalive_intvl", "net.ipv4.tcp_keepalive_intvl", "30"},
    {"ipv4/tcp_keepalive_probes", "net.ipv4.tcp_keepalive_probes", "5"},
    {"ipv4/tcp_keepalive_time", "net.ipv4.tcp_keepalive_time", "120"},
    {"ipv4/tcp_retries2", "net.ipv4.tcp_retries2", "5"},
    {"ipv4/tcp_syn_retries", "net.ipv4.tcp_syn_retries", "3"},
    {"ipv4/tcp_synack_retries", "net.ipv4.tcp_synack_retries", "3"},
    {"ipv4/tcp_tw_recycle", "net.ipv4.tcp_tw_recycle", "0"},
    {"ipv4/tcp_tw_reuse", "net.ipv4.tcp_tw_reuse", "1"},
    {"ipv4/icmp_ignore_bogus_error_responses", "net.ipv4.icmp_ignore_bogus_error_responses", "1"},
    {"ipv4/icmp_echo_ignore_broadcasts", "net.ipv4.icmp_echo_ignore_broadcasts", "1"},
    {"ipv4/tcp_rfc1337", "net.ipv4.tcp_rfc1337", "1"},
    {"ipv4/tcp_syncookies", "net.ipv4.tcp_syncookies", "1"},
    {"netfilter/nf_conntrack_checksum", "net.netfilter.nf_conntrack_checksum", "0"},
    {"ipv4/conf/default/arp_ignore", "net.ipv4.conf.default.arp_ignore", "1"},
    {"ipv4/conf/all/arp_ignore", "net.ipv4.conf.all.arp_ignore", "1"},
};

void raw_notrack(bool add)
{
	// With these values the raw table is left untouched: a rule already there is not removed
	// either.
	std::string sfe = nvram_safe_get("sfe");
	if (sfe == "1" || sfe == "4" || sfe == "5") return;
	// Deleting first keeps repeated calls from piling up copies. It is quiet because there may be
	// no such rule yet; with add false the delete is all that happens.
	eval_quiet("iptables", "-t", "raw", "-D", "PREROUTING", "-j", "NOTRACK");
	if (add) eval_va("iptables", "-t", "raw", "-A", "PREROUTING", "-j", "NOTRACK");
}

static bool mobile_wan()
{
	std::string proto = nvram_safe_get("wan_proto");
	return proto == "iphone" || proto == "android" || proto == "3g";
}

// An IPv6 mangle rule, deleted first so that a restart does not duplicate it.
static void ip6_mangle(const std::vector<std::string> &rule)
{
	std::vector<std::string> del{"ip6tables", "-t", "mangle", "-D"};
	del.insert(del.end(), rule.begin(), rule.end());
	_evalpid_quiet(del);
	// Only the fourth word changes from -D to -A, so the rule deleted and the rule added cannot
	// differ.
	del[3] = "-A";
	_evalpid(del, nullptr, 0, nullptr);
}

// The ipt_ lines are only text until the whole set is restored, while vconfig, insmod and
// ip6_mangle act on the system at once. Calling this therefore has effects even if the text is
// never loaded.
void build_mangle(const fw_inputs &in)
{
	const char *w = in.wan.c_str();
	bool ipv6 = nvram_match("ipv6_enable", "1");
	ipt_line("*mangle\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]");
	// Set once the pair of MARK rules is written, so that the filter_tos branch does not write it
	// a second time.
	bool marked = false;
	if (nvram_matchi("wan_priority", 1) && !in.wan.empty() && isvlan(in.wan.c_str())) {
		// Maps kernel packet priority to VLAN priority: 0 leaves as 6 and 1 leaves as 0. The
		// CLASSIFY rules below choose between them: class 0:1 gives priority 1, hence VLAN
		// priority 0 for marked traffic, and class 0:0 gives priority 0, hence 6 for DHCP
		// requests.
		eval_va("vconfig", "set_egress_map", in.wan, "0", "6");
		eval_va("vconfig", "set_egress_map", in.wan, "1", "0");
		insmod("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter "
		       "ip6table_mangle xt_DSCP xt_CLASSIFY");
		// The mask limits the change to one bit, so the other bits of the mark keep their values.
		ipt_prerouting("-i %s -j MARK --set-mark 0x100000/0x100000", w);
		ipt_postrouting("-o %s -j MARK --set-mark 0x100000/0x100000", w);
		ipt_postrouting("-m mark --mark 0x100000/0x100000 -j CLASSIFY --set-class 0:1");
		// Must follow the rule for marked packets: CLASSIFY does not end the chain, so a DHCP
		// request matches both and the later class stands.
		ipt_postrouting("-o %s -p udp --dport 67 -j CLASSIFY --set-class 0:0", w);
		marked = true;
		if (ipv6) {
			ip6_mangle({"PREROUTING", "-i", in.wan, "-j", "MARK", "--set-mark",
			            "0x100000/0x100000"});
			ip6_mangle({"POSTROUTING", "-o", in.wan, "-j", "MARK", "--set-mark",
			            "0x100000/0x100000"});
			ip6_mangle({"POSTROUTING", "-m", "mark", "--mark", "0x100000/0x100000",
			            "-j", "CLASSIFY", "--set-class", "0:1"});
			// Port 547 is the DHCPv6 server port, the counterpart of port 67 above; the same order
			// applies.
			ip6_mangle({"POSTROUTING", "-o", in.wan, "-p", "udp", "--dport", "547",
			            "-j", "CLASSIFY", "--set-class", "0:0"});
		}
	}
	if (nvram_matchi("filter_tos", 1)) {
		insmod("xt_DSCP");
		if (!marked && !in.wan.empty()) {
			ipt_prerouting("-i %s -j MARK --set-mark 0x100000/0x100000", w);
			ipt_postrouting("-o %s -j MARK --set-mark 0x100000/0x100000", w);
		}
		// The mark stays on a packet from PREROUTING to POSTROUTING, so packets that came in from
		// the WAN lose their TOS value too, not only those leaving by it.
		ipt_postrouting("-m mark --mark 0x100000/0x100000 -j TOS --set-tos 0x00");
		if (ipv6)
			ip6_mangle({"POSTROUTING", "-m", "mark", "--mark", "0x100000/0x100000",
			            "-j", "TOS", "--set-tos", "0x00"});
	}
	ipt_forward("-p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");
	if (mobile_wan() && !in.wan.empty()) {
		// Loaded now so that the TTL target is there when the text is restored. The rule is
		// written with -I and so lands ahead of the POSTROUTING rules above, although it comes
		// last in the text.
		insmod("xt_HL");
		ipt_ttl_first(w);
	}
	ipt_line("COMMIT");
}

void build_nat(const fw_inputs &in)
{
	// The upnp chain is declared with "-" because a user chain has no policy; it must be declared
	// before a rule can be appended to it.
	ipt_line("*nat\n:PREROUTING ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT "
	         "[0:0]\n\n:upnp - [0:0]");
	if (wanactive(in.wan_addr)) {
		nat_prerouting(in);
		nat_postrouting(in);
	} else {
		dns_redirect(in, "");
		// Runs iptables immediately on the raw table; it adds nothing to the nat text.
		raw_notrack(true);
	}
	ipt_line("COMMIT");
}

// ipt_begin empties the text and so must come before the builders. The inputs are returned so that
// the restore works with the same values the rules were built from.
fw_inputs build_rule_set()
{
	fw_inputs in = firewall_inputs();
	ipt_begin();
	build_mangle(in);
	build_nat(in);
	build_filter(in);
	ipt_flush();
	return in;
}

void start_firewall()
{
	// The lock does not nest: a second lock_firewall in this process would wait on its own file
	// for up to ten seconds. Hence the _locked variants further down.
	lock_firewall();
	writeprocsysnet("ipv4/ip_forward", "0");
	bool ipv6 = nvram_matchi("ipv6_enable", 1);
	if (ipv6) writeprocsysnet("ipv6/conf/all/forwarding", "0");
	if (nvram_invmatch("sfe", "0")) stop_sfe();
	run_custom_scripts(".prewall");
	// Comes before the kernel settings because the net/netfilter entries exist only once
	// connection tracking is loaded.
	start_loadfwmodules();
	// Flows that got in before these rules must not stay.
	conntrack_flush();
	writeproc("/proc/net/arp_spoofing_enable", nvram_matchi("arp_spoofing", 1) ? "1" : "0");
	writeint("/sys/fast_classifier/skip_to_bridge_ingress", 1);
	for (const auto &s : kernel_settings)
		writeprocsysnet(s.path, nvram_default_get(s.key, s.def));
	// The FORWARD chain's step: the pass-through modules follow pptp_pass. Taken here, out of
	// the rule builder, which only writes text. Recorded again after the start, as the
	// dispatcher records a start's keys, so they reload when pptp_pass changes, not every time.
	if (nvram_states(vpn_modules_deps())) {
		start_vpn_modules();
		nvram_states(vpn_modules_deps());
	}
	fw_inputs in = build_rule_set();
	// The safe rule set in place of the rules is a failure the caller must see.
	if (restore_rules(ipt_text(), in) != 0) service_failed();
	if (!nvram_match("ipv6_enable", "0")) start_firewall6();
	run_rc_firewall();
	start_wanup();
	// Forwarding goes back on only after the restore above, so packets are not routed while the
	// rules are being replaced.
	FILE *fp = fopen("/proc/sys/net/ipv4/ip_forward", "r+");
	if (fp) {
		fputc('1', fp);
		fclose(fp);
	} else {
		perror("/proc/sys/net/ipv4/ip_forward");
	}
	if (ipv6)
		writeprocsysnet("ipv6/conf/all/forwarding",
		                nvram_default_get("net.ipv6.conf.all.forwarding", "1"));
	// The portals add their own rules to the set just loaded (the lock is ours already).
	if (nvram_matchi("wd_enable", 1)) {
		stop_wifidog();
		start_wifidog_locked();
	}
	if (nvram_matchi("chilli_enable", 1) || nvram_matchi("hotss_enable", 1)) {
		stop_chilli();
		start_chilli();
	}
	// The VPN's rules, written by its start: run only root's (anybody can write /tmp).
	for (const auto &vpn : {std::pair{"openvpncl_enable", "/tmp/openvpncl_fw.sh"},
	                        std::pair{"openvpn_enable", "/tmp/openvpnsrv_fw.sh"}})
		if (nvram_matchi(vpn.first, 1) && trusted_root_file(vpn.second, "firewall"))
			eval_va(vpn.second);
	if (nvram_matchi("pppoeserver_enabled", 1)) {
		stop_pppoeserver_locked();
		start_pppoeserver_locked();
	}
	start_sfe();
	stop_splashd();
	start_splashd();
	start_sysctl_config();
	eval_va("vnxbwmon", "setup", "/tmp/bw.db");
	start_qos_locked();
	unlock_firewall();
}

void stop_firewall()
{
	lock_firewall();
	stop_qos_locked();
	eval_va("iptables", "-t", "raw", "-F");
	if (nvram_invmatch("sfe", "0")) stop_sfe();
	// Not ACCEPT policies: a stop (and the restart through it) keeps the WAN closed. A user
	// who wants no firewall sets filter to off.
	if (load_safe_rule_set(nvram_safe_get("lan_ifname")) != 0) service_failed();
	eval_va("iptables", "-t", "nat", "-F");
	eval_va("iptables", "-t", "mangle", "-F");
	// The kernel does not unload a match module that a rule still uses, so this follows the
	// flushes.
	rmmod("ipt_webstr ipt_layer7 xt_layer7 ipt_ipp2p xt_ipp2p");
	if (!nvram_matchi("apd_enable", 0)) rmmod("ipt_mark xt_mark ipt_mac xt_mac");
	alias_cleanup(safe_get_wan_face());
	start_sfe();
	unlock_firewall();
	eval_va("vnxbwmon", "setup", "/tmp/bw.db");
}
