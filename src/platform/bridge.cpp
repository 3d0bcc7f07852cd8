// Bridges: the kernel objects (ioctl), their settings (the bridge's sysfs files) and the bridge
// settings of the store behind getBridge and getBridgeSTP.
#include "platform/net.h"

#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <cstring>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// The kernel keeps bridge times in centiseconds (USER_HZ) in its sysfs files.
constexpr int centiseconds = 100;

// Does all four bridge requests. A null ifname selects the form that passes the bare bridge name
// (add or delete a bridge); otherwise the kernel gets the bridge name with the port's index.
// Returns 0 or -1, and bad names are turned away before a socket is opened.
static int bridge_ioctl(unsigned long request, const char *bridge, const char *ifname)
{
	if (!bridge || !valid_ifname(bridge) || (ifname && !valid_ifname(ifname))) return -1;
	// The socket is only a handle for the ioctls, which act on interfaces by name, so its family
	// does not matter.
	int fd = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) return -1;
	int rc;
	if (!ifname) {
		char name[IFNAMSIZ] = {};
		// The buffer starts zeroed and its last byte is never written, so the name stays
		// terminated.
		strncpy(name, bridge, IFNAMSIZ - 1);
		rc = ioctl(fd, request, name);
	} else {
		ifreq ifr{};
		strncpy(ifr.ifr_name, bridge, IFNAMSIZ - 1);
		ifr.ifr_ifindex = static_cast<int>(if_nametoindex(ifname));
		// Index 0 means no such interface, and the kernel is then not asked.
		rc = ifr.ifr_ifindex ? ioctl(fd, request, &ifr) : -1;
		// A port that is down carries nothing: a new port comes up with its other flags
		// kept.
		ifreq port{};
		strncpy(port.ifr_name, ifname, IFNAMSIZ - 1);
		// Runs only after a successful add. A failure to raise the port does not change rc,
		// because the port is in the bridge by then.
		if (rc == 0 && request == SIOCBRADDIF && ioctl(fd, SIOCGIFFLAGS, &port) == 0 &&
		    !(port.ifr_flags & IFF_UP)) {
			port.ifr_flags |= IFF_UP;
			ioctl(fd, SIOCSIFFLAGS, &port);
		}
	}
	close(fd);
	vx_debug(DEBUG_COMMANDS, "bridge %s %s%s%s: %d",
	         request == SIOCBRADDBR   ? "addbr"
	         : request == SIOCBRDELBR ? "delbr"
	         : request == SIOCBRADDIF ? "addif"
	                                  : "delif",
	         bridge, ifname ? " " : "", ifname ? ifname : "", rc);
	return rc < 0 ? -1 : 0;
}

int br_add_bridge(const char *bridge) { return bridge_ioctl(SIOCBRADDBR, bridge, nullptr); }
int br_del_bridge(const char *bridge) { return bridge_ioctl(SIOCBRDELBR, bridge, nullptr); }
int br_add_interface(const char *bridge, const char *ifname)
{
	// A null ifname must stop here: bridge_ioctl would take it for a whole-bridge request and pass
	// the wrong kind of argument.
	return ifname ? bridge_ioctl(SIOCBRADDIF, bridge, ifname) : -1;
}
int br_del_interface(const char *bridge, const char *ifname)
{
	return ifname ? bridge_ioctl(SIOCBRDELIF, bridge, ifname) : -1;
}

// One setting: /sys/class/net/<bridge>/bridge/<name>, or .../brif/<port>/<name> for a port.
static int bridge_setting(const char *bridge, const char *port, const char *name, long value)
{
	// A null port means the bridge's own setting. The per-port setters below therefore reject a
	// null ifname themselves, or a port's priority would land on the whole bridge.
	if (!bridge || !valid_ifname(bridge) || (port && !valid_ifname(port))) return -1;
	std::string path = port ? vx_snprintf("/sys/class/net/%s/brif/%s/%s", bridge, port, name)
	                        : vx_snprintf("/sys/class/net/%s/bridge/%s", bridge, name);
	int rc = writestr(path.c_str(), std::to_string(value));
	vx_debug(DEBUG_COMMANDS, "bridge %s %ld > %s: %d", name, value, path.c_str(), rc);
	return rc;
}

