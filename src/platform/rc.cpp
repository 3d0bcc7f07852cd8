#include "platform/rc.h"

#include "build_settings.h"
#include "platform/sys.h"

std::string rc_path() { return RC_PATH_DEFAULT; }

int rc_link(const char *path) { return safe_symlink(rc_path(), path); }

// Only root's marker counts: anybody can make a file in /tmp, and a planted one would make
// every DHCP and PPP event a no-op.
int check_action()
{
	const char marker[] = "/tmp/.action_pending";
	if (!f_exists(marker)) return 0;
	if (made_by_root(marker)) return 1;
	vx_loginfo("service", "%s is not root's: ignored", marker);
	return 0;
}
