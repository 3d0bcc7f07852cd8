// System initialisation: kernel file systems and device nodes (devinit), the board (sysinit)
// and the account files and spool directories (mkfiles).
#include "boot/boot.h"

#include "platform/board.h"
#include "platform/dns.h"
#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "services/services.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

static void make_node(const char *path, mode_t type, mode_t mode, unsigned major, unsigned minor)
{
	// mknod applies the umask to the mode, so chmod sets it again. A node that exists already
	// makes mknod fail and keeps its mode.
	if (mknod(path, type | mode, makedev(major, minor)) == 0) chmod(path, mode);
}

static void make_dir(const char *path, mode_t mode)
{
	if (mkdir(path, mode) == 0) chmod(path, mode); // the mode as given, whatever the umask
}

// The directories devinit makes. /var/lock and /var/tmp take other users' files: sticky, like
// /tmp, so that nobody renames or removes another's; the rest only root writes. /tmp/var is
// /var on the router.
static const struct {
	// Rows are made from top to bottom, so a parent has to stand before its children: /tmp/var
	// before the /var rows that live in it, /var/lock before /var/lock/subsys.
	const char *path;
	mode_t mode;
} devinit_dirs[] = {
    {"/tmp/www", 0700},
    {"/tmp/nvram", 0700},
    {"/tmp/var", 0755},
    {"/tmp/services", 0755},
    {"/tmp/eap_identities", 0755},
    {"/var/lock", 01777},
    {"/var/lock/subsys", 0755},
    {"/var/log", 0755},
    {"/var/run", 0755},
    {"/var/tmp", 01777},
};

static void set_default_qdisc()
{
	std::string aqd = nvram_safe_get("svqos_aqd");
	// Unknown or empty values fall back to sfq, as in the clean-up of nvram_cleanup.cpp.
	const char *qdisc = aqd == "fq_codel" ? "fq_codel" : aqd == "pie" ? "pie" : "sfq";
	// The module is loaded before its name is written, so that the kernel knows the discipline by
	// then.
	insmod(std::string("sch_") + qdisc);
	writeprocsysnet("core/default_qdisc", qdisc);
	// With bbr the default is fq_codel, whatever svqos_aqd says.
	if (nvram_match("tcp_congestion_control", "bbr"))
		writeprocsysnet("core/default_qdisc", "fq_codel");
}

void start_devinit()
{
	unlink("/etc/nvram/.lock");
	// The order counts: /proc has to be there for the hotplug write below, and /sys before
	// debugfs, which is mounted inside it.
	mount("proc", "/proc", "proc", MS_MGC_VAL, nullptr);
	mount("sysfs", "/sys", "sysfs", MS_MGC_VAL, nullptr);
	mount("debugfs", "/sys/kernel/debug", "debugfs", MS_MGC_VAL, nullptr);
	// The new file system hides what was in /tmp, so the directories below it can be made only
	// after this.
	mount("ramfs", "/tmp", "ramfs", MS_MGC_VAL, nullptr);
	// An empty path stops the kernel from starting a helper program for each device event;
	// hotplug2 is started further down.
	vx_system("echo >/proc/sys/kernel/hotplug");
	// The fresh tmpfs hides the nodes of the root file system, so the ones needed early are made
	// by hand right after it.
	vx_system("mount -t tmpfs -o size=512K none /dev");

	// The store's and the watchdog's nodes are for root alone.
	make_node("/dev/console", S_IFCHR, 0644, 5, 1);
	make_node("/dev/null", S_IFCHR, 0644, 1, 3);
	// The mount point for devpts, which is mounted below.
	make_dir("/dev/pts", 0700);
	make_node("/dev/nvram", S_IFCHR, 0600, 229, 0);
	make_node("/dev/watchdog", S_IFCHR, 0600, 10, 130);
	mount("devpts", "/dev/pts", "devpts", MS_MGC_VAL, nullptr);
	mount("usbfs", "/proc/bus/usb", "usbfs", MS_MGC_VAL, nullptr);

	unlink("/tmp/nvram/.lock");
	// Below /tmp somebody may have been first: only our own directory is used.
	for (const auto &[dir, mode] : devinit_dirs) {
		if (strncmp(dir, "/tmp/", 5) == 0)
			make_private_dir(dir, mode);
		else
			make_dir(dir, mode);
	}

	fputs("starting hotplug\n", stderr);
	vx_system("/etc/hotplug2.startup");
	set_default_qdisc();

	// A flash partition named oops is preferred: number 6 gives mtddev=6. Without one, or when its
	// number is 0, the store decides through mtdoops and mtdoops_dev.
	int oops = getMTD("oops");
	if (oops > 0)
		eval_va("insmod", "mtdoops", "mtddev=" + std::to_string(oops));
	else if (nvram_match("mtdoops", "1"))
		eval_va("insmod", "mtdoops", "mtddev=" + nvram_safe_get("mtdoops_dev"));
	fputs("done\n", stderr);
}

