#include "platform/rc.h"

#include "build_settings.h"
#include "platform/sys.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

std::string rc_path() { return RC_PATH_DEFAULT; }

int rc_link(const char *path)
{
	std::string target = rc_path();
	char current[PATH_MAX];
	ssize_t n = readlink(path, current, sizeof(current) - 1);
	if (n >= 0 && std::string(current, static_cast<size_t>(n)) == target) return 0;
	// A new link beside it, renamed over whatever is there: no moment without a link, and
	// nobody's file is followed or kept.
	std::string temp = vx_snprintf("%s.%d", path, getpid());
	unlink(temp.c_str());
	if (symlink(target.c_str(), temp.c_str()) == 0 && rename(temp.c_str(), path) == 0) return 0;
	vx_loginfo("service", "cannot link %s to %s: %s", path, target.c_str(), strerror(errno));
	unlink(temp.c_str());
	return -1;
}

int check_action() { return f_exists("/tmp/.action_pending") ? 1 : 0; }
