// The WAN face, the WAN and LAN addresses and masks, the WAN link state.
#include "platform/addresses.h"

#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>

bool ppp_method(std::string_view proto)
{
	return one_of(proto, {"pppoe", "pppoe_dual", "pptp", "l2tp"});
}

std::string ppp_physical()
{
	std::string sta = getSTA();
	return sta.empty() ? nvram_safe_get("wan_ifname") : sta;
}

std::string safe_get_wan_face()
{
	std::string proto = nvram_safe_get("wan_proto");
	if (ppp_method(proto)) {
		std::string ppp = nvram_safe_get("pppd_pppifname");
		return valid_ifname(ppp) ? ppp : "ppp0";
	}
	std::string sta = getSTA();
	if (!sta.empty()) return sta;
	std::string wan = nvram_safe_get("wan_ifname");
	if (valid_ifname(wan)) return wan;
	std::string lan = nvram_safe_get("lan_ifname");
	return valid_ifname(lan) ? lan : "";
}

std::string get_wan_ipaddr()
{
	std::string proto = nvram_safe_get("wan_proto");
	const char *key = proto == "pptp"   ? "pptp_get_ip"
	                  : proto == "l2tp" ? "l2tp_get_ip"
	                                    : "wan_ipaddr";
	std::string addr = nvram_safe_get(key);
	return valid_ipv4(addr) ? addr : "0.0.0.0";
}

static uint32_t ipv4_bits(const std::string &text)
{
	in_addr addr{};
	inet_pton(AF_INET, text.c_str(), &addr);
	return ntohl(addr.s_addr);
}

// A mask a LAN can have: contiguous, with room for the router and at least one client.
static bool usable_lan_mask(const std::string &mask)
{
	if (!valid_netmask(mask)) return false;
	int length = getmask(mask.c_str());
	return length >= 1 && length <= 30;
}

bool usable_host_address(std::string_view addr)
{
	if (!valid_ipv4(addr)) return false;
	uint32_t first = ipv4_bits(std::string(addr)) >> 24;
	return first != 0 && first != 127 && first < 224;
}

// An address a host can have in that LAN: usable, and neither its network nor its broadcast
// address.
static bool usable_lan_address(const std::string &addr, const std::string &mask)
{
	if (!usable_host_address(addr)) return false;
	uint32_t host = ipv4_bits(addr) & ~ipv4_bits(mask);
	return host != 0 && host != ~ipv4_bits(mask);
}

// The LAN address and mask last given to br0, for the moments between a stop and the next
// start when br0 carries none (a restart rebuilds the bridge).
static const char applied_path[] = "/var/run/lan.address";

void note_lan_address(const std::string &addr, const std::string &mask)
{
	write_file(applied_path, addr + " " + mask + "\n", 0644);
}

static bool usable(const std::pair<std::string, std::string> &lan)
{
	return usable_lan_mask(lan.second) && usable_lan_address(lan.first, lan.second);
}

// What br0 (lan_ifname) carries now, else what it carried last, when that is a usable LAN.
static std::optional<std::pair<std::string, std::string>> current_lan()
{
	std::string lan = nvram_safe_get("lan_ifname");
	auto current = getifaddr_ipv4(valid_ifname(lan) ? lan.c_str() : "br0");
	if (current && usable(*current)) return current;
	auto fields = words(read_file(applied_path).value_or(""), " \n");
	if (fields.size() == 2 && usable({fields[0], fields[1]}))
		return std::make_pair(fields[0], fields[1]);
	return std::nullopt;
}

// Each refusal is logged once per process, however often the value is asked for.
static void refused_once(const char *key, bool &logged)
{
	if (!logged) refused(key, "the LAN (br0's address, else the factory one, is kept)");
	logged = true;
}

std::string get_lan_netmask()
{
	static bool logged;
	std::string mask = nvram_safe_get("lan_netmask");
	if (usable_lan_mask(mask)) return mask;
	refused_once("lan_netmask", logged);
	auto current = current_lan();
	return current ? current->second : factory_lan_netmask;
}

std::string get_lan_ipaddr()
{
	static bool logged;
	std::string addr = nvram_safe_get("lan_ipaddr");
	if (usable_lan_address(addr, get_lan_netmask())) return addr;
	refused_once("lan_ipaddr", logged);
	auto current = current_lan();
	return current ? current->first : factory_lan_ipaddr;
}

// The second link is the multi-unit PPPoE client's unit 1 (its marker /tmp/ppp/link_1).
int check_wan_link(int n)
{
	std::string proto = nvram_safe_get("wan_proto");
	if (n == 1) return one_of(proto, {"pppoe", "pppoe_dual"}) && f_exists("/tmp/ppp/link_1");
	if (n != 0 || proto == "disabled") return 0;
	if (ppp_method(proto) || proto == "3g") return f_exists("/tmp/ppp/link");
	return get_wan_ipaddr() != "0.0.0.0";
}
