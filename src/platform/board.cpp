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

// The pin's file in the file-backed pins' directory, or "" when the kernel's pins are used.
static std::string pin_file(int pin)
{
	const char *dir = getenv("GPIO_PINS_DIR");
	return dir && *dir ? std::string(dir) + "/" + std::to_string(pin) : "";
}

// The pin's sysfs directory, exported when it is not yet; "" when the kernel has no such pin.
static std::string exported_pin(int pin)
{
	std::string dir = "/sys/class/gpio/gpio" + std::to_string(pin);
	if (!f_exists(dir.c_str())) writeint("/sys/class/gpio/export", pin);
	return f_exists(dir.c_str()) ? dir : "";
}

int get_gpio(int pin)
{
	if (pin < 0 || pin > gpio_pin_max) return -1;
	std::string file = pin_file(pin);
	if (file.empty()) {
		std::string dir = exported_pin(pin);
		if (dir.empty()) return -1;
		file = dir + "/value";
	}
	auto level = read_file(file.c_str(), 4096);
	return level ? static_cast<int>(leading_int(*level, 0, 1)) : -1;
}

int set_gpio(int pin, int level)
{
	if (pin < 0 || pin > gpio_pin_max) return -1;
	std::string file = pin_file(pin);
	if (!file.empty()) return write_file(file.c_str(), level ? "1\n" : "0\n");
	std::string dir = exported_pin(pin);
	// "high" and "low" make the pin an output at that level in one step, without a glitch.
	return dir.empty() ? -1 : writestr((dir + "/direction").c_str(), level ? "high" : "low");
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
