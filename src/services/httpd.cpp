// The web server: the firmware's own httpd, plain (-n, port -p) and encrypted (-S, port -m).
#include "services/services.h"

#include "core/core.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <unistd.h>

// The server's option and port when it is on and its port is set (and a port).
static void add_server(std::vector<std::string> &args, const char *enable, const char *port_key,
                       const char *option)
{
	if (nvram_matchi(enable, 0) || nvram_empty(port_key)) return;
	std::string port = nvram_safe_get(port_key);
	if (!parse_port(port)) {
		refused(port_key, "a port");
		return;
	}
	args.insert(args.end(), {option, port});
}

void start_httpd()
{
	stop_httpd();
	update_timezone();
	if (chdir("/www") < 0) vx_loginfo("httpd", "no web root /www");
	bool plain = nvram_invmatchi("http_enable", 0);
	bool encrypted = nvram_invmatchi("https_enable", 0);
	std::vector<std::string> argv = {"httpd"};
	if (plain) argv.push_back("-n");
	if (encrypted) argv.push_back("-S");
	add_server(argv, "http_enable", "http_lanport", "-p");
	add_server(argv, "https_enable", "https_lanport", "-m");
	if ((plain || encrypted) && !f_exists("/var/run/httpd.pid"))
		_log_evalpid(argv, nullptr, 0, nullptr);
	if (chdir("/") < 0) vx_loginfo("httpd", "cannot return to /");
}
