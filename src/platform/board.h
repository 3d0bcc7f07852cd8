#pragma once
// Board support: LEDs, the board code and the board's queries.

// Front-panel LEDs by number (1: the diagnostic LED). A board without that LED ignores it.
void led_control(int led, int state);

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

// Queries of the older board families whose settings the store may still hold: whether the
// boot loader lacks switch port priorities, and the hardware type code. No board of this
// family is of either kind: false, and HW_TYPE_NONE.
enum : int { HW_TYPE_NONE = 0 };
bool check_now_boot();
int check_hw_type();