// ---- the board -----------------------------------------------------------------------------

static const char *const modules_M = "mt76 mt76-connac-lib mt7615-common mt7615e mt76x02-lib "
                                     "mt76x2-common mt76x2e mt76x0-common mt76x0e mt7603e";
static const char *const modules_R =
    "rt2x00lib rt2x00mmio rt2x00soc rt2x00pci rt2800lib rt2800mmio rt2800soc";

// One row per kind of board, found by its codes. A row with null port strings skips
// configure_switch, so its roles are not stored.
struct board_group {
	char name;
	std::array<int, 3> codes; // 0: unused slot
	bool set_M, set_R;
	const char *extra_modules;
	const char *vlan1_ports, *vlan2_ports; // null: the switch is left alone
	std::array<int, 5> roles;              // sw_wan, sw_lan1 .. sw_lan4
};

// The last row is the fallback of group_of and has to stay last. Its codes are all 0, so the
// search itself does not find it.
static const board_group board_groups[] = {
    {'A', {1057039, 1097998, 1102094}, true, false, "", "0 1 2 3 6t", "4 6t", {4, 3, 2, 1, 0}},
    {'B', {1093900, 0, 0}, true, false, "", "0 1 2 3 6t", "4 6t", {4, 3, 2, 1, 0}},
    {'C',
     {58391, 0, 0},
     false,
     false,
     "mt76 mt76x02-lib mt76x2-common mt76x2e",
     "1 2 3 4 6t",
     "0 6t",
     {0, 1, 2, 3, 4}},
    {'D', {57105, 58129, 0}, false, true, "", nullptr, nullptr, {0, 0, 0, 0, 0}},
    {'-',
     {0, 0, 0},
     false,
     true,
     "rt2800pci mt76 mt76x02-lib mt76x2-common mt76x2e",
     "0 1 2 3 6t",
     "4 6t",
     {4, 0, 1, 2, 3}},
};

// Brand 58129 finds row D; a brand that no row lists gets the last row. The test for a non-zero
// code keeps brand 0 from matching an unused slot, such as those of row B.
static const board_group &group_of(int brand)
{
	for (const auto &group : board_groups)
		for (int code : group.codes)
			if (code && code == brand) return group;
	return board_groups[std::size(board_groups) - 1];
}

static void load_board_modules(const board_group &group, int brand)
{
	insmod("thermal_sys hwmon compat mac80211");
	// no_mt76 holds back this set alone; mt76 modules named in extra_modules or added for brand
	// 58129 are still loaded.
	if (group.set_M && !nvram_match("no_mt76", "1")) insmod(modules_M);
	if (group.set_R) insmod(modules_R);
	insmod(group.extra_modules);
	if (brand == 58129) insmod("mt76 mt76x02-lib mt76x0-common mt76x0e");
}

