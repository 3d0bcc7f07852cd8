// The system daemons and kernel tuning: the loggers' command lines and the flash log, cron
// and its job files read by the real cron, the rows whose starts follow their keys and
// processes, connection tracking and tunables read back, the module sets, the CPU rating.
#include "scenario.h"

#include "platform/store.h"
#include "platform/sys.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Puts keys in the store, runs the service program as a process of its own, then judges the start
// by what it left: lines in the trace of called programs, live processes, files, kernel values and
// log messages. The trace grows until clear_trace empties it, so a test clears it where it wants
// to count one step alone and leaves it where counts add up. Keys also stay set from one step to
// the next. Daemons and log lines may come late, so runs and appears poll before a test relies on
// them.
result service(const std::vector<std::string> &args)
{
	std::vector<std::string> argv{build_path("service")};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv);
}

// Keys not named here keep their value, so a table row can list just what differs from the row
// before it.
void set(const std::vector<std::pair<std::string, std::string>> &keys)
{
	for (const auto &[key, value] : keys) nvram_set(key, value);
}

// The lines since the last clear_trace, oldest first. Comparing the whole list therefore checks
// the order of the calls as well as their number.
std::vector<std::string> trace_lines() { return words(traced(), "\n"); }

// The calls of one program in the trace.
std::vector<std::string> calls_of(const std::string &program)
{
	std::vector<std::string> out;
	// A match is the bare name or the name and a space, so a longer program name that starts the
	// same way is not counted.
	for (const auto &line : trace_lines())
		if (line == program || line.rfind(program + " ", 0) == 0) out.push_back(line);
	return out;
}

void clear_trace() { write_file("/lab/trace", ""); }

// Polls every 10 ms for up to 5 s (500 rounds), then looks once more, so the result is the state
// at the end of the wait.
bool appears(const char *path)
{
	for (int i = 0; i < 500 && !f_exists(path); i++) usleep(10000);
	return f_exists(path);
}

// Polls for up to 3 s (300 rounds of 10 ms). A start can be in the trace before the daemon shows
// up in the process table, so one look could miss it.
bool runs(const char *name)
{
	for (int i = 0; i < 300 && pidof(name) == -1; i++) usleep(10000);
	return pidof(name) != -1;
}

