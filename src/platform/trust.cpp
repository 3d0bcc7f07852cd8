// Files in places other users can write: /tmp is open to every process, and add-ons or daemons
// that drop privileges are such users. What we run, believe or keep there must be root's.
#include "platform/sys.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

static bool ours(uid_t uid) { return uid == 0 || uid == geteuid(); }

static std::string parent_of(const char *path)
{
	const char *slash = strrchr(path, '/');
	if (!slash) return ".";
	if (slash == path) return "/";
	return std::string(path, static_cast<size_t>(slash - path));
}

// A directory whose entries nobody else can change: ours, and not writable by group or others
// unless sticky (there others may add entries but neither rename nor remove ours).
static bool closed_dir(const struct stat &st)
{
	return S_ISDIR(st.st_mode) && ours(st.st_uid) &&
	       (!(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX));
}

bool trusted_dir(const char *dir)
{
	if (dir[0] != '/') return false;
	std::string path(dir);
	struct stat st;
	if (lstat("/", &st) < 0 || !closed_dir(st)) return false;
	for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
		std::string prefix = path.substr(0, end);
		if (prefix.size() > 1 && (lstat(prefix.c_str(), &st) < 0 || !closed_dir(st)))
			return false;
		if (end == std::string::npos) return true;
	}
}

bool made_by_root(const char *path)
{
	struct stat st;
	return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && ours(st.st_uid);
}

bool trusted_root_file(const char *path, const char *tag)
{
	struct stat st;
	if (lstat(path, &st) < 0) return false;
	const char *why = !S_ISREG(st.st_mode)                 ? "not a regular file"
	                  : !ours(st.st_uid)                   ? "not root's"
	                  : (st.st_mode & (S_IWGRP | S_IWOTH)) ? "writable by others"
	                  : !trusted_dir(parent_of(path).c_str())
	                      ? "in a directory others can change"
	                      : nullptr;
	if (!why) return true;
	vx_loginfo(tag, "%s is %s: not used", path, why);
	return false;
}

// path.<what>-XXXXXXXX with a suffix nobody can guess, for a name made beside path.
static std::string unique_beside(const char *path, const char *what)
{
	static const char letters[] =
	    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	unsigned char bytes[8];
	if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
		// Early in boot the pool may not be ready; a clash only makes the caller retry.
		timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
		                    (static_cast<unsigned long>(getpid()) << 20);
		for (auto &byte : bytes) byte = static_cast<unsigned char>(mix >>= 3);
	}
	std::string name = std::string(path) + "." + what + "-";
	for (unsigned char byte : bytes) name += letters[byte % (sizeof(letters) - 1)];
	return name;
}

int move_aside(const char *path, const char *why)
{
	for (int attempt = 0; attempt < 4; attempt++) {
		std::string to = unique_beside(path, "moved");
		if (rename(path, to.c_str()) == 0) {
			vx_loginfo("service", "%s was %s: moved aside to %s", path, why,
			           to.c_str());
			return 0;
		}
		if (errno == ENOENT) return 0;
	}
	vx_loginfo("service", "%s was %s and cannot be moved aside: %s", path, why,
	           strerror(errno));
	return -1;
}

int remove_tree(const char *path)
{
	struct stat st;
	if (lstat(path, &st) < 0) return errno == ENOENT ? 0 : -1;
	if (S_ISDIR(st.st_mode)) {
		// Opened without following a link: one put in its place is not entered.
		int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (DIR *dir = fd < 0 ? nullptr : fdopendir(fd)) {
			std::vector<std::string> entries;
			while (dirent *entry = readdir(dir)) {
				std::string_view name = entry->d_name;
				if (name != "." && name != "..")
					entries.push_back(std::string(path) + "/" + entry->d_name);
			}
			closedir(dir);
			for (const auto &entry : entries) remove_tree(entry.c_str());
		} else if (fd >= 0) {
			close(fd);
		}
		if (rmdir(path) == 0) return 0;
	} else if (unlink(path) == 0) {
		return 0;
	}
	vx_loginfo("service", "cannot remove %s: %s", path, strerror(errno));
	return -1;
}

// mkdir, then the mode as given whatever the umask, on the directory just made (not a name).
static int new_dir(const char *path, mode_t mode)
{
	if (mkdir(path, mode) < 0) return -1;
	int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) return -1;
	int status = fchmod(fd, mode);
	close(fd);
	return status;
}

int make_private_dir(const char *path, mode_t mode)
{
	if (new_dir(path, mode) == 0) return 0;
	if (errno != EEXIST) {
		vx_loginfo("service", "cannot create %s: %s", path, strerror(errno));
		return -1;
	}
	struct stat st;
	if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && ours(st.st_uid) &&
	    (st.st_mode & 07777) == mode)
		return 0;
	std::string why =
	    !S_ISDIR(st.st_mode)
	        ? std::string("not a directory")
	        : vx_snprintf("owned by %u with mode %04o", static_cast<unsigned>(st.st_uid),
	                      static_cast<unsigned>(st.st_mode & 07777));
	if (move_aside(path, why.c_str()) < 0) return -1;
	if (new_dir(path, mode) == 0) return 0;
	vx_loginfo("service", "cannot create %s: %s", path, strerror(errno));
	return -1;
}

static bool links_to(const char *path, const std::string &target)
{
	char text[PATH_MAX];
	ssize_t n = readlink(path, text, sizeof(text));
	return n >= 0 && static_cast<size_t>(n) < sizeof(text) &&
	       target.compare(0, std::string::npos, text, static_cast<size_t>(n)) == 0;
}

int safe_symlink(const std::string &target, const char *path)
{
	struct stat st;
	if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && ours(st.st_uid) &&
	    links_to(path, target) && trusted_dir(parent_of(path).c_str()))
		return 0;
	// A new link under a name nobody can guess, renamed over whatever is there: no moment
	// without a link, and nobody's file is followed or kept.
	std::string temp;
	int made = -1;
	for (int attempt = 0; attempt < 4 && made < 0; attempt++) {
		temp = unique_beside(path, "new");
		made = symlink(target.c_str(), temp.c_str());
		if (made < 0 && errno != EEXIST) break;
	}
	if (made == 0) {
		if (rename(temp.c_str(), path) == 0) return 0;
		// A directory there takes no link over it: move it out of the way first.
		if ((errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
		    move_aside(path, "a directory") == 0 && rename(temp.c_str(), path) == 0)
			return 0;
	}
	vx_loginfo("service", "cannot link %s to %s: %s", path, target.c_str(), strerror(errno));
	if (made == 0) unlink(temp.c_str());
	return -1;
}

int open_own_file(const char *path, bool append)
{
	// Non-blocking, so that a FIFO without a reader cannot hold the open.
	int flags =
	    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0);
	for (int attempt = 0; attempt < 2; attempt++, flags |= O_EXCL) {
		int fd = open(path, flags, 0644);
		struct stat st;
		if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ours(st.st_uid)) {
			if ((append || ftruncate(fd, 0) == 0) &&
			    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
				return fd;
			close(fd);
			return -1;
		}
		if (fd >= 0)
			close(fd);
		else if (lstat(path, &st) < 0 || (S_ISREG(st.st_mode) && ours(st.st_uid)))
			return -1; // nothing there, or our own file that cannot be opened
		// A link, a FIFO, a device or somebody else's file: out of the way, then ours.
		if (unlink(path) < 0 && errno != ENOENT) return -1;
	}
	return -1;
}