// Needs both port strings, which start_sysinit checks through vlan1_ports. In them "6t" is port 6
// with tagged frames, the CPU port stored below.
static void configure_switch(const board_group &group)
{
	eval_va("swconfig", "dev", "eth0", "set", "reset", "1");
	eval_va("swconfig", "dev", "eth0", "set", "enable_vlan", "1");
	eval_va("swconfig", "dev", "eth0", "vlan", "1", "set", "ports", group.vlan1_ports);
	eval_va("swconfig", "dev", "eth0", "vlan", "2", "set", "ports", group.vlan2_ports);
	// swconfig collects the settings above; apply makes the switch use them.
	eval_va("swconfig", "dev", "eth0", "set", "apply");
	nvram_seti("sw_cpuport", 6);
	const char *role_keys[5] = {"sw_wan", "sw_lan1", "sw_lan2", "sw_lan3", "sw_lan4"};
	// For row A the roles 4, 3, 2, 1, 0 give sw_wan=4, sw_lan1=3 and so on to sw_lan4=0. This fits
	// its VLAN 2, whose ports are "4 6t".
	for (int i = 0; i < 5; i++) nvram_seti(role_keys[i], group.roles[i]);
}

// The Ethernet MAC from the factory partition; erased flash gives a fixed fallback.
static void set_mac_from_flash(int brand)
{
	// Chooses the flash block by brand. Of row A only two of the three codes belong here: 1057039
	// reads from block 2.
	bool late_layout = brand == 1093900 || brand == 1097998 || brand == 1102094;
	const char *partition = late_layout ? "/dev/mtdblock/5" : "/dev/mtdblock/2";
	off_t offset = brand == 58129 ? 40 : 4;
	int fd = open(partition, O_RDONLY | O_CLOEXEC);
	// Without the partition, or after a short read below, eth0 keeps the address it has.
	if (fd < 0) return;
	unsigned char mac[6];
	bool whole = pread(fd, mac, sizeof(mac), offset) == sizeof(mac);
	close(fd);
	if (!whole) return;
	static const unsigned char erased[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	std::string text = memcmp(mac, erased, 6) == 0 ? "00:11:22:33:44:55" : ether_etoa(mac);
	fprintf(stderr, "configure mac address to %s\n", text.c_str());
	set_hwaddr("eth0", text.c_str());
}

static void group_B_leds()
{
	const char *colours[] = {"white", "orange"};
	const char *ports[] = {"wan", "lan1", "lan2", "lan3", "lan4"};
	// One bit per switch port, in the order of ports: wan is port 4, so 1 << 4 = 0x10, and lan4 is
	// port 0, so 0x1. They have to agree with the roles of row B.
	const char *port_masks[] = {"0x10", "0x8", "0x4", "0x2", "0x1"};
	auto led = [](const char *colour, const char *port, const char *file, const char *value) {
		std::string path =
		    std::string("/sys/class/leds/") + colour + ":" + port + "/" + file;
		writestr(path.c_str(), value);
	};
	for (const char *colour : colours)
		for (const char *port : ports) led(colour, port, "brightness", "0");
	for (const char *colour : colours) {
		const char *speed_mask = colour[0] == 'w' ? "0x8" : "0x4";
		// The trigger comes first because the switch trigger creates the port_mask, mode and
		// speed_mask files written after it.
		for (const char *port : ports) led(colour, port, "trigger", "switch0");
		for (int i = 0; i < 5; i++) led(colour, ports[i], "port_mask", port_masks[i]);
		for (const char *port : ports) led(colour, port, "mode", "link");
		for (const char *port : ports) led(colour, port, "speed_mask", speed_mask);
	}
	led("white", "wlan2g", "trigger", "phy0radio");
	led("white", "wlan5g", "trigger", "phy1radio");
}

void start_sysinit()
{
	int brand = getRouterBrand();
	make_node("/dev/mmc", S_IFBLK, 0660, 126, 0);
	// Minor 0 is the node above, so the numbered ones are shifted by one: /dev/mmc0 has minor 1
	// and /dev/mmc3 minor 4.
	for (unsigned i = 0; i < 4; i++)
		make_node(("/dev/mmc" + std::to_string(i)).c_str(), S_IFBLK, 0660, 126, i + 1);
	make_node("/dev/gpio", S_IFCHR, 0644, 252, 0);
	klogctl(8, nullptr, nvram_geti("console_loglevel")); // the console log level
	if (!nvram_matchi("disable_watchdog", 1)) insmod("mt7621_wdt");
	// Sets the clock to 0, the start of 1970, so that time begins at a known point until something
	// sets it.
	timeval epoch{};
	settimeofday(&epoch, nullptr);
	nvram_set("wl0_ifname", "ra0");
	// The Ethernet driver is loaded before the steps that use eth0: first its address, then the
	// switch, and only then is the interface brought up.
	insmod("raeth");
	insmod("rt2880_wdt");
	set_mac_from_flash(brand);

	const board_group &group = group_of(brand);
	load_board_modules(group, brand);
	if (group.vlan1_ports) configure_switch(group);
	if (group.name == 'B') group_B_leds();
	ifconfig("eth0", IFUP, nullptr, nullptr);
	// Default VLAN lists: port 0 in VLAN 2, ports 1 to 4 in VLAN 1, port 5 in both. The 16000 is
	// in the numbering that renumber_port_vlans produces from 16.
	nvram_default_get("port0vlans", "2");
	for (int port = 1; port <= 4; port++) nvram_default_nget("1", "port%dvlans", port);
	nvram_default_get("port5vlans", "1 2 16000");
	// Must come before the two add calls: it makes the new interfaces vlan1 and vlan2 instead of
	// eth0.1 and eth0.2.
	eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD");
	eval_va("vconfig", "add", "eth0", "1");
	eval_va("vconfig", "add", "eth0", "2");
	// Read back from the interface, so the stored address is the one in use even when the flash
	// gave none.
	if (auto mac = get_hwaddr("eth0")) nvram_set("et0macaddr_safe", *mac);
}

// ---- account files -------------------------------------------------------------------------

// A crypt hash as the web interface stores it: one field of /etc/passwd, nothing more.
static bool passwd_field(const std::string &hash)
{
	// A ':' would shift the fields behind the hash, and a line break would begin another account
	// line.
	return !hash.empty() && hash.find_first_of(":\n\r") == std::string::npos;
}

void start_mkfiles()
{
	for (const char *dir : {"/tmp/root", "/tmp/root/.ssh", "/tmp/etc"})
		make_private_dir(dir, 0700);

	std::string stored = nvram_safe_get("http_passwd");
	bool usable = passwd_field(stored);
	if (!usable) vx_loginfo("init", "http_passwd is no crypt hash: root login locked");
	// No password hashes to "!", so the account exists but accepts no password.
	const std::string hash = usable ? stored : std::string("!");
	// Both root and reboot have user ID 0 and the same hash; logging in as reboot runs
	// /sbin/reboot in place of a shell.
	std::string passwd = "root:" + hash +
	                     ":0:0:Root User,,,:/tmp/root:/bin/sh\nreboot:" + hash +
	                     ":0:0:Root User,,,:/tmp/root:/sbin/reboot\n"
	                     "nobody:x:99:99:Nobody:/:/bin/false\n";
	if (write_file("/tmp/etc/passwd", passwd, 0644) < 0) {
		perror("/tmp/etc/passwd");
		// Leaving here also skips the unblock step at the end, so that key remains set for a later
		// run.
		return;
	}
	if (write_file("/tmp/etc/group", "root:x:0:\nnobody:x:99:\n", 0644) < 0) {
		perror("/tmp/etc/group");
		return;
	}
	// The 0700 goes to directories made here. Those start_devinit has made, such as /var/lock with
	// 01777, keep their mode because make_dir does not touch an existing one.
	for (const char *dir : {"/var/spool", "/var/spool/cron", "/var/lock", "/var/lock/subsys",
	                        "/var/spool/cron/crontabs"})
		make_dir(dir, 0700);
	eval_va("touch", "/var/spool/cron/crontabs/root");
	for (const char *dir : {"/var/lib", "/var/lib/misc", "/var/tmp", "/var/log"})
		make_dir(dir, 0700);
	eval_va("touch", "/var/log/messages");
	chmod("/tmp", 01777); // sticky: nobody removes another's files
	dns_to_resolv();
	// The login was just changed from the factory one: the shells may start now.
	if (nvram_matchi("unblock", 1)) {
		// Removed before the shells start, so this branch runs once for each time the key is set.
		nvram_unset("unblock");
		start_telnetd();
		start_sshd();
	}
}
