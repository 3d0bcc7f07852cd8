// The WAN face, the WAN and LAN addresses and masks, the WAN link state.
#include "platform/addresses.h"

#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

bool ppp_method(std::string_view proto)
{
	return one_of(proto, {"pppoe", "pppoe_dual", "pptp", "l2tp"});
}

std::string safe_get_wan_face()
{
	std::string proto = nvram_safe_get("wan_proto");
	if (ppp_method(proto)) {
		std::string ppp = nvram_safe_get("pppd_pppifname");
		return valid_ifname(ppp) ? ppp : "ppp0";
	}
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

std::string get_lan_ipaddr()
{
	std::string addr = nvram_safe_get("lan_ipaddr");
	return valid_ipv4(addr) ? addr : "0.0.0.0";
}

std::string get_lan_netmask()
{
	std::string mask = nvram_safe_get("lan_netmask");
	return valid_netmask(mask) ? mask : "0.0.0.0";
}

// A second link exists only with PPPoE dual access, which lands with its issue.
int check_wan_link(int n)
{
	if (n != 0) return 0;
	std::string proto = nvram_safe_get("wan_proto");
	if (proto == "disabled") return 0;
	if (ppp_method(proto) || proto == "3g") return f_exists("/tmp/ppp/link");
	return get_wan_ipaddr() != "0.0.0.0";
}
