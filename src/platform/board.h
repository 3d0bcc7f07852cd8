#pragma once
#include <optional>
#include <string_view>
// Board support: LEDs, the board code and the board's queries.

// Front-panel LEDs by number (1: the diagnostic LED). A board without that LED ignores it.
void led_control(int led, int state);

// GPIO pins by their global number (the kernel's numbering, 0 to gpio_pin_max). The board's
// pins are reached through the kernel's sysfs GPIO files (/sys/class/gpio), the interface that
// takes global numbers; the pin is exported on first use. With the environment variable
// GPIO_PINS_DIR set (the lab and the tests, which have no GPIO lines), pin N is the file
// <dir>/N holding its level as "0" or "1".
inline constexpr int gpio_pin_max = 4095;
// The pin's level (0 or 1), or -1 when it cannot be read.
int get_gpio(int pin);
// Drives the pin as an output: level 0 low, any other high. 0 on success, -1 on failure.
int set_gpio(int pin, int level);

// The integer board code: the build setting ROUTER_BRAND, or the environment variable of the
// same name when it holds a number (tests and the lab choose a board that way).
int getRouterBrand();
// The board's name (a build setting).
const char *getRouter();

// The number of radios, as the wireless layer knows them (platform/wifi.h: the kernel's, or
// those of the radio description file WIFI_RADIOS_FILE in the lab and the tests).
int getdevicecount();

// Whether the flash file system is mounted on /jffs, as its start records it (flash.cpp).
bool jffs_mounted();
// The number of the flash partition with that name in /proc/mtd, -1 when there is none.
int getMTD(const char *name);
// Mounts a flash partition's block device as jffs2 (noatime): 0, or -1 with errno set.
int mount_jffs2(const char *device, const char *dir);
// Whether device is mounted, by /proc/mounts; nullopt when that cannot be read.
std::optional<bool> device_mounted(std::string_view device);
// Whether the kernel knows a file system type (/proc/filesystems).
bool filesystem_known(std::string_view type);
// Detaches a mount point now, its users keeping it until they let go (lazy unmount).
void detach_mount(const char *dir);

// Queries of the older board families whose settings the store may still hold: whether the
// boot loader lacks switch port priorities, and the hardware type code. No board of this
// family is of either kind: false, and HW_TYPE_NONE.
enum : int { HW_TYPE_NONE = 0 };
bool check_now_boot();
int check_hw_type();
