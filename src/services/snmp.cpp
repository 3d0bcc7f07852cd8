// The SNMP agent (snmpd) and its configuration file.
#include "services/services.h"

#include "core/core.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <cstdio>

// The file snmpd is started with is the owner's own where he keeps one (getdefaultconfig);
// the generated one is always this, so his file is never written over.
static const char snmpd_conf[] = "/tmp/snmpd.conf";

// The settings of the file, in its order. Every value stays on its line: a line break would
// add a directive (extend and pass run commands as root). A community is one word: more words
// would be read as the source and view it is limited to.
static const struct {
	const char *key, *directive;
	bool (*check)(std::string_view);
	const char *place;
} settings[] = {
    {"snmpd_syslocation", "syslocation", single_line, "one line"},
    {"snmpd_syscontact", "syscontact", single_line, "one line"},
    {"snmpd_sysname", "sysname", single_line, "one line"},
    {"snmpd_rocommunity", "rocommunity", single_word, "a community"},
    {"snmpd_rwcommunity", "rwcommunity", single_word, "a community"},
};

std::string snmpd_config()
{
	std::string text;
	for (const auto &s : settings) {
		std::string value = nvram_safe_get(s.key);
		if (value.empty()) continue;
		if (s.check(value))
			text += std::string(s.directive) + " " + value + "\n";
		else
			refused(s.key, s.place);
	}
	return text + "sysservices 9\npass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n";
}

void start_snmp()
{
	std::string config = getdefaultconfig("snmp", "snmpd.conf");
	if (nvram_matchi("snmpd_enable", 0)) {
		stop_snmp();
		return;
	}
	// The communities are passwords: the file is root's alone.
	if (write_file(snmpd_conf, snmpd_config(), 0600) < 0) {
		perror(snmpd_conf);
		return;
	}
	if (reload_process("snmpd") < 0) log_eval_va("snmpd", "-c", config);
}
