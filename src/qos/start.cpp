// QoS start and stop: modules, the IMQ devices, the class tree, then the classification.
//
#include "qos/qos.h"

#include "boot/boot.h"
#include "core/core.h"
#include "firewall/firewall.h"
#include "lan/lan.h"
#include "platform/addresses.h"
#include "platform/net.h"
#include "platform/qos.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"

#include <cstdlib>

// Sets up and takes down traffic shaping on the WAN device and the IMQ devices. The public entries
// hold the firewall lock around the _locked functions, which do not take it themselves. A start
// loads the modules first, then brings up the IMQ devices, builds the class tree on them,
// classifies, and finally sets qos_done. A stop clears that flag, removes the tree and the
// remaining root disciplines, and unloads the modules last. Both get the WAN name from one helper,
// which puts "xx" in place of an empty name or br0.
std::string qos_wan_device()
{
	std::string face = safe_get_wan_face();
	return face.empty() || face == "br0" ? "xx" : face;
}

bool client_bridge_present()
{
	for (const auto &ifname : words(getIfLists()))
		if (nvram_nmatch("wet", "%s_mode", ifname.c_str())) return true;
	return false;
}

// A link rate in kbit/s; refused (and nullopt) when it is no positive number.
static std::optional<long> link_rate(const char *key)
{
	// The upper bound of 100000000 fits an int, so the casts in the init_qos call lose nothing.
	auto rate = parse_int(nvram_safe_get(key), 1, 100000000);
	if (!rate) refused(key, "link rate");
	return rate;
}

static void imq_up(const char *dev)
{
	eval_va("ifconfig", dev, "down");
	eval_va("ifconfig", dev, "mtu", "1500");
	eval_va("ifconfig", dev, "txqueuelen", "30");
	eval_va("ifconfig", dev, "up");
}

void start_qos_locked()
{
	std::string wan = qos_wan_device();
	// This comes before the enable check, so sfq becomes the default discipline even with shaping
	// off; with bbr the present default is kept.
	if (!nvram_match("tcp_congestion_control", "bbr"))
		writeprocsysnet("core/default_qdisc", "sfq");
	if (!nvram_matchi("wshaper_enable", 1)) {
		start_sfe();
		return;
	}
	stop_sfe(); // the fast path would bypass the shaper
	bool wan_only = nvram_match("wshaper_dev", "WAN");
	if (wan_only && (nvram_match("wan_proto", "disabled") || client_bridge_present())) return;
	writeint("/sys/fast_classifier/skip_to_bridge_ingress", 1);
	if (nvram_empty("wshaper_downlink") || nvram_empty("wshaper_uplink")) return;
	auto downlink = link_rate("wshaper_downlink");
	auto uplink = link_rate("wshaper_uplink");
	if (!downlink || !uplink) return;
	int mtu = get_mtu_val();
	std::string aqd = nvram_safe_get("svqos_aqd");

	insmod("imq ipt_IMQ xt_IMQ sch_red sch_hfsc sch_htb sch_sfq sch_tbf sch_cbq");
	if (aqd == "fq_codel") insmod("sch_fq_codel");
	if (aqd == "pie") insmod("sch_pie");
	imq_up("imq0");
	// With WAN-only shaping imq1 stays down and init_qos gets a null pointer for it; otherwise
	// both devices must be up before the tree is built.
	if (wan_only)
		eval_quiet("ifconfig", "imq1", "down");
	else
		imq_up("imq1");
	init_qos(nvram_matchi("qos_type", 0) ? "htb" : "hfsc", static_cast<int>(*uplink),
	         static_cast<int>(*downlink), wan.c_str(), mtu, "imq0", aqd.c_str(),
	         wan_only ? nullptr : "imq1");

	std::vector<std::string> down;
	// qos_classify fills the vector with the interfaces to bring up afterwards; mac80211 ones are
	// skipped.
	qos_classify(down);
	for (const auto &ifname : down)
		if (!is_mac80211(ifname.c_str())) eval_va("ifconfig", ifname, "up");
	start_set_routes();
	nvram_seti("qos_done", 1);
	run_rc_firewall();
}

// The interface types whose root disciplines a stop removes; DSA ports are left alone.
static const char *shaped_types_dsa = "bond ixp vlan wlan ra rb apcli wds wl br oet lan wan "
                                      "10gcopper 10gsfp vxlan ofdm";
static const char *shaped_types = "bond eth ixp vlan wlan ra rb apcli wds wl br oet lan wan "
                                  "10gcopper 10gsfp vxlan ofdm ppp imq tun tap";

void stop_qos_locked()
{
	nvram_seti("qos_done", 0);
	std::string wan = qos_wan_device();
	deinit_qos(wan.c_str(), "imq0", "imq1");
	auto types = words(nvram_match("dsa", "1") ? shaped_types_dsa : shaped_types);
	for (const auto &ifname : words(getIfLists())) {
		bool listed = false;
		// The types are name prefixes: "vlan" covers vlan2, and "eth" covers eth0 only in the list
		// without DSA.
		for (const auto &type : types) listed = listed || ifname.starts_with(type);
		if (listed && ifexists(ifname.c_str()))
			eval_quiet("tc", "qdisc", "del", "dev", ifname, "root");
	}
	for (const char *path :
	     {"bridge/bridge-nf-call-arptables", "bridge/bridge-nf-call-ip6tables",
	      "bridge/bridge-nf-call-iptables"})
		writeprocsysnet(path, "0");
	// The kernel does not unload a module that is in use, so the disciplines have to be gone by
	// now.
	rmmod("xt_IMQ ipt_IMQ imq sch_codel sch_fq_codel sch_fq_codel_fast sch_cake sch_red "
	      "sch_hfsc sch_htb sch_sfq sch_tbf sch_cbq");
}

// The service entries: the class tree and the mark rules are written by one process at a time.
void start_qos()
{
	lock_firewall();
	start_qos_locked();
	unlock_firewall();
}

void stop_qos()
{
	lock_firewall();
	stop_qos_locked();
	unlock_firewall();
}