TEST(Syslog, CommandLineWithAndWithoutTheFlashLog)
{
	struct {
		std::vector<std::pair<std::string, std::string>> keys;
		const char *syslogd; // the traced call; nullptr: none
		bool klogd;
	} cases[] = {
	    {{{"syslogd_enable", "1"}, {"klogd_enable", "1"}}, "syslogd -t -Z -L", true},
	    {{{"syslogd_jffs2", "1"}, {"flash_active", "0"}, {"syslogd_rem_ip", "10.0.0.5"}},
	     "syslogd -t -Z -b 5 -L -R 10.0.0.5 -O /jffs/log/messages",
	     true},
	    {{{"flash_active", "1"}}, "syslogd -t -Z -L -R 10.0.0.5", true},
	    {{{"syslogd_rem_ip", "logs.example:5140"}, {"klogd_enable", "0"}},
	     "syslogd -t -Z -L -R logs.example:5140",
	     false},
	    // A value that would add options to the command line is left out.
	    {{{"syslogd_rem_ip", "10.0.0.5 -O /etc/passwd"}}, "syslogd -t -Z -L", false},
	    {{{"syslogd_enable", "0"}}, nullptr, false},
	};
	for (const auto &c : cases) {
		set(c.keys);
		// Cleared before each restart, so the expected count of one covers this row's start and
		// not the earlier ones.
		clear_trace();
		service({"syslog", "restart"});
		auto started = calls_of("syslogd");
		std::string what = c.syslogd ? c.syslogd : "no start";
		if (c.syslogd) {
			// Stops the test unless there is exactly one call, as the next line reads element 0.
			ASSERT_EQ(started.size(), 1u) << what;
			EXPECT_EQ(started[0], c.syslogd);
			EXPECT_TRUE(runs("syslogd")) << what;
		} else {
			EXPECT_TRUE(started.empty());
			EXPECT_EQ(pidof("syslogd"), -1) << "the stop ran, nothing started";
		}
		// klogd_enable stays 0 from the fourth row on, which is why the later rows expect no klogd
		// call.
		EXPECT_EQ(calls_of("klogd").size(), c.klogd ? 1u : 0u) << what;
	}
	struct stat st;
	// The directory was made by the second row's start, the one that logs to flash. The mask drops
	// the file type, leaving the permission bits: owner only.
	ASSERT_EQ(stat("/jffs/log", &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Each restart moves the log one name on. The first makes "first" .old, the second makes "second"
// .old and "first" .old.old, and the third leaves "third" in .old, "second" in .old.old and
// "first" nowhere.
TEST(Syslog, FlashLogKeepsThreeGenerations)
{
	set({{"syslogd_enable", "1"}, {"syslogd_jffs2", "1"}, {"flash_active", "0"}});
	// A missing file reads as empty, so the checks for a text fail on it while the checks for an
	// absent text pass.
	auto log = [](const char *suffix) {
		return read_file((std::string("/jffs/log/messages") + suffix).c_str()).value_or("");
	};
	sh("mkdir -p /jffs/log && echo first >/jffs/log/messages");
	for (const char *generation : {"second", "third"}) {
		service({"syslog", "restart"});
		// Appended, and later searched for rather than compared, because the running syslogd may
		// write lines of its own to the same file.
		sh(std::string("echo ") + generation + " >>/jffs/log/messages");
	}
	service({"syslog", "restart"});
	EXPECT_NE(log(".old").find("third"), std::string::npos);
	EXPECT_EQ(log(".old").find("second"), std::string::npos);
	EXPECT_NE(log(".old.old").find("second"), std::string::npos);
	EXPECT_EQ(log(".old.old").find("first"), std::string::npos) << "two old generations only";
	EXPECT_EQ(log("").find("third"), std::string::npos) << "a new log each start";
	// The logger's line would be lost if it were sent before syslogd is there to take it.
	ASSERT_TRUE(runs("syslogd"));
	sh("logger -t labtest a line for the flash log");
	for (int i = 0; i < 300 && log("").find("a line for the flash log") == std::string::npos;
	     i++)
		usleep(10000);
	EXPECT_NE(log("").find("a line for the flash log"), std::string::npos)
	    << "syslogd writes the flash log";
}

// The starts of the rows with deps and proc slots, through the dispatcher as callers use it.
TEST(DaemonRows, UnchangedKeysAndARunningProcessStartNothing)
{
	// The process name serves both the trace and the process table. The keys switch the service
	// on, and the change is one key whose new value must cause a restart.
	struct {
		const char *service, *process;
		std::vector<std::pair<std::string, std::string>> keys;
		std::pair<std::string, std::string> change;
	} cases[] = {
	    {"syslog", "syslogd", {{"syslogd_enable", "1"}}, {"syslogd_rem_ip", "10.0.0.9"}},
	    {"ttraff",
	     "ttraff",
	     {{"ttraff_enable", "1"}, {"wan_proto", "dhcp"}},
	     {"ttraff_iface", "vlan2"}},
	    {"wol", "wol", {{"wol_enable", "1"}}, {"wol_enable", "2"}},
	};
	for (const auto &c : cases) {
		set(c.keys);
		clear_trace();
		// Counts from the one clear_trace above, so the numbers below run on: 1 for the first
		// start, still 1 when nothing changed, then 2, 3 and 4.
		auto starts = [&] { return calls_of(c.process).size(); };
		service({c.service, "start"});
		EXPECT_EQ(starts(), 1u) << c.service;
		// The next start may be skipped only because the process is up. Without this wait it could
		// find no process and start a second one.
		ASSERT_TRUE(runs(c.process)) << c.service;
		service({c.service, "start"});
		EXPECT_EQ(starts(), 1u) << c.service << ": unchanged and running";
		service({c.service, "start", "-f"});
		EXPECT_EQ(starts(), 2u) << c.service << ": -f forces the start";
		ASSERT_TRUE(runs(c.process));
		nvram_set(c.change.first, c.change.second);
		service({c.service, "start"});
		EXPECT_EQ(starts(), 3u) << c.service << ": a changed key restarts it";
		ASSERT_TRUE(runs(c.process));
		killall(c.process, SIGKILL);
		// The killed process must be gone before the next start looks for it, or that start would
		// take it for running and do nothing.
		waitfordead(c.process, 2);
		service({c.service, "start"});
		EXPECT_EQ(starts(), 4u) << c.service << ": the process died";
		service({c.service, "stop"});
		EXPECT_EQ(pidof(c.process), -1) << c.service;
	}
}

// The links and the owner's job must be in place before the first start, since the test checks
// what that start makes of them. The second start then shows that a job file is taken away again
// and that the account line is not added twice.
TEST(Cron, JobFilesByteExactAndRunByCron)
{
	set({{"cron_enable", "1"},
	     {"reconnect_enable", "1"},
	     {"reconnect_minutes", "30"},
	     {"reconnect_hours", "4"},
	     {"schedule_enable", "1"},
	     {"schedule_hour_time", "2"},
	     {"schedule_minutes", "0"},
	     {"schedule_hours", "5"},
	     {"schedule_weekdays", "1-5"},
	     {"cron_jobs", "@reboot root touch /tmp/cron-ran"},
	     {"hotss_enable", "1"},
	     {"wl0_hwaddr", "00:11:22:33:44:55"},
	     {"pppoeserver_enabled", "1"}});
	sh("mkdir -p /tmp/mycron.d && echo '@reboot root touch /tmp/owner-ran' "
	   ">/tmp/mycron.d/my.job");
	// A link another user left in the place of the job directory is not followed.
	sh("mkdir /tmp/elsewhere && ln -s /tmp/elsewhere /tmp/cron.d");
	// As on the router, /etc/passwd leads to the account file in /tmp.
	sh("mkdir -p /tmp/etc && cp /etc/passwd /tmp/etc/passwd && "
	   "ln -sf /tmp/etc/passwd /etc/passwd");
	service({"cron", "start"});
	// Minutes, hours and weekdays go into the cron fields as stored: 30 and 4 give "30 4 * * *",
	// and 0, 5 and 1-5 give "0 5 * * 1-5". The owner's my.job arrives as my_job, without the dot.
	struct {
		const char *file, *content; // nullptr: no such file
	} files[] = {
	    {"check_ps", "*/2 * * * * root /sbin/check_ps\n"},
	    {"pppoe_reconnect", "30 4 * * * root /sbin/service wan_redial start\n"},
	    {"check_schedules",
	     "0 5 * * 1-5 root /sbin/service run_rc_shutdown start; /sbin/reboot\n"},
	    {"cron_jobs", "@reboot root touch /tmp/cron-ran\n"},
	    {"my_job", "@reboot root touch /tmp/owner-ran\n"},
	    {"ppp_peer_backup", nullptr}, // /jffs is not mounted
	};
	for (const auto &f : files) {
		// An absent file reads as nullopt, which differs from an empty one, so the else branch
		// proves that no file was written.
		auto content = read_file((std::string("/tmp/cron.d/") + f.file).c_str());
		if (f.content)
			EXPECT_EQ(content, f.content) << f.file;
		else
			EXPECT_EQ(content, std::nullopt) << f.file;
	}
	EXPECT_TRUE(f_exists("/tmp/cron.d/hotss_checkalive"));
	struct stat dir;
	// lstat looks at the name itself. With stat a link to /tmp/elsewhere would also count as a
	// directory.
	ASSERT_EQ(lstat("/tmp/cron.d", &dir), 0);
	EXPECT_TRUE(S_ISDIR(dir.st_mode) && (dir.st_mode & 0777) == 0700);
	EXPECT_FALSE(f_exists("/tmp/elsewhere/check_ps"));
	EXPECT_TRUE(runs("cron"));
	EXPECT_TRUE(appears("/tmp/cron-ran")) << "cron read /tmp/cron.d through /etc/cron.d";
	EXPECT_TRUE(appears("/tmp/owner-ran")) << "the owner's job, under a name cron reads";
	// Asserted first because the lack of a syntax error says something only once cron has written
	// to the log.
	ASSERT_TRUE(logged("(CRON) INFO (Running @reboot jobs)"));
	EXPECT_EQ(read_file("/tmp/messages").value_or("").find("ERROR (Syntax error"),
	          std::string::npos)
	    << "cron took every file, the hotspot check-in too";

	// A bad time field keeps its job file out: cron would drop the whole file for it.
	nvram_set("reconnect_minutes", "61");
	service({"cron", "start"});
	// The first start wrote this file with minute 30, so the second must also remove what is
	// already there. Minutes end at 59.
	EXPECT_FALSE(f_exists("/tmp/cron.d/pppoe_reconnect"));
	EXPECT_TRUE(logged("the value of reconnect_minutes is not valid for a cron job"));
	struct stat st;
	EXPECT_TRUE(lstat("/etc/passwd", &st) == 0 && S_ISLNK(st.st_mode)) << "the link stays";
	std::string passwd = read_file("/tmp/etc/passwd").value_or("");
	// First and last position agree when the entry occurs once, but also when it is missing; the
	// next check rules that out.
	EXPECT_EQ(passwd.find("crontabs:"), passwd.rfind("crontabs:")) << "added once";
	EXPECT_NE(passwd.find("crontabs:*:0:0:Contab User,,,:/var:/bin/false\n"),
	          std::string::npos);
}

// Expects no /tmp/cron.d at all, so it cannot share a /tmp with the test above, which creates one.
TEST(Cron, DisabledTouchesNoFileAndStartsNothing)
{
	nvram_set("cron_enable", "0");
	service({"cron", "start"});
	EXPECT_FALSE(f_exists("/tmp/cron.d"));
	EXPECT_EQ(pidof("cron"), -1);
}

// The first run must start the logger and the second must leave it alone. Waiting for syslogd
// before the trace is cleared matters: a second run that came too early could rightly start it
// again.
TEST(CheckPs, StartsAnEnabledLoggerThatDied)
{
	set({{"syslogd_enable", "1"}, {"dnsmasq_enable", "0"}});
	EXPECT_EQ(pidof("syslogd"), -1);
	EXPECT_EQ(run({"/sbin/check_ps"}).status, 0);
	EXPECT_TRUE(runs("syslogd"));
	clear_trace();
	run({"/sbin/check_ps"});
	EXPECT_TRUE(calls_of("syslogd").empty()) << "a running logger is left alone";
}

TEST(Conntrack, TimeoutsReadBackTheMaximumIsTheHosts)
{
	const char *tcp = "/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_established";
	const char *udp = "/proc/sys/net/netfilter/nf_conntrack_udp_timeout";
	const char *max = "/proc/sys/net/netfilter/nf_conntrack_max";
	if (!f_exists(tcp)) GTEST_SKIP() << "this kernel has no connection tracking";
	// The maximum belongs to the host and differs between machines, so it is compared with its
	// value before the start and not with a fixed number.
	std::string max_before = read_file(max).value_or("");
	set({{"ip_conntrack_max", "4096"},
	     {"ip_conntrack_tcp_timeouts", "1800"},
	     {"ip_conntrack_udp_timeouts", "90"}});
	service({"conntrack", "start"});
	EXPECT_EQ(read_file(tcp), "1800\n");
	EXPECT_EQ(read_file(udp), "90\n");
	// In a child network namespace the maximum is read-only: the write is tried and refused.
	EXPECT_EQ(read_file(max), max_before);
	// Shows that the write is refused. An unchanged maximum alone would prove little on a host
	// that already has 4096.
	EXPECT_NE(writeprocsysnet("nf_conntrack_max", "4096"), 0);

	// No number: the defaults.
	set({{"ip_conntrack_tcp_timeouts", "18x"}, {"ip_conntrack_udp_timeouts", ""}});
	service({"conntrack", "start"});
	// 18x must not be read as 18. Both defaults differ from the 1800 and 90 set before, so they
	// were really written and not just left over.
	EXPECT_EQ(read_file(tcp), "3600\n");
	EXPECT_EQ(read_file(udp), "180\n");
}

TEST(Sysctl, ConfigWritesCheckedValuesAndCleanupForgetsThem)
{
	const char *fin = "/proc/sys/net/ipv4/tcp_fin_timeout";
	const char *ports = "/proc/sys/net/ipv4/ip_local_port_range";
	set({{"net.ipv4.tcp_fin_timeout", "33"}, {"net.ipv4.ip_local_port_range", "20000 30000"}});
	service({"sysctl_config", "start"});
	EXPECT_EQ(read_file(fin), "33\n");
	// The kernel prints the two ports with a tab between them, though the key holds a space.
	EXPECT_EQ(read_file(ports), "20000\t30000\n");
	// Begins with a good number on purpose: reading only as far as the line break would write 34.
	// The whole value has to be refused, so 33 stays.
	nvram_set("net.ipv4.tcp_fin_timeout", "34\n1");
	service({"sysctl_config", "start"});
	EXPECT_EQ(read_file(fin), "33\n") << "no number: left alone";
	EXPECT_TRUE(logged("the value of net.ipv4.tcp_fin_timeout is not valid"));
	service({"sysctl_cleanup", "start"});
	EXPECT_FALSE(nvram_exists("net.ipv4.tcp_fin_timeout"));
	EXPECT_FALSE(nvram_exists("net.ipv4.ip_local_port_range"));
}

TEST(ModuleSets, AccelerationEngineByValue)
{
	// The reverse of the load order in the first row, as a module cannot be removed while another
	// one uses it.
	const std::vector<std::string> unload{"rmmod fast-classifier", "rmmod shortcut-fe-ipv6",
	                                      "rmmod shortcut-fe"};
	struct {
		const char *value;
		std::vector<std::string> calls;
		const char *log; // nullptr: none
	} cases[] = {
	    {"1",
	     {"modprobe ipv6", "insmod shortcut-fe", "insmod shortcut-fe-ipv6",
	      "insmod fast-classifier"},
	     "sfe : shortcut (SFE) forwarding engine successfully started"},
	    {"2", unload, "ctf : fast path (CTF) forwarding successfully started"},
	    {"3", unload,
	     "ecm-nss : Enhanced Connection Manager (ECM) forwarding engine successfully started"},
	    {"4", unload, "ecm-nss : shortcut (NSS-SFE) forwarding engine successfully started"},
	    {"5", unload,
	     "ecm-nss : Enhanced Connection Manager (ECM+NSS-SFE) forwarding engine successfully "
	     "started"},
	    {"0", unload, nullptr},
	};
	// Values 2 to 5 load nothing and give the same three rmmod calls, so their log line is what
	// tells them apart.
	for (const auto &c : cases) {
		nvram_set("sfe", c.value);
		clear_trace();
		service({"sfe", "start"});
		EXPECT_EQ(trace_lines(), c.calls) << c.value;
		if (c.log) {
			EXPECT_TRUE(logged(c.log)) << c.log;
		}
	}
	clear_trace();
	service({"sfe", "stop"});
	EXPECT_EQ(trace_lines(), unload);
	EXPECT_TRUE(logged("sfe : shortcut forwarding engine successfully stopped"));
}

// The three starts check unload only, unload then load, and nothing when pptp_pass has kept its
// value since the last start.
TEST(ModuleSets, VpnPassThroughFollowsPptpPass)
{
	const std::vector<std::string> unload{
	    "rmmod nf_nat_pptp",       "rmmod nf_conntrack_pptp",
	    "rmmod nf_nat_proto_gre",  "rmmod nf_conntrack_proto_gre",
	    "rmmod ip_nat_pptp",       "rmmod ip_nat_proto_gre",
	    "rmmod ip_conntrack_pptp", "rmmod ip_conntrack_proto_gre"};
	nvram_set("pptp_pass", "0");
	service({"vpn_modules", "start"});
	EXPECT_EQ(trace_lines(), unload) << "unloaded, none loaded";
	EXPECT_TRUE(logged("vpn modules : vpn modules successfully unloaded"));
	nvram_set("pptp_pass", "1");
	clear_trace();
	service({"vpn_modules", "start"});
	auto loaded = unload;
	// Eight insmod calls follow the eight rmmod calls. The GRE modules come before the PPTP ones,
	// and within each group connection tracking comes before NAT.
	for (const char *m : {"nf_conntrack_proto_gre", "ip_conntrack_proto_gre",
	                      "nf_nat_proto_gre", "ip_nat_proto_gre", "nf_conntrack_pptp",
	                      "ip_conntrack_pptp", "nf_nat_pptp", "ip_nat_pptp"})
		loaded.push_back(std::string("insmod ") + m);
	EXPECT_EQ(trace_lines(), loaded);
	EXPECT_TRUE(logged("vpn modules : nf_nat_pptp successfully loaded"));
	clear_trace();
	service({"vpn_modules", "start"});
	EXPECT_TRUE(trace_lines().empty()) << "pptp_pass unchanged: nothing to do";
}

// The clock counts as changed when overclocking differs from prev_overclocking. 800 against 800
// keeps 123.0; 880 against 800 measures again and stores 880 as the new previous value.
TEST(CpuRating, AChangedClockClearsTheRatingAndMeasuresAgain)
{
	unsetenv("CPU_RATING"); // the lab's stand-in: this test measures
	set({{"overclocking", "800"}, {"prev_overclocking", "800"}, {"cpu_rating", "123.0"}});
	service({"overclocking", "start"});
	EXPECT_EQ(nvram_safe_get("cpu_rating"), "123.0") << "the same clock keeps its rating";
	nvram_set("overclocking", "880");
	result r = service({"overclocking", "start"});
	EXPECT_EQ(nvram_safe_get("prev_overclocking"), "880");
	std::string rating = nvram_safe_get("cpu_rating");
	EXPECT_NE(rating, "123.0");
	EXPECT_GT(atof(rating.c_str()), 1000.0) << rating;
	// The last character but one must be the point, as in "123.0".
	EXPECT_EQ(rating.substr(rating.size() - 2, 1), ".") << "one decimal";
	EXPECT_EQ(r.err.rfind("Dhrystones per Second:                      ", 0), 0u) << r.err;
}

TEST(TimeZone, TheLoggerAndCronMakeTheZoneEffective)
{
	struct {
		const char *zone, *tz;
	} cases[] = {
	    {"America/New_York", "EST5EDT,M3.2.0,M11.1.0\n"},
	    {"Nowhere/Else", "UTC0\n"},
	};
	for (const auto &c : cases) {
		set({{"time_zone", c.zone}, {"cron_enable", "1"}, {"syslogd_enable", "0"}});
		// Removes the file of the row before, so the text read below was written by this restart.
		// syslogd_enable is 0, which leaves cron as the service that writes it.
		unlink("/tmp/TZ");
		service({"cron", "restart"});
		EXPECT_EQ(read_file("/tmp/TZ"), c.tz) << c.zone;
	}
	EXPECT_TRUE(logged("the value of time_zone is not valid"));
	// Holds UTC0 because the unknown zone is the last row.
	EXPECT_EQ(read_file("/etc/TZ"), "UTC0\n") << "the firmware's /etc/TZ leads there";
}

// The firewall's start runs the tunables, the acceleration engine and, when pptp_pass
// changed, the pass-through modules.
TEST(FirewallSteps, TunablesEngineAndPassThroughModules)
{
	set({{"net.ipv4.tcp_fin_timeout", "41"}, {"pptp_pass", "1"}, {"sfe", "2"}});
	service({"firewall", "start"});
	EXPECT_EQ(read_file("/proc/sys/net/ipv4/tcp_fin_timeout"), "41\n");
	// Counts whole lines over the entire test, as the trace is not cleared between the three
	// starts.
	auto count = [](const std::string &call) {
		auto lines = trace_lines();
		return std::count(lines.begin(), lines.end(), call);
	};
	EXPECT_EQ(count("insmod nf_nat_pptp"), 1);
	EXPECT_EQ(count("rmmod shortcut-fe"), 3) << "stopped before the rules, started after them "
	                                            "and by the shaper's start (shaping off)";
	EXPECT_TRUE(logged("ctf : fast path (CTF) forwarding successfully started"));
	service({"firewall", "start"});
	EXPECT_EQ(count("insmod nf_nat_pptp"), 1) << "pptp_pass unchanged: modules kept";
	nvram_set("pptp_pass", "0");
	service({"firewall", "start"});
	EXPECT_EQ(count("insmod nf_nat_pptp"), 1);
	// One removal comes from the first start, which unloads before it loads, and one from this
	// start. The second start adds none.
	EXPECT_EQ(count("rmmod nf_nat_pptp"), 2) << "pptp_pass changed: unloaded";
}

// jffs_mounted starts as 1 and must end as 0, so a stale value does not outlive the start. The
// file shows that the contents were not touched.
TEST(Jffs2, BoardWithoutThePartitionChangesNothing)
{
	set({{"enable_jffs2", "1"}, {"clean_jffs2", "0"}, {"jffs_mounted", "1"}});
	sh("echo kept >/jffs/file");
	service({"jffs2", "start"});
	EXPECT_EQ(nvram_safe_get("jffs_mounted"), "0");
	EXPECT_EQ(nvram_safe_get("clean_jffs2"), "0") << "no erase is planned";
	EXPECT_TRUE(trace_lines().empty()) << "no modules, no erase";
	EXPECT_EQ(read_file("/jffs/file"), "kept\n");
}

} // namespace
