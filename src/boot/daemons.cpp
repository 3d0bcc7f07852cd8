// The system and kernel loggers, cron and its job files, and the small helper daemons.
#include "boot/boot.h"

#include "build_settings.h"
#include "core/core.h"
#include "platform/board.h"
#include "platform/kernel.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "platform/wifi.h"
#include "services/services.h"

#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- system and kernel log ---------------------------------------------------------------

// A remote log host as syslogd takes it: an address or host name, optionally ":port".
static bool valid_log_host(std::string_view host)
{
	size_t colon = host.rfind(':');
	if (colon != std::string_view::npos) {
		if (!parse_port(host.substr(colon + 1))) return false;
		host = host.substr(0, colon);
	}
	return valid_ipv4(host) || valid_hostname(host);
}

// Keeps two older generations of the flash log and starts an empty one: true when the new
// file is there for syslogd to write.
static bool rotate_flash_log()
{
	mkdir("/jffs/log", 0700);
	eval_quiet("cp", "-f", "/jffs/log/messages.old", "/jffs/log/messages.old.old");
	eval_quiet("cp", "-f", "/jffs/log/messages", "/jffs/log/messages.old");
	return write_file("/jffs/log/messages", "", 0600) == 0;
}

void start_syslog()
{
	stop_syslog();
	if (nvram_matchi("syslogd_enable", 0)) return;
	update_timezone();
	std::vector<std::string> argv{"syslogd", "-t", "-Z"};
	bool on_flash = nvram_matchi("syslogd_jffs2", 1) && nvram_invmatchi("flash_active", 1) &&
	                rotate_flash_log();
	if (on_flash) argv.insert(argv.end(), {"-b", "5"});
	argv.push_back("-L");
	std::string remote = nvram_safe_get("syslogd_rem_ip");
	if (!remote.empty()) {
		if (valid_log_host(remote))
			argv.insert(argv.end(), {"-R", remote});
		else
			refused("syslogd_rem_ip", "the remote log host");
	}
	if (on_flash) argv.insert(argv.end(), {"-O", "/jffs/log/messages"});
	_log_evalpid(argv, nullptr, 0, nullptr);
	if (nvram_invmatchi("klogd_enable", 0)) log_eval_va("klogd");
}

// ---- cron --------------------------------------------------------------------------------

static const char cron_dir[] = "/tmp/cron.d";

// The time fields of a job from keys; nullopt (logged with the key) when one is no cron field.
struct cron_field {
	const char *key;
	int min, max;
};
static std::optional<std::string> cron_time(std::initializer_list<cron_field> fields)
{
	std::string out;
	for (const auto &field : fields) {
		std::string value = nvram_safe_get(field.key);
		if (!valid_cron_field(value, field.min, field.max)) {
			refused(field.key, "a cron job");
			return std::nullopt;
		}
		out += value + " ";
	}
	return out;
}

std::optional<std::string> pppoe_reconnect_job()
{
	auto time = cron_time({{"reconnect_minutes", 0, 59}, {"reconnect_hours", 0, 23}});
	if (!time) return std::nullopt;
	return *time + "* * * root /sbin/service wan_redial start\n";
}

std::optional<std::string> check_schedules_job()
{
	auto minutes_hours = cron_time({{"schedule_minutes", 0, 59}, {"schedule_hours", 0, 23}});
	auto weekdays = cron_time({{"schedule_weekdays", 0, 7}});
	if (!minutes_hours || !weekdays) return std::nullopt;
	return *minutes_hours + "* * " + *weekdays +
	       "root /sbin/service run_rc_shutdown start; /sbin/reboot\n";
}

std::optional<std::string> hotspot_checkin_job(int minute)
{
	std::string mac = nvram_safe_get("wl0_hwaddr");
	if (!valid_mac(mac)) {
		refused("wl0_hwaddr", "the hotspot check-in");
		return std::nullopt;
	}
	for (char &c : mac)
		if (c == ':') c = '-';
	std::string os_date = BUILD_DATE;
	for (char &c : os_date)
		if (c == ' ') c = '-';
	std::string nasid =
	    nvram_safe_get("hotss_operatorid") + "_" + nvram_safe_get("hotss_locationid");
	// Every value is URL-encoded, so only letters, digits, "-._~" and "%" reach the shell,
	// inside double quotes; cron's "%" is escaped last, over the whole command.
	std::string command = std::string("/usr/bin/wget -q -O /tmp/lastup.html \"") +
	                      HOTSPOT_CHECKIN_URL + "?mac=" + url_encode(mac) +
	                      "&nasid=" + url_encode(nasid) + "&os_date=" + url_encode(os_date) +
	                      "&install=2&uptime=$(uptime | sed 's/ /%20/g;s/:/%3A/g;s/,/%2C/g')\"";
	return vx_snprintf("%d * * * * root ", (minute + 3) % 60) + cron_escape(command) + "\n";
}

// Writes (or, when job is nullopt, leaves removed) one job file.
static void put_job(const char *name, const std::optional<std::string> &job)
{
	std::string path = std::string(cron_dir) + "/" + name;
	unlink(path.c_str());
	if (job) write_file(path.c_str(), *job, 0644);
}

// cron reads a job file only when its name is letters, digits, "_" and "-".
std::string cron_file_name(std::string_view name)
{
	std::string out(name);
	for (char &c : out)
		if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
	return out;
}

