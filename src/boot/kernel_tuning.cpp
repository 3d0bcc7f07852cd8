// Connection tracking and kernel tunables, the module sets of VPN pass-through and packet
// acceleration, and the CPU rating after a clock change.
#include "boot/boot.h"

#include "core/core.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <cstdio>
#include <sys/times.h>

// ---- connection tracking and tunables ----------------------------------------------------

// A number of the store for a /proc file; the fallback (nullptr: none) when it is no number.
static const char *conntrack_value(const char *key, const std::string &value, const char *fallback)
{
	// The text is passed on as it was stored once it parses as a number of at least 1. The pointer
	// leads into value, so start_conntrack keeps the three strings in locals until its last write.
	if (parse_int(value, 1, 1LL << 31)) return value.c_str();
	// An unset key takes the fallback quietly; text that is set but fails the check is reported
	// first.
	if (!value.empty()) refused(key, "connection tracking");
	return fallback;
}

void start_conntrack()
{
	// Kernels have only some of these files: the others are missed quietly.
	std::string max = nvram_safe_get("ip_conntrack_max");
	std::string tcp = nvram_safe_get("ip_conntrack_tcp_timeouts");
	std::string udp = nvram_safe_get("ip_conntrack_udp_timeouts");
	// No fallback here: without a usable number the kernel keeps its own table limit.
	if (const char *value = conntrack_value("ip_conntrack_max", max, nullptr))
		for (const char *file : {"ipv4/ip_conntrack_max", "ipv4/netfilter/ip_conntrack_max",
		                         "nf_conntrack_max"})
			writeprocsysnet(file, value);
	// The timeouts, in seconds, do have fallbacks, so the older and the newer path are both
	// written even when the key is unset.
	const char *tcp_value = conntrack_value("ip_conntrack_tcp_timeouts", tcp, "3600");
	writeprocsysnet("ipv4/netfilter/ip_conntrack_tcp_timeout_established", tcp_value);
	writeprocsysnet("netfilter/nf_conntrack_tcp_timeout_established", tcp_value);
	const char *udp_value = conntrack_value("ip_conntrack_udp_timeouts", udp, "180");
	writeprocsysnet("ipv4/netfilter/ip_conntrack_udp_timeout", udp_value);
	writeprocsysnet("netfilter/nf_conntrack_udp_timeout", udp_value);
}

static void write_tunable(const char *dir, const char *key, const char *file)
{
	std::string value = nvram_safe_get(key);
	// An unset key leaves the kernel's own value in place.
	if (value.empty()) return;
	if (!valid_sysctl_value(value)) {
		refused(key, "a kernel tunable");
		return;
	}
	writeproc((std::string(dir) + "/" + file).c_str(), value);
}

// Has the parameters of write_tunable so that sysctl_apply accepts either one; here the key alone
// matters.
static void forget_tunable(const char *, const char *key, const char *) { nvram_unset(key); }

void start_sysctl_config() { sysctl_apply(write_tunable); }
void start_sysctl_cleanup() { sysctl_apply(forget_tunable); }

// ---- module sets -------------------------------------------------------------------------

void stop_vpn_modules()
{
	// The PPTP modules go before the GRE ones, and NAT before connection tracking, because the
	// kernel refuses to unload a module that another still uses.
	rmmod("nf_nat_pptp nf_conntrack_pptp nf_nat_proto_gre nf_conntrack_proto_gre ip_nat_pptp "
	      "ip_nat_proto_gre ip_conntrack_pptp ip_conntrack_proto_gre");
	vx_loginfo("vpn modules", "vpn modules successfully unloaded");
	nvram_delstates(vpn_modules_deps());
}

