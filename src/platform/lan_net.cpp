// Address, MAC and interface-list helpers of the LAN side.
#include "platform/net.h"

#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

std::string getIfList(const char *prefix)
{
	std::string list;
	for (const auto &name : words(getIfLists())) {
		if (prefix && !name.starts_with(prefix)) continue;
		if (!list.empty()) list += ' ';
		list += name;
	}
	return list;
}

// Yields the address in host byte order, so the first octet sits in the top bits and masks can be
// applied with plain shifts.
static bool ipv4_bits(const char *text, uint32_t *bits)
{
	in_addr addr;
	if (!text || !valid_ipv4(text) || inet_pton(AF_INET, text, &addr) != 1) return false;
	*bits = ntohl(addr.s_addr);
	return true;
}

int getmask(const char *netmask)
{
	uint32_t bits;
	if (!ipv4_bits(netmask, &bits)) return 0;
	int length = 0;
	while (length < 32 && (bits & (0x80000000u >> length))) length++;
	return length;
}

std::string prefix_netmask(int length)
{
	if (length < 0 || length > 32) return "";
	// Shifting a 32-bit value by 32 is undefined, so length 0 takes its own branch. Length 24
	// shifts by 8, which gives 0xffffff00.
	in_addr mask{htonl(length == 0 ? 0 : 0xffffffffu << (32 - length))};
	char text[INET_ADDRSTRLEN];
	return inet_ntop(AF_INET, &mask, text, sizeof(text)) ? text : "";
}

std::string get_broadcast(const char *address, const char *netmask)
{
	uint32_t addr, mask;
	if (!ipv4_bits(address, &addr) || !ipv4_bits(netmask, &mask)) return "";
	in_addr broadcast{htonl(addr | ~mask)};
	char text[INET_ADDRSTRLEN];
	return inet_ntop(AF_INET, &broadcast, text, sizeof(text)) ? text : "";
}

std::string network_address(const char *address, const char *netmask)
{
	uint32_t addr, mask;
	if (!ipv4_bits(address, &addr) || !ipv4_bits(netmask, &mask)) return "";
	in_addr network{htonl(addr & mask)};
	char text[INET_ADDRSTRLEN];
	return inet_ntop(AF_INET, &network, text, sizeof(text)) ? text : "";
}

static bool mac_step(std::string &mac, int step)
{
	unsigned char bytes[6];
	if (!ether_atoe(mac, bytes)) return false;
	uint64_t value = 0;
	for (unsigned char b : bytes) value = value << 8 | b;
	// A step of -1 is sign-extended to 64 bits, so the unsigned addition subtracts one, and the
	// mask then trims the result to 48 bits: all zeros minus one is FF:FF:FF:FF:FF:FF.
	value = (value + static_cast<uint64_t>(static_cast<int64_t>(step))) & 0xffffffffffffULL;
	for (int i = 5; i >= 0; i--, value >>= 8) bytes[i] = static_cast<unsigned char>(value);
	mac = ether_etoa(bytes);
	return true;
}

bool MAC_ADD(std::string &mac) { return mac_step(mac, 1); }
bool MAC_SUB(std::string &mac) { return mac_step(mac, -1); }

std::string getSystemMac()
{
	for (const char *key : {"et0macaddr_safe", "et0macaddr"}) {
		std::string mac = nvram_safe_get(key);
		// An empty or malformed setting falls through to the next key, and after both to the
		// hardware address of eth0.
		if (valid_mac(mac)) return mac;
	}
	return get_hwaddr("eth0").value_or("");
}

int getlogicalcores()
{
	long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	return cpus > 0 ? static_cast<int>(cpus) : 1;
}

bool raw_socket_allowed()
{
	// Linux checks the privilege when the socket is created, so opening and closing it answers the
	// question without sending a packet.
	int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
	if (fd < 0) return false;
	close(fd);
	return true;
}

bool ifisup(const char *ifname)
{
	ifreq ifr{};
	if (!ifname || !valid_ifname(ifname)) return false;
	strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) return false;
	// IFF_UP is the administrative state; it says nothing about a cable or carrier.
	bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP);
	close(fd);
	return up;
}

std::string ether_with_mac(std::string_view mac)
{
	unsigned char wanted[6];
	if (!ether_atoe(mac, wanted)) return "";
	// Formatting the parsed bytes again gives upper case, the form get_hwaddr returns, so a plain
	// string comparison is enough.
	std::string text = ether_etoa(wanted);
	for (unsigned index = 1; index <= 16; index++) {
		char name[IF_NAMESIZE];
		// Indexes can have gaps after an interface was removed, so an unused one is skipped and
		// the search goes on.
		if (!if_indextoname(index, name)) continue;
		auto type = read_file(vx_snprintf("/sys/class/net/%s/type", name).c_str());
		if (!type || leading_int(*type, 0, 65535) != ARPHRD_ETHER) continue;
		if (get_hwaddr(name) == text) return name;
	}
	return "";
}

std::string get_ipfrominterface(const char *ifname)
{
	auto current = ifname && valid_ifname(ifname) ? getifaddr_ipv4(ifname) : std::nullopt;
	if (!current) return "";
	return current->first + "/" + std::to_string(getmask(current->second.c_str()));
}
