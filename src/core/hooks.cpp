// User hooks: scripts in the custom directories and script texts kept in keys.
#include "core/core.h"

#include "platform/board.h"
#include "platform/store.h"
#include "platform/sys.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

static const char *const custom_script_dirs[] = {
    "/etc/config",           "/jffs/etc/config", "/mmc/etc/config", "/tmp/etc/config",
    "/usr/local/etc/config", "/sd/etc/config",   "/opt/etc/init.d",
};

static const char *const boot_scripts[] = {
    "/etc/init.d/rcS",
    "/opt/etc/init.d/rcS",
    "/jffs/etc/init.d/rcS",
    "/mmc/etc/init.d/rcS",
};

static void run_script(const std::string &path) { _evalpid({path}, nullptr, 0, nullptr); }

// "K**" and "S**" take the letter and two digits: K10net qualifies, K5net and K100net do not.
static bool ordered_name(const char *name, char letter)
{
	const char set[] = {letter, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '\0'};
	return strlen(name) > 3 && name[0] == letter && strchr(set, name[1]) &&
	       strchr(set, name[2]) && !strchr(set, name[3]);
}

static bool ends_with(const char *name, const char *suffix)
{
	size_t n = strlen(name), s = strlen(suffix);
	return n >= s && strcmp(name + n - s, suffix) == 0;
}

static bool owner_executable(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

void run_scripts_in_dir(const char *directory, const char *selector)
{
	dirent **names;
	int count = scandir(directory, &names, nullptr, alphasort);
	if (count < 0) return;
	char letter = 0;
	if (strcmp(selector, "K**") == 0) letter = 'K';
	if (strcmp(selector, "S**") == 0) letter = 'S';
	for (int i = 0; i < count; i++) {
		const char *name = names[i]->d_name;
		std::string path = std::string(directory) + "/" + name;
		if (letter && ordered_name(name, letter)) {
			if (owner_executable(path)) run_script(path);
		} else if (ends_with(name, selector) && strcmp(name, ".") && strcmp(name, "..")) {
			run_script(path);
		}
		free(names[i]);
	}
	free(names);
}

void run_custom_scripts(const char *selector)
{
	for (const char *directory : custom_script_dirs) run_scripts_in_dir(directory, selector);
}

// Written whole and renamed into place with its final mode: never through a link in /tmp.
void write_custom_script(const char *key)
{
	std::string value = nvram_safe_get(key);
	if (value.empty()) return;
	std::string script;
	if (value.size() < 3 || value.compare(0, 2, "#!") != 0) script = "#!/bin/sh\n";
	for (char c : value)
		if (c != '\r') script += c;
	write_file(("/tmp/." + std::string(key)).c_str(), script, 0700);
}

// The script a key wrote into /tmp; one that somebody else left there under that name is
// never run as root.
static bool own_script(const char *path) { return trusted_root_file(path, "service"); }

void start_run_rc_shutdown()
{
	led_control(1, 0);
	run_custom_scripts("K**");
	write_custom_script("rc_shutdown");
	if (own_script("/tmp/.rc_shutdown")) run_script("/tmp/.rc_shutdown");
}

void start_run_rc_startup()
{
	write_custom_script("rc_startup");
	if (own_script("/tmp/.rc_startup")) run_script("/tmp/.rc_startup");
	run_scripts_in_dir("/opt/etc/init.d", "S**");
}

void start_run_rc_usb()
{
	write_custom_script("rc_usb");
	if (own_script("/tmp/.rc_usb"))
		_evalpid({"/tmp/.rc_usb", nvram_safe_get("usb_reason"), nvram_safe_get("usb_dev")},
		         nullptr, 0, nullptr);
	nvram_unset("usb_reason");
	nvram_unset("usb_dev");
}

void start_modules() { run_custom_scripts(".startup"); }

void start_wanup() { run_custom_scripts(".wanup"); }

// The owner's hooks after the rule set is loaded (the firewall) and after the shaper (QoS).
void run_rc_firewall()
{
	run_custom_scripts(".firewall");
	write_custom_script("rc_firewall");
	if (!own_script("/tmp/.rc_firewall")) return;
	setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
	vx_system("/tmp/.rc_firewall");
}

void start_modules_wait()
{
	for (const char *script : boot_scripts) run_script(script);
	start_modules();
	std::string custom = nvram_safe_get("rc_custom");
	if (!custom.empty()) write_file("/tmp/.rc_custom", custom, 0700);
	start_run_rc_startup();
}

int write_key_file(const char *key, const char *path)
{
	std::string value = nvram_safe_get(key);
	if (value.empty()) return -1;
	if (value.back() != '\n') value += '\n';
	return write_file(path, value, 0600);
}

int set_key_if_changed(std::string_view key, std::optional<std::string_view> value)
{
	if (value) {
		if (nvram_exists(key) && nvram_safe_get(key) == *value) return 0;
		nvram_set(key, *value);
		return 1;
	}
	if (!nvram_exists(key)) return 0;
	nvram_unset(key);
	return 1;
}
