#include "platform/board.h"

#include "build_settings.h"
#include "platform/sys.h"
#include "platform/wifi.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

// LEDs the board drives through the kernel's LED class, by LED number. The boards with
// front-panel LEDs add their rows as their support lands; an LED without a row is left alone.
struct led_row {
	int led;
	const char *sysfs_name;
};
static constexpr std::array<led_row, 0> board_leds{};

void led_control(int led, int state)
{
	vx_debug(DEBUG_STEPS, "led %d: %s", led, state ? "off" : "on");
	for (const auto &row : board_leds) {
		if (row.led != led) continue;
		std::string path = std::string("/sys/class/leds/") + row.sysfs_name + "/brightness";
		writestr(path.c_str(), state ? "1" : "0");
	}
}

// A whole non-negative decimal number from the environment (the one integer rule), or -1.
static long long env_number(const char *name)
{
	const char *text = getenv(name);
	return parse_int(text ? text : "", 0, INT_MAX).value_or(-1);
}

int getRouterBrand()
{
	long long brand = env_number("ROUTER_BRAND");
	return brand >= 0 ? static_cast<int>(brand) : ROUTER_BRAND_DEFAULT;
}

const char *getRouter() { return BOARD_NAME; }

int getdevicecount() { return wifi_radio_count(); }

bool check_now_boot() { return false; }

int check_hw_type() { return HW_TYPE_NONE; }
