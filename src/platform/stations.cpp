// Which radio works as a client: the station that carries the WAN and the client bridge. The LAN,
// WAN, firewall and daemon starts ask these before they pick their interfaces.
#include "platform/board.h"
#include "platform/store.h"
#include "platform/valid.h"
#include "platform/wifi.h"

namespace
{

// The first main radio interface (wlan<i>, not switched off) whose mode is one of `modes`.
std::string first_radio_in(std::initializer_list<std::string_view> modes)
{
	// Most routers have no client radio: the store answers that without asking the radios.
	bool any = false;
	for (int i = 0; i < 16 && !any; i++)
		any = one_of(nvram_safe_get("wlan" + std::to_string(i) + "_mode"), modes);
	if (!any) return "";
	int n = getdevicecount();
	for (int i = 0; i < n; i++) {
		std::string dev = "wlan" + std::to_string(i);
		if (nvram_match(dev + "_net_mode", "disabled")) continue;
		if (one_of(nvram_safe_get(dev + "_mode"), modes)) return dev;
	}
	return "";
}

} // namespace

// The station interface that carries the WAN (routed client modes), or "".
std::string getSTA() { return first_radio_in({"sta", "wdssta", "wdssta_mtik"}); }

// The client-bridge interface, or "".
std::string getWET() { return first_radio_in({"wet"}); }

// The default wireless interface: the first radio's.
std::string get_wdev() { return "wlan0"; }
