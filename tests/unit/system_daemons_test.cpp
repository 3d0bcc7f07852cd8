// Cron's job lines and time fields, the kernel tunables the store may reach, and the bound of
// the CPU benchmark.
#include "boot/boot.h"
#include "build_settings.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"
#include "temp_store.h"

#include <gtest/gtest.h>
#include <set>

namespace
{

// Each row judges one text against its own range, so the same rule serves minutes, hours and
// weekdays: "7" passes for 0-7 while "8" does not, and "24" fails for 0-23. Lists, ranges and
// steps combine ("1-5,0", "0-23/2"), but a reversed range, a zero step, an empty list item or a
// name such as "mon" makes the field invalid.
TEST(CronFields, OnlyWhatCronTakesInEveryField)
{
	struct {
		const char *field;
		int min, max;
		bool valid;
	} cases[] = {
	    {"*", 0, 59, true},      {"0", 0, 59, true},         {"59", 0, 59, true},
	    {"00", 0, 59, true},     {"*/5", 0, 59, true},       {"1-5", 0, 59, true},
	    {"1,2,30", 0, 59, true}, {"0-23/2", 0, 23, true},    {"7", 0, 7, true},
	    {"1-5,0", 0, 7, true},   {"", 0, 59, false},         {"60", 0, 59, false},
	    {"24", 0, 23, false},    {"8", 0, 7, false},         {"-1", 0, 59, false},
	    {"+1", 0, 59, false},    {"*/0", 0, 59, false},      {"*/+2", 0, 59, false},
	    {"5-1", 0, 59, false},   {"1-", 0, 59, false},       {"/5", 0, 59, false},
	    {"1,,2", 0, 59, false},  {"1,", 0, 59, false},       {"1 2", 0, 59, false},
	    {"1\n", 0, 59, false},   {"*;reboot", 0, 59, false}, {"a", 0, 59, false},
	    {"mon", 0, 7, false},    {"**", 0, 59, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(valid_cron_field(c.field, c.min, c.max), c.valid)
		    << "'" << c.field << "' in " << c.min << "-" << c.max;
}

// A character outside letters, digits, '-' and '_' is replaced rather than dropped, one underscore
// for each: "a b~" becomes "a_b_".
TEST(CronFields, JobFileNamesCronReads)
{
	struct {
		const char *name, *read_as;
	} cases[] = {
	    {"backup", "backup"},
	    {"my-job_2", "my-job_2"},
	    {"my.job", "my_job"},
	    {"a b~", "a_b_"},
	};
	for (const auto &c : cases) EXPECT_EQ(cron_file_name(c.name), c.read_as) << c.name;
}

class CronJobs : public temp_store_test
{
};

TEST_F(CronJobs, TimedJobsFromTheStoreOrNoneForABadField)
{
	nvram_set("reconnect_minutes", "30");
	nvram_set("reconnect_hours", "4");
	EXPECT_EQ(pppoe_reconnect_job(), "30 4 * * * root /sbin/service wan_redial start\n");
	nvram_set("schedule_minutes", "15");
	nvram_set("schedule_hours", "3");
	nvram_set("schedule_weekdays", "1-5");
	EXPECT_EQ(check_schedules_job(),
	          "15 3 * * 1-5 root /sbin/service run_rc_shutdown start; /sbin/reboot\n");

	// A value that would change the line (or make cron drop the whole file) keeps the job out.
	for (const char *bad : {"", "61", "* * * * root /bin/sh #", "5\n* * * * * root x"}) {
		// The hours stay at a valid 4, so the bad minutes alone must keep the job out; likewise
		// only the weekday is bad in the second check.
		nvram_set("reconnect_minutes", bad);
		EXPECT_EQ(pppoe_reconnect_job(), std::nullopt) << bad;
		nvram_set("schedule_weekdays", bad);
		EXPECT_EQ(check_schedules_job(), std::nullopt) << bad;
	}
	// 8 would pass as a minute, so this shows that weekdays are held to their own range.
	nvram_set("schedule_weekdays", "8");
	EXPECT_EQ(check_schedules_job(), std::nullopt);
}

TEST_F(CronJobs, HotspotCheckInIsOneSafeLine)
{
	nvram_set("wl0_hwaddr", "00:11:22:AA:bb:cc");
	nvram_set("hotss_operatorid", "op 1");
	nvram_set("hotss_locationid", "x\";reboot;%");
	// The expected text is derived from the build's own date, with blanks as dashes, so the test
	// holds for any build.
	std::string os_date = BUILD_DATE;
	for (char &c : os_date)
		if (c == ' ') c = '-';
	// The minute is the argument plus 3, modulo 60: 58 gives 61, hence 1. The two ids are joined
	// by '_' and URL-encoded, then each percent sign gets a backslash, because cron turns a bare
	// one into a newline: the blank in "op 1" becomes %20, then \%20. The encoded quote (%22)
	// cannot end the shell's quoted URL. Only the uptime part is left for the shell to expand when
	// the job runs.
	EXPECT_EQ(
	    hotspot_checkin_job(58),
	    "1 * * * * root /usr/bin/wget -q -O /tmp/lastup.html \"" HOTSPOT_CHECKIN_URL
	    "?mac=00-11-22-AA-bb-cc&nasid=op\\%201_x\\%22\\%3Breboot\\%3B\\%25&os_date=" +
	        os_date +
	        "&install=2&uptime=$(uptime | sed 's/ /\\%20/g;s/:/\\%3A/g;s/,/\\%2C/g')\"\n");
	EXPECT_EQ(hotspot_checkin_job(10)->rfind("13 * * * * root ", 0), 0u);

	// An address must match as a whole: too few pairs or text after a full address gives no job,
	// not a cleaned-up one.
	for (const char *bad : {"", "00:11:22:33:44", "00:11:22:33:44:55;reboot", "$(reboot)"}) {
		nvram_set("wl0_hwaddr", bad);
		EXPECT_EQ(hotspot_checkin_job(0), std::nullopt) << bad;
	}
}

TEST(CronText, PercentEscapedAndParametersEncoded)
{
	EXPECT_EQ(cron_escape("date +%s; echo 100%"), "date +\\%s; echo 100\\%");
	EXPECT_EQ(url_encode("a-Z.0_~ /&=?%\xff"), "a-Z.0_~%20%2F%26%3D%3F%25%FF");
}

// Every file a store value can reach, and where it lies.
std::vector<std::pair<std::string, std::string>> walked;
// A plain function has no captures to write to, so the pairs go into walked at namespace scope.
void record(const char *dir, const char *key, const char *file)
{
	walked.emplace_back(std::string(dir) + "/" + file, key);
}

TEST(Sysctl, OnlyNetworkAndMemoryTunablesTakingNumbers)
{
	// The list outlives a test run; without this, a repeated run in one process would report each
	// key twice.
	walked.clear();
	sysctl_apply(record);
	// Without a lower bound, the loop below would pass on an empty walk.
	ASSERT_GT(walked.size(), 20u);
	std::set<std::string> keys;
	for (const auto &[path, key] : walked) {
		EXPECT_TRUE(path.rfind("/proc/sys/net/", 0) == 0 ||
		            path.rfind("/proc/sys/vm/", 0) == 0)
		    << path;
		std::string dotted = path.substr(strlen("/proc/sys/"));
		for (char &c : dotted)
			if (c == '/') c = '.';
		EXPECT_EQ(key, dotted) << "the key is the path with dots";
		EXPECT_TRUE(keys.insert(key).second) << key << " twice";
		// The settings that name a program to run, or act at once, are never reached.
		for (const char *refused : {"core_pattern", "modprobe", "hotplug", "poweroff_cmd",
		                            "drop_caches", "compact_memory", "uevent_helper"})
			EXPECT_EQ(path.find(refused), std::string::npos) << path;
	}
	struct {
		const char *value;
		bool valid;
	} values[] = {
	    {"1", true},           {"4096 87380 6291456", true},
	    {"32768 60999", true}, {"-1", true},
	    {"", false},           {"|/bin/sh -c x", false},
	    {"1\n", false},        {"1  2", false},
	    {"1 2 3 4", false},    {"reno", false},
	    {" 1", false},         {"1\t2", false},
	};
	// A value is one to three integers with exactly one blank between them and nothing around
	// them.
	for (const auto &v : values) EXPECT_EQ(valid_sysctl_value(v.value), v.valid) << v.value;
}

TEST(Jffs2, ErasedOnlyAfterAFailedMountWithJffs2Known)
{
	struct {
		bool mount_succeeded;
		// No value means the mount table could not be read. That counts as not listed: after a
		// failed mount with jffs2 known, the verdict is still erase.
		std::optional<bool> listed;
		bool known;
		jffs2_verdict verdict;
	} cases[] = {
	    {true, true, true, jffs2_verdict::mounted},
	    {true, std::nullopt, true, jffs2_verdict::mounted}, // /proc/mounts unreadable
	    {true, false, true, jffs2_verdict::mounted},
	    {false, true, true, jffs2_verdict::mounted}, // already mounted there
	    {false, false, true, jffs2_verdict::erase},
	    {false, std::nullopt, true, jffs2_verdict::erase},
	    {false, false, false, jffs2_verdict::left_alone}, // no jffs2 in the kernel
	    {false, std::nullopt, false, jffs2_verdict::left_alone},
	};
	for (const auto &c : cases)
		EXPECT_EQ(jffs2_after_mount(c.mount_succeeded, c.listed, c.known), c.verdict)
		    << c.mount_succeeded << " " << c.listed.value_or(-1) << " " << c.known;
}

long frozen_clock() { return 7; }
long clock_calls;
// Readings run 0, 300, 600 and so on, so two successive calls always lie 300 ticks apart.
long slow_clock() { return 300 * clock_calls++; }

TEST(Benchmark, StopsAtItsBoundAndRatesPerHundredTicks)
{
	// A clock that never moves (as on a CPU too fast for its ticks) ends at the bound.
	EXPECT_DOUBLE_EQ(dhrystone_rating({10, 200, 10000}, frozen_clock), 10000 * 100.0);
	// Enough ticks after the first round: no second round.
	clock_calls = 0;
	// The first round of 50 takes 300 ticks, above the 200 asked for, so the rating is 50 * 100 /
	// 300, about 16.7. With the frozen clock, no elapsed time counts as one tick, which avoids a
	// division by zero.
	EXPECT_DOUBLE_EQ(dhrystone_rating({50, 200, 10000}, slow_clock), 50 * 100.0 / 300);
	// One reading before the round and one after it; a further round would have needed another.
	EXPECT_EQ(clock_calls, 2);
}

} // namespace
