/*
 * Reads and changes interface settings through single ioctl requests, and converts MAC addresses
 * between text and bytes. Callers' names pass through named, which fills a zeroed ifreq, before
 * interface_ioctl opens a socket, issues the request and closes the socket again. No state is kept
 * between calls, so each answer reflects the interface at that moment.
 */
#include "platform/net.h"

#include "platform/sys.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// One ioctl on a throw-away socket; the request's ifreq carries the interface name.
static int interface_ioctl(unsigned long request, ifreq *ifr)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) return -1;
	int rc = ioctl(fd, request, ifr);
	close(fd);
	return rc;
}

static bool named(ifreq *ifr, const char *ifname)
{
	memset(ifr, 0, sizeof(*ifr));
	// A name needs room for its terminator, so one of IFNAMSIZ characters or more is refused;
	// cutting it short could address a different interface.
	if (!ifname || strlen(ifname) >= IFNAMSIZ) return false;
	strncpy(ifr->ifr_name, ifname, IFNAMSIZ - 1);
	return true;
}

bool ifexists(const char *ifname)
{
	ifreq ifr;
	// Reading the flags works for an interface that is down too, so this tests presence, not
	// state.
	return named(&ifr, ifname) && interface_ioctl(SIOCGIFFLAGS, &ifr) == 0;
}

static int set_ipv4(const char *ifname, unsigned long request, const char *text)
{
	ifreq ifr;
	if (!named(&ifr, ifname)) return -1;
	// The address and netmask members of ifreq share one union, so filling ifr_addr serves both
	// SIOCSIFADDR and SIOCSIFNETMASK.
	auto *sin = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
	sin->sin_family = AF_INET;
	if (inet_pton(AF_INET, text, &sin->sin_addr) != 1) return -1;
	return interface_ioctl(request, &ifr);
}

int ifconfig(const char *ifname, int flags, const char *addr, const char *netmask)
{
	ifreq ifr;
	if (!named(&ifr, ifname)) return -1;
	// Down is only down: the other flags (multicast above all) stay for the next bring-up,
	// which would otherwise find a port without them.
	if (flags == 0 && interface_ioctl(SIOCGIFFLAGS, &ifr) == 0) flags = ifr.ifr_flags & ~IFF_UP;
	ifr.ifr_flags = static_cast<short>(flags);
	int rc = interface_ioctl(SIOCSIFFLAGS, &ifr);
	// The address goes before the netmask because Linux picks a class-based mask when a new
	// address is set. A failed step does not stop the later ones; it only turns the result into
	// -1.
	if (addr && *addr && set_ipv4(ifname, SIOCSIFADDR, addr) < 0) rc = -1;
	if (netmask && *netmask && set_ipv4(ifname, SIOCSIFNETMASK, netmask) < 0) rc = -1;
	vx_debug(DEBUG_COMMANDS, "ifconfig %s flags %d addr %s mask %s: %d", ifname, flags,
	         addr ? addr : "-", netmask ? netmask : "-", rc);
	return rc;
}

std::optional<std::string> interface_address(const char *ifname, bool peer)
{
	ifreq ifr;
	if (!named(&ifr, ifname)) {
		// No system call has been made yet, so errno is set by hand to keep the promise that
		// nullopt comes with a reason.
		errno = ENODEV;
		return std::nullopt;
	}
	ifr.ifr_addr.sa_family = AF_INET;
	if (interface_ioctl(peer ? SIOCGIFDSTADDR : SIOCGIFADDR, &ifr) < 0) return std::nullopt;
	char text[INET_ADDRSTRLEN];
	const auto *sin =
	    reinterpret_cast<const sockaddr_in *>(peer ? &ifr.ifr_dstaddr : &ifr.ifr_addr);
	if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) return std::nullopt;
	return text;
}

bool ether_atoe(std::string_view text, unsigned char mac[6])
{
	// Six digit pairs and five colons make 17 characters. Pair i starts at i * 3, with its colon
	// at i * 3 + 2. Bytes are stored as they are parsed, so mac may be partly overwritten when the
	// result is false.
	if (text.size() != 17) return false;
	for (int i = 0; i < 6; i++) {
		unsigned value = 0;
		for (int j = 0; j < 2; j++) {
			char c = text[i * 3 + j];
			int digit = c >= '0' && c <= '9'   ? c - '0'
			            : c >= 'a' && c <= 'f' ? c - 'a' + 10
			            : c >= 'A' && c <= 'F' ? c - 'A' + 10
			                                   : -1;
			if (digit < 0) return false;
			value = value * 16 + static_cast<unsigned>(digit);
		}
		if (i < 5 && text[i * 3 + 2] != ':') return false;
		mac[i] = static_cast<unsigned char>(value);
	}
	return true;
}

std::string ether_etoa(const unsigned char mac[6])
{
	// 17 characters and the terminator.
	char text[18];
	snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
	         mac[3], mac[4], mac[5]);
	return text;
}

std::optional<std::string> get_hwaddr(const char *ifname)
{
	ifreq ifr;
	if (!named(&ifr, ifname) || interface_ioctl(SIOCGIFHWADDR, &ifr) < 0) return std::nullopt;
	return ether_etoa(reinterpret_cast<unsigned char *>(ifr.ifr_hwaddr.sa_data));
}

int set_hwaddr(const char *ifname, const char *mac)
{
	ifreq ifr;
	unsigned char bytes[6];
	if (!named(&ifr, ifname) || !ether_atoe(mac, bytes)) return -1;
	// Linux compares this family with the device's own type and refuses a mismatch, so the call
	// suits Ethernet-type interfaces.
	ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
	memcpy(ifr.ifr_hwaddr.sa_data, bytes, 6);
	return interface_ioctl(SIOCSIFHWADDR, &ifr);
}
