// The radios' LEDs: the security LEDs show which radios serve a protected access point, the
// activity LEDs which radios are on.
#include "platform/board.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"

#include <cstring>

namespace
{

std::string key_of(const std::string &name, const char *suffix) { return name + "_" + suffix; }

bool is_protected(const std::string &ifname)
{
	std::string key = key_of(ifname, "akm");
	if (nvram_match(key, "wep")) return true;
	for (const char *word : {"psk", "psk2", "psk3", "owe", "psk2-sha256", "wpa", "wpa2", "wpa3",
	                         "wpa3-128", "wpa3-192", "wpa2-sha256", "wpa2-sha384"})
		if (nvhas(key, word)) return true;
	return false;
}

} // namespace

// wlan0 and its virtual interfaces drive LED 30, wlan1's LED 31.
void security_led_on(const char *ifname)
{
	if (!strncmp(ifname, "wlan0", 5)) led_control(30, 0);
	if (!strncmp(ifname, "wlan1", 5)) led_control(31, 0);
}

void start_ses_led_control()
{
	led_control(30, 1);
	led_control(31, 1);
	for (int i = 0; i < getdevicecount(); i++) {
		std::string dev = vx_snprintf("wlan%d", i);
		if (nvram_match(key_of(dev, "net_mode"), "disabled")) continue;
		// An unset mode is an access point, as the radio's bring-up reads it.
		std::string mode = nvram_safe_get(key_of(dev, "mode"));
		if (one_of(mode.empty() ? "ap" : mode, {"ap", "wdsap", "wdsap_mtik", "apup"}) &&
		    is_protected(dev))
			security_led_on(dev.c_str());
		for (const auto &vif : words(nvram_safe_get(key_of(dev, "vifs"))))
			if (valid_ifname(vif) && is_protected(vif)) security_led_on(vif.c_str());
	}
}

// After a configuration run: the activity LED of each radio shows whether it is on (state 0 is
// on), the security LEDs whether it serves a protected access point.
void start_resetleds()
{
	for (int i = 0; i < getdevicecount() && i < 2; i++) {
		std::string dev = vx_snprintf("wlan%d", i);
		bool off = nvram_match(key_of(dev, "net_mode"), "disabled") ||
		           nvram_geti(key_of(dev, "off")) != 0;
		led_control(11 + i, off ? 1 : 0);
	}
	start_ses_led_control();
}
