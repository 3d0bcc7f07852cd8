// The one writer of record files: lock, read, edit, rename a complete new file into place.
#include "platform/records.h"

#include "platform/sys.h"

#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <unistd.h>

int change_records(const char *path, const std::function<std::string(const std::string &)> &edit,
                   mode_t mode)
{
	// The lock file stays: removing it would let a late locker hold a lock on a name that no
	// longer exists while another locks a new file of the same name.
	std::string lock_path = std::string(path) + ".lock";
	int fd = open_own_file(lock_path.c_str(), true);
	if (fd < 0) {
		vx_loginfo("service", "cannot lock %s: %s", path, strerror(errno));
		return -1;
	}
	while (flock(fd, LOCK_EX) < 0) {
		if (errno == EINTR) continue;
		vx_loginfo("service", "cannot lock %s: %s", path, strerror(errno));
		close(fd);
		return -1;
	}
	int status = write_file(path, edit(read_file(path).value_or("")), mode);
	close(fd); // releases the lock
	return status;
}