// The owner's own job files, copied with their attributes.
static void copy_owner_jobs(const char *dir)
{
	DIR *d = opendir(dir);
	if (!d) return;
	while (dirent *e = readdir(d)) {
		std::string from = std::string(dir) + "/" + e->d_name;
		struct stat st;
		if (e->d_name[0] == '.' || lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
			continue;
		std::string name = cron_file_name(e->d_name);
		if (name != e->d_name)
			vx_loginfo("cron", "%s copied as %s: cron reads no other names",
			           from.c_str(), name.c_str());
		eval_va("cp", "-pf", from, std::string(cron_dir) + "/" + name);
	}
	closedir(d);
}

// The account the cron jobs of the older images named, added once. /etc/passwd leads to the
// account file in /tmp on the router: the file itself is rewritten, the link left in place.
static void add_crontabs_account()
{
	std::string path = "/etc/passwd";
	char target[256];
	ssize_t n = readlink(path.c_str(), target, sizeof(target));
	if (n > 0 && n < static_cast<ssize_t>(sizeof(target)) && target[0] == '/')
		path.assign(target, n);
	std::string passwd = read_file(path.c_str()).value_or("");
	if (passwd.find("crontabs") != std::string::npos) return;
	if (!passwd.empty() && passwd.back() != '\n') passwd += "\n";
	write_file(path.c_str(), passwd + "crontabs:*:0:0:Contab User,,,:/var:/bin/false\n", 0644);
}

void start_cron()
{
	if (nvram_matchi("cron_enable", 0)) return;
	add_crontabs_account();
	stop_cron();
	update_timezone();
	if (!f_exists("/var/spool")) {
		mkdir("/var/spool", 0700);
		mkdir("/var/spool/cron", 0700);
	}
	// Root's jobs: never a directory another user made or a link in its place.
	make_private_dir(cron_dir, 0700);
	put_job("check_ps", "*/2 * * * * root /sbin/check_ps\n");
	put_job("pppoe_reconnect",
	        nvram_matchi("reconnect_enable", 1) ? pppoe_reconnect_job() : std::nullopt);
	put_job("check_schedules",
	        nvram_matchi("schedule_enable", 1) && nvram_matchi("schedule_hour_time", 2)
	            ? check_schedules_job()
	            : std::nullopt);
	std::string backups;
	if (jffs_mounted() && nvram_matchi("pppoeserver_enabled", 1))
		backups += "1 0,12 * * * root /bin/cp /tmp/pppoe_peer.db /jffs/etc/freeradius/\n";
	if (jffs_mounted() && nvram_matchi("pptpd_enable", 1))
		backups += "1 0,12 * * * root /bin/cp /tmp/pptp_peer.db /jffs/etc/freeradius/\n";
	put_job("ppp_peer_backup", backups.empty() ? std::nullopt : std::optional(backups));
	std::string jobs = nvram_safe_get("cron_jobs");
	put_job("cron_jobs", jobs.empty() ? std::nullopt : std::optional(jobs + "\n"));
	std::optional<std::string> checkin;
	if (nvram_matchi("hotss_enable", 1)) {
		time_t now = time(nullptr);
		tm local;
		localtime_r(&now, &local);
		checkin = hotspot_checkin_job(local.tm_min);
	}
	put_job("hotss_checkalive", checkin);
	for (const char *dir : {"/tmp/mycron.d", "/jffs/mycron.d", "/mmc/mycron.d"})
		copy_owner_jobs(dir);
	log_eval_va("cron");
}

// ---- the daemon check cron runs ----------------------------------------------------------

// check_ps (every two minutes from cron): the daemons the router must keep, started again
// when they are enabled and no process of theirs runs.
namespace
{
struct kept_daemon {
	const char *process;
	const char *enable_key;
	void (*start)();
};
constexpr kept_daemon kept_daemons[] = {
    {"syslogd", "syslogd_enable", start_syslog},
    {"dnsmasq", "dnsmasq_enable", start_dnsmasq},
};
} // namespace

int check_ps_main(int, char **)
{
	for (const auto &d : kept_daemons) {
		if (!nvram_matchi(d.enable_key, 1) || pidof(d.process) != -1) continue;
		vx_loginfo("check_ps", "%s is not running: starting it again", d.process);
		d.start();
	}
	return 0;
}

// ---- helper daemons ----------------------------------------------------------------------

void start_watchdog()
{
	if (pidof("watchdog") == -1) log_eval_va("watchdog");
}

void start_notifier()
{
	if (nvram_match("warn_enabled", "1")) log_eval_va("notifier");
}

void start_ubus() { eval_va("ubusd"); }

void start_process_monitor()
{
	if (nvram_invmatchi("pmonitor_enable", 0)) log_eval_va("process_monitor");
}

void start_resetbutton() { log_eval_va("resetbutton"); }

void start_iptqueue()
{
	if (nvram_invmatchi("iptqueue_enable", 0)) log_eval_va("iptqueue");
}

void start_ttraff()
{
	stop_ttraff();
	if (!nvram_matchi("ttraff_enable", 1)) return;
	bool client_bridge = !getWET().empty();
	if (!nvram_safe_get("ttraff_iface").empty() ||
	    (nvram_invmatch("wan_proto", "disabled") && !client_bridge))
		log_eval_va("ttraff");
}

void start_wol()
{
	stop_wol();
	if (nvram_invmatchi("wol_enable", 0)) log_eval_va("wol");
}