void start_vpn_modules()
{
	// Unloading first means that a start with pptp_pass switched off still takes the modules out.
	stop_vpn_modules();
	if (!nvram_matchi("pptp_pass", 1)) return;
	// Load order, the reverse of the unload order above. The first string holds the names for
	// newer and older kernels, the second the one name for the log.
	static const char *const sets[][2] = {
	    {"nf_conntrack_proto_gre ip_conntrack_proto_gre", "nf_conntrack_proto_gre"},
	    {"nf_nat_proto_gre ip_nat_proto_gre", "nf_nat_proto_gre"},
	    {"nf_conntrack_pptp ip_conntrack_pptp", "nf_conntrack_pptp"},
	    {"nf_nat_pptp ip_nat_pptp", "nf_nat_pptp"},
	};
	for (const auto &[modules, name] : sets) {
		insmod(modules);
		vx_loginfo("vpn modules", "%s successfully loaded", name);
	}
}

// Unload order, the reverse of the load in start_sfe, so that the users of shortcut-fe are gone
// before it.
static const char sfe_modules[] = "fast-classifier shortcut-fe-ipv6 shortcut-fe";

void start_sfe()
{
	struct engine {
		const char *value, *tag, *text;
	};
	static const engine engines[] = {
	    {"2", "ctf", "fast path (CTF) forwarding successfully started"},
	    {"3", "ecm-nss",
	     "Enhanced Connection Manager (ECM) forwarding engine successfully started"},
	    {"4", "ecm-nss", "shortcut (NSS-SFE) forwarding engine successfully started"},
	    {"5", "ecm-nss",
	     "Enhanced Connection Manager (ECM+NSS-SFE) forwarding engine successfully started"},
	};
	if (nvram_match("sfe", "1")) {
		eval_va("modprobe", "ipv6");
		insmod("shortcut-fe shortcut-fe-ipv6 fast-classifier");
		writeproc("/proc/ctf", "0");
		writestr("/sys/fast_classifier/skip_to_bridge_ingress", "1");
		vx_loginfo("sfe", "shortcut (SFE) forwarding engine successfully started");
		return;
	}
	// Values other than 1, unset included, take the modules out. Value 2 then switches /proc/ctf
	// on; 3 to 5 leave it at 0 and just log their line.
	rmmod(sfe_modules);
	writeproc("/proc/ctf", nvram_match("sfe", "2") ? "1" : "0");
	for (const auto &e : engines)
		if (nvram_match("sfe", e.value)) vx_loginfo(e.tag, "%s", e.text);
}

void stop_sfe()
{
	rmmod(sfe_modules);
	writeproc("/proc/ctf", "0");
	vx_loginfo("sfe", "shortcut forwarding engine successfully stopped");
}

// ---- CPU rating --------------------------------------------------------------------------

void start_overclocking()
{
	std::string clock = nvram_safe_get("overclocking");
	// On the first run there is nothing to compare with: the present clock is recorded and an
	// existing rating stays.
	if (!nvram_exists("prev_overclocking")) nvram_set("prev_overclocking", clock);
	// With 800 recorded and 880 set now, the rating is dropped, 880 is recorded and
	// start_benchmark measures again. At the next boot both are 880 and the rating is kept.
	if (nvram_safe_get("prev_overclocking") != clock) {
		nvram_unset("cpu_rating");
		nvram_set("prev_overclocking", clock);
	}
	start_benchmark();
}

// CPU time this process spent in user mode, in clock ticks: time taken by other processes during
// boot does not lower the rating.
static long user_ticks()
{
	tms t;
	times(&t);
	return static_cast<long>(t.tms_utime);
}

void start_benchmark()
{
	// A stored rating ends the work here, which is why start_overclocking has to unset it to get a
	// new one.
	if (!nvram_safe_get("cpu_rating").empty()) return;
	// The lab's CPU is no router's, and every boot on a fresh store would spend seconds on
	// it: there CPU_RATING (whole Dhrystones per second) stands for the measurement.
	const char *given = getenv("CPU_RATING");
	// Text that is no number in range gives nullopt, and the CPU is measured after all.
	auto stand_in = given ? parse_int(given, 1, 1LL << 40) : std::nullopt;
	double rating = stand_in ? static_cast<double>(*stand_in)
	                         : dhrystone_rating({50000, 200, 50000LL * 100000}, user_ticks);
	fprintf(stderr, "Dhrystones per Second:                      %10.0f \n", rating);
	nvram_set("cpu_rating", vx_snprintf("%.1f", rating));
}
