/*
 * Adds and deletes IPv4 routes and sets an MTU through ioctls on a short-lived AF_INET datagram
 * socket, and reads link attributes from /sys/class/net. Both route calls fill one rtentry in the
 * same way and differ only in the request code. No state is kept between calls.
 */
#include "platform/route.h"

#include "platform/sys.h"

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Leaves the address bytes untouched for null or empty text, so the caller must pass a zeroed
// sockaddr for that to mean 0.0.0.0. Malformed text gives false.
static bool set_address(sockaddr *sa, const char *text)
{
	auto *sin = reinterpret_cast<sockaddr_in *>(sa);
	sin->sin_family = AF_INET;
	if (!text || !*text) return true; // 0.0.0.0
	return inet_pton(AF_INET, text, &sin->sin_addr) == 1;
}

static int route_request(unsigned long request, const char *ifname, int metric, const char *dst,
                         const char *gateway, const char *genmask)
{
	rtentry rt{};
	char dev[IFNAMSIZ] = "";
	if (!set_address(&rt.rt_dst, dst) || !set_address(&rt.rt_gateway, gateway) ||
	    !set_address(&rt.rt_genmask, genmask))
		return -1;
	rt.rt_flags = RTF_UP;
	if (gateway && *gateway && strcmp(gateway, "0.0.0.0") != 0) rt.rt_flags |= RTF_GATEWAY;
	if (genmask && strcmp(genmask, "255.255.255.255") == 0) rt.rt_flags |= RTF_HOST;
	// Metric 5 goes out as 6, while 0 stays 0 and so remains "unspecified".
	rt.rt_metric = static_cast<short>(metric ? metric + 1 : 0); // the ioctl counts from 1
	if (ifname && *ifname) {
		if (strlen(ifname) >= IFNAMSIZ) return -1;
		// rt_dev only points at this buffer, so dev has to outlive the ioctl.
		strncpy(dev, ifname, IFNAMSIZ - 1);
		rt.rt_dev = dev;
	}
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) return -1;
	int rc = ioctl(fd, request, &rt);
	close(fd);
	vx_debug(DEBUG_COMMANDS, "route %s %s dst %s gw %s mask %s metric %d: %d",
	         request == SIOCADDRT ? "add" : "del", ifname ? ifname : "-", dst ? dst : "-",
	         gateway ? gateway : "-", genmask ? genmask : "-", metric, rc);
	return rc < 0 ? -1 : 0;
}

int route_add(const char *ifname, int metric, const char *dst, const char *gateway,
              const char *genmask)
{
	return route_request(SIOCADDRT, ifname, metric, dst, gateway, genmask);
}

int route_del(const char *ifname, int metric, const char *dst, const char *gateway,
              const char *genmask)
{
	return route_request(SIOCDELRT, ifname, metric, dst, gateway, genmask);
}

// A slash is refused because the name becomes a path component. Trailing newlines are stripped so
// that callers can compare the value directly, as getMTU does with "1".
static std::string sys_value(const char *ifname, const char *name)
{
	if (!ifname || !*ifname || strchr(ifname, '/')) return "";
	std::string text =
	    read_file(vx_snprintf("/sys/class/net/%s/%s", ifname, name).c_str()).value_or("");
	while (!text.empty() && text.back() == '\n') text.pop_back();
	return text;
}

std::string getMTU(const char *ifname)
{
	if (sys_value(ifname, "type") == "1") return "1500"; // ARPHRD_ETHER
	return sys_value(ifname, "mtu");
}

std::string getTXQ(const char *ifname) { return sys_value(ifname, "tx_queue_len"); }

int set_mtu(const char *ifname, int mtu)
{
	ifreq ifr{};
	// IFNAMSIZ counts the terminating null, so 15 characters is the longest name accepted.
	if (!ifname || strlen(ifname) >= IFNAMSIZ) return -1;
	strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
	ifr.ifr_mtu = mtu;
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) return -1;
	int rc = ioctl(fd, SIOCSIFMTU, &ifr);
	close(fd);
	return rc < 0 ? -1 : 0;
}
