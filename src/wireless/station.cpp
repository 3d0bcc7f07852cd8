// The repeater's attachment: which access point of a station radio its supplicant uses.
#include "platform/store.h"
#include "platform/valid.h"
#include "wireless/wireless.h"

int repeater_position(const char *radio)
{
	int position = 0, k = 0;
	for (const auto &vif : words(nvram_safe_get(std::string(radio) + "_vifs"))) {
		k++;
		if (nvram_match(vif + "_net_mode", "disabled") ||
		    nvram_match(vif + "_mode", "disabled"))
			continue;
		position = k;
		// An unset mode is an access point's.
		if (one_of(nvram_safe_get(vif + "_mode"), {"", "ap", "wdsap", "wdsap_mtik"})) break;
	}
	return position;
}
