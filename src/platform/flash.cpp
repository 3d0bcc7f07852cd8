// The flash partitions and the flash file system on /jffs.
#include "platform/board.h"

#include "platform/store.h"
#include "platform/sys.h"

#include <cstdio>
#include <sys/mount.h>

bool jffs_mounted() { return nvram_matchi("jffs_mounted", 1); }

// Matches the quoted name at the end of a line: a line starting "mtd3:" and ending "\"linux\""
// gives 3 for linux. The quotes keep a longer name from matching. Returns -1 when nothing matches
// or the table cannot be read.
int getMTD(const char *name)
{
	std::string quoted = std::string("\"") + name + "\"";
	for (const auto &line : words(read_file("/proc/mtd").value_or(""), "\n")) {
		int number;
		if (sscanf(line.c_str(), "mtd%d:", &number) == 1 && line.size() >= quoted.size() &&
		    line.compare(line.size() - quoted.size(), quoted.size(), quoted) == 0)
			return number;
	}
	return -1;
}

int mount_jffs2(const char *device, const char *dir)
{
	return mount(device, dir, "jffs2", MS_MGC_VAL | MS_NOATIME, nullptr);
}

// An empty optional means the mount table could not be read, which callers must keep apart from
// false.
std::optional<bool> device_mounted(std::string_view device)
{
	auto mounts = read_file("/proc/mounts");
	if (!mounts) return std::nullopt;
	for (const auto &line : words(*mounts, "\n")) {
		auto fields = words(line);
		if (!fields.empty() && fields.front() == device) return true;
	}
	return false;
}

bool filesystem_known(std::string_view type)
{
	for (const auto &line : words(read_file("/proc/filesystems").value_or(""), "\n")) {
		// The type is the last field, since some lines put "nodev" before it.
		auto fields = words(line, " \t");
		if (!fields.empty() && fields.back() == type) return true;
	}
	return false;
}

void detach_mount(const char *dir) { umount2(dir, MNT_DETACH); }
