// The two supervisors every PPP method shares: the redial daemon, which restarts a dropped
// link through the method's redial entry, and the forced dial of a demand link.
#include "wan/wan.h"

#include "core/core.h"
#include "platform/rc.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <unistd.h>

static const int default_redial_period = 30;

void start_redial()
{
	if (pidof("redial") != -1) stop_redial();
	if (make_private_dir("/tmp/ppp", 0700) < 0) return;
	if (safe_symlink("/sbin/redial", "/tmp/ppp/redial") < 0) return;
	std::string text = nvram_safe_get("ppp_redialperiod");
	auto period = parse_int(text, 1, 86400);
	if (!period && !text.empty()) refused("ppp_redialperiod", "the redial period");
	pid_t pid = -1;
	int status =
	    _evalpid({"/tmp/ppp/redial", std::to_string(period.value_or(default_redial_period))},
	             nullptr, 0, &pid);
	vx_logstart("ppp_redial", status);
	if (status == 0) vx_loginfo("ppp_redial", "pid %d", static_cast<int>(pid));
}

void start_force_to_dial()
{
	sleep(1);
	std::string proto = nvram_safe_get("wan_proto");
	if (proto == "l2tp") {
		l2tp_dial();
	} else if (proto == "heartbeat") {
		start_heartbeat(0);
	} else {
		// Traffic on a demand link makes pppd dial.
		std::string gateway = nvram_safe_get("wan_gateway");
		if (valid_ipv4(gateway))
			_evalpid({"ping", "-c", "1", gateway}, nullptr, 3, nullptr);
		else
			refused("wan_gateway", "the dialling ping");
	}
}
