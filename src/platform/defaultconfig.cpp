// Where a daemon's configuration file is: the owner may replace a generated file with his own.
#include "platform/sys.h"

std::string getdefaultconfig(const char *service, const char *file)
{
	std::string own = vx_snprintf("/jffs/etc/%s/%s", service, file);
	if (f_exists(own.c_str())) return own;
	return vx_snprintf("/tmp/%s", file);
}
