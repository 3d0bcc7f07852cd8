// The kernel tunables the store may set, and the time zone.
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"

#include <cstdlib>
#include <ctime>

namespace
{
// The two parts stay separate because the directory appears once with slashes, for the path, and
// once with dots, for the key, while the file name is also handed on by itself.
struct tunable {
	const char *dir; // below /proc/sys
	const char *file;
};

// Network and memory settings that take numbers only. Nothing of kernel/ (core_pattern,
// modprobe, hotplug, poweroff_cmd name programs the kernel runs) and nothing that takes a
// path or a command belongs here: the store's values reach these files unchanged.
constexpr tunable tunables[] = {
    {"net/core", "netdev_max_backlog"},
    {"net/core", "netdev_budget"},
    {"net/core", "optmem_max"},
    {"net/core", "rmem_default"},
    {"net/core", "rmem_max"},
    {"net/core", "somaxconn"},
    {"net/core", "wmem_default"},
    {"net/core", "wmem_max"},
    {"net/ipv4", "icmp_echo_ignore_broadcasts"},
    {"net/ipv4", "icmp_ignore_bogus_error_responses"},
    {"net/ipv4", "icmp_ratelimit"},
    {"net/ipv4", "igmp_max_memberships"},
    {"net/ipv4", "ip_default_ttl"},
    {"net/ipv4", "ip_local_port_range"},
    {"net/ipv4", "ipfrag_high_thresh"},
    {"net/ipv4", "ipfrag_low_thresh"},
    {"net/ipv4", "ipfrag_time"},
    {"net/ipv4", "tcp_ecn"},
    {"net/ipv4", "tcp_fastopen"},
    {"net/ipv4", "tcp_fin_timeout"},
    {"net/ipv4", "tcp_keepalive_intvl"},
    {"net/ipv4", "tcp_keepalive_probes"},
    {"net/ipv4", "tcp_keepalive_time"},
    {"net/ipv4", "tcp_max_syn_backlog"},
    {"net/ipv4", "tcp_mem"},
    {"net/ipv4", "tcp_mtu_probing"},
    {"net/ipv4", "tcp_retries2"},
    {"net/ipv4", "tcp_rfc1337"},
    {"net/ipv4", "tcp_rmem"},
    {"net/ipv4", "tcp_sack"},
    {"net/ipv4", "tcp_syn_retries"},
    {"net/ipv4", "tcp_synack_retries"},
    {"net/ipv4", "tcp_syncookies"},
    {"net/ipv4", "tcp_timestamps"},
    {"net/ipv4", "tcp_tw_reuse"},
    {"net/ipv4", "tcp_window_scaling"},
    {"net/ipv4", "tcp_wmem"},
    {"net/ipv4/neigh/default", "gc_thresh1"},
    {"net/ipv4/neigh/default", "gc_thresh2"},
    {"net/ipv4/neigh/default", "gc_thresh3"},
    {"net/netfilter", "nf_conntrack_generic_timeout"},
    {"net/netfilter", "nf_conntrack_icmp_timeout"},
    {"net/netfilter", "nf_conntrack_tcp_timeout_close_wait"},
    {"net/netfilter", "nf_conntrack_tcp_timeout_fin_wait"},
    {"net/netfilter", "nf_conntrack_tcp_timeout_syn_recv"},
    {"net/netfilter", "nf_conntrack_tcp_timeout_syn_sent"},
    {"net/netfilter", "nf_conntrack_tcp_timeout_time_wait"},
    {"net/netfilter", "nf_conntrack_udp_timeout_stream"},
    {"vm", "dirty_background_ratio"},
    {"vm", "dirty_expire_centisecs"},
    {"vm", "dirty_ratio"},
    {"vm", "min_free_kbytes"},
    {"vm", "overcommit_memory"},
    {"vm", "overcommit_ratio"},
    {"vm", "panic_on_oom"},
    {"vm", "swappiness"},
    {"vm", "vfs_cache_pressure"},
};
} // namespace

// Calls back once per table row, in table order, whether or not the kernel has that file. For
// {"net/ipv4/neigh/default", "gc_thresh1"} the callback gets "/proc/sys/net/ipv4/neigh/default",
// "net.ipv4.neigh.default.gc_thresh1" and "gc_thresh1".
void sysctl_apply(void (*callback)(const char *dir, const char *key, const char *file))
{
	for (const auto &t : tunables) {
		// Both strings end with this turn of the loop, so a callback that wants to keep dir or key
		// must copy them; file points into the table and stays valid.
		std::string dir = std::string("/proc/sys/") + t.dir;
		std::string key = std::string(t.dir) + "." + t.file;
		for (char &c : key)
			if (c == '/') c = '.';
		callback(dir.c_str(), key.c_str(), t.file);
	}
}

bool valid_sysctl_value(std::string_view value)
{
	auto numbers = words(value);
	if (numbers.empty() || numbers.size() > 3) return false;
	// The words are put together again with one blank between them and compared with the input, so
	// "4096  87380" with two blanks, or a blank at either end, is refused although each number is
	// good.
	std::string joined;
	for (const auto &number : numbers) {
		// Only the form and a wide range are checked here, not the limits of the particular
		// tunable.
		if (!parse_int(number, -(1LL << 31), (1LL << 62))) return false;
		joined += (joined.empty() ? "" : " ") + number;
	}
	return joined == value; // single blanks, no tabs or line breaks
}

void update_timezone()
{
	std::string zone = nvram_safe_get("time_zone");
	// The argument of value_or is evaluated on each call, even for a good zone, so posix_timezone
	// must always know "UTC".
	std::string tz = posix_timezone(zone).value_or(*posix_timezone("UTC"));
	// An empty time_zone means UTC without a message; only a name that was set and is not known
	// gets logged.
	if (!zone.empty() && !posix_timezone(zone)) refused("time_zone", "the time zone");
	std::string current = read_file("/tmp/TZ").value_or("");
	// The file is left alone when its text is already right. A missing one reads as "", which
	// never equals a text ending in a line break, so it gets written.
	if (current != tz + "\n") write_file("/tmp/TZ", tz + "\n", 0644);
	// TZ must be set before tzset, which reads it from the environment.
	setenv("TZ", tz.c_str(), 1);
	tzset();
}
