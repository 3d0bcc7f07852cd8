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

jffs2_verdict jffs2_after_mount(bool mount_succeeded, std::optional<bool> listed, bool jffs2_known)
{
	// A mount that succeeded holds a file system, whatever the mount list says (or whether it
	// can be read): it is never erased on a guess.
	if (mount_succeeded || listed.value_or(false)) return jffs2_verdict::mounted;
	// Without jffs2 in the kernel a failed mount says nothing about the flash.
	return jffs2_known ? jffs2_verdict::erase : jffs2_verdict::left_alone;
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
	switch (jffs2_after_mount(mounted, device_mounted(device), filesystem_known("jffs2"))) {
	case jffs2_verdict::mounted:
		nvram_seti("jffs_mounted", 1);
		return;
	case jffs2_verdict::left_alone:
		vx_loginfo("jffs2",
		           "%s is not mounted, and the kernel knows no jffs2: left as it is",
		           device.c_str());
		return;
	case jffs2_verdict::erase:
		vx_loginfo("jffs2", "%s is erased and made anew", device.c_str());
		nvram_seti("clean_jffs2", 1);
		start_jffs2();
		return;
	}
}

void stop_jffs2()
{
	if (getMTD("vornix") < 0 && getMTD("jffs2") < 0 && getMTD("rootfs_data") < 0) return;
	detach_mount("/jffs");
	rmmod("jffs2");
	nvram_seti("jffs_mounted", 0);
}
