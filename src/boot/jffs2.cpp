// The flash file system on /jffs.
#include "boot/boot.h"

#include "platform/board.h"
#include "platform/store.h"
#include "platform/sys.h"

#include <cerrno>
#include <cstring>

// The partition of the flash file system: "vornix", or "jffs2" where that name is absent.
static int jffs2_partition()
{
	int part = getMTD("vornix");
	return part >= 0 ? part : getMTD("jffs2");
}

static bool mount_partition(const std::string &device)
{
	if (mount_jffs2(device.c_str(), "/jffs") == 0) return true;
	vx_loginfo("jffs2", "%s does not mount on /jffs: %s", device.c_str(), strerror(errno));
	return false;
}

void start_jffs2()
{
	nvram_seti("jffs_mounted", 0);
	bool enabled = nvram_matchi("enable_jffs2", 1);
	if (!enabled || nvram_matchi("clean_jffs2", 1)) detach_mount("/jffs");
	if (!enabled) return;
	// A board without the partition has nothing to mount, and nothing may be erased.
	int part = jffs2_partition();
	if (part < 0) return;
	insmod("crc32 lzma_compress lzma_decompress lzo_compress lzo_decompress jffs2");
	std::string device = "/dev/mtdblock/" + std::to_string(part);
	if (nvram_matchi("clean_jffs2", 1)) {
		nvram_seti("clean_jffs2", 0);
		nvram_commit();
		eval_va("mtd", "erase", "vornix");
		eval_va("flash_erase", "/dev/mtd" + std::to_string(part), "0", "0");
		if (mount_partition(device)) nvram_seti("jffs_mounted", 1);
		return;
	}
	bool mounted = mount_partition(device);
	if (mounted && device_mounted(device).value_or(false)) {
		nvram_seti("jffs_mounted", 1);
		return;
	}
	if (mounted) {
		// Mounted, but the mount list cannot be read or does not show it: the file system
		// is there, so it is kept, never erased on a guess.
		vx_loginfo("jffs2", "%s: the mount list does not confirm it; kept as it is",
		           device.c_str());
		nvram_seti("jffs_mounted", 1);
		return;
	}
	// Erasing is for a partition the kernel could have mounted: without jffs2 support a
	// failed mount says nothing about the flash.
	if (!filesystem_known("jffs2")) {
		vx_loginfo("jffs2", "the kernel knows no jffs2: %s left as it is", device.c_str());
		return;
	}
	vx_loginfo("jffs2", "%s is erased and made anew", device.c_str());
	nvram_seti("clean_jffs2", 1);
	start_jffs2();
}

void stop_jffs2()
{
	if (getMTD("vornix") < 0 && getMTD("jffs2") < 0 && getMTD("rootfs_data") < 0) return;
	detach_mount("/jffs");
	rmmod("jffs2");
	nvram_seti("jffs_mounted", 0);
}