int br_set_stp_state(const char *bridge, int on)
{
	return bridge_setting(bridge, nullptr, "stp_state", on ? 1 : 0);
}
int br_set_bridge_max_age(const char *bridge, int seconds)
{
	// Callers give seconds: 20 is written as 2000.
	return bridge_setting(bridge, nullptr, "max_age", long{seconds} * centiseconds);
}
int br_set_bridge_forward_delay(const char *bridge, int seconds)
{
	return bridge_setting(bridge, nullptr, "forward_delay", long{seconds} * centiseconds);
}
int br_set_bridge_prio(const char *bridge, int priority)
{
	return bridge_setting(bridge, nullptr, "priority", priority);
}
int br_set_port_prio(const char *bridge, const char *ifname, int priority)
{
	return ifname ? bridge_setting(bridge, ifname, "priority", priority) : -1;
}
int br_set_port_hairpin(const char *bridge, const char *ifname, int on)
{
	return ifname ? bridge_setting(bridge, ifname, "hairpin_mode", on ? 1 : 0) : -1;
}
int br_set_port_stp(const char *bridge, const char *ifname, int on)
{
	// Asking for on succeeds without writing anything; only off is reported as impossible, with -1
	// for the caller.
	if (on) return 0;
	vx_loginfo("bridge", "%s on %s: spanning tree cannot be turned off for one port",
	           ifname ? ifname : "", bridge ? bridge : "");
	return -1;
}
int br_set_path_cost(const char *bridge, const char *ifname, int cost)
{
	return ifname ? bridge_setting(bridge, ifname, "path_cost", cost) : -1;
}

std::string getBridge(const char *ifname)
{
	if (!ifname) return "";
	// Entries have the form bridge>port: with "br1>vlan3", vlan3 gives br1. The first match with a
	// valid bridge name wins; entries starting with EOP or naming an invalid bridge are passed
	// over. A port without an entry belongs to the LAN bridge, and "" is left only when lan_ifname
	// is invalid too.
	for (const auto &entry : words(nvram_safe_get("bridgesif"))) {
		auto bridge = getentrybyidx_d(entry, 0, ">");
		auto port = getentrybyidx_d(entry, 1, ">");
		if (!bridge || !port || *port != ifname || bridge->starts_with("EOP")) continue;
		if (valid_ifname(*bridge)) return *bridge;
	}
	std::string lan = nvram_safe_get("lan_ifname");
	return valid_ifname(lan) ? lan : "";
}

// Field idx of the bridge's `bridges` entry, or nullopt when it has no entry or no such field.
static std::optional<std::string> bridge_field(const char *bridge, int idx)
{
	if (!bridge) return std::nullopt;
	// The first entry of that name decides, even when it is too short to have the field.
	for (const auto &entry : words(nvram_safe_get("bridges")))
		if (getentrybyidx_d(entry, 0, ">") == bridge)
			return getentrybyidx_d(entry, idx, ">");
	return std::nullopt;
}

int getBridgeSTP(const char *bridge)
{
	auto stp = bridge_field(bridge, 1);
	// Only the exact text "Off" turns it off; a bridge without an entry gives 0, and other text in
	// the field counts as on.
	return stp && *stp != "Off" ? 1 : 0;
}

static int bridge_seconds(const char *bridge, int idx, int def)
{
	auto value = bridge_field(bridge, idx);
	// A missing field, text that is no whole number, or a value above 600 gives the default: for
	// the maximum age "40" gives 40, "700" gives 20.
	auto seconds = value ? parse_int(*value, 0, 600) : std::nullopt;
	return seconds ? static_cast<int>(*seconds) : def;
}

// In the entry the forward delay (field 4) comes before the maximum age (field 5). The fallbacks
// of 20 and 15 seconds are the usual spanning tree defaults.
int getBridgeMaxAge(const char *bridge) { return bridge_seconds(bridge, 5, 20); }
int getBridgeForwardDelay(const char *bridge) { return bridge_seconds(bridge, 4, 15); }

bool isbridge(const char *ifname)
{
	// The kernel gives this directory to bridges only, so its presence settles the question
	// without an ioctl.
	return ifname && valid_ifname(ifname) &&
	       f_exists(vx_snprintf("/sys/class/net/%s/bridge", ifname).c_str());
}

bool isvlan(const char *ifname)
{
	// The kernel's VLAN support keeps one file here per VLAN interface, whatever its name; while
	// that support is not loaded the answer is false.
	return ifname && valid_ifname(ifname) &&
	       f_exists(vx_snprintf("/proc/net/vlan/%s", ifname).c_str());
}
