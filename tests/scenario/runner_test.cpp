// The command runner and process lookup: the one way the program runs and finds programs.
#include "scenario.h"

#include "platform/sys.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// What the lookup must answer: every process but the caller whose /proc/N/stat shows it alive
// (no zombie) and whose command name, or else argv[0]'s base name, is the name; read whole.
std::vector<pid_t> every_process_named(const std::string &name)
{
	std::vector<pid_t> pids;
	DIR *proc = opendir("/proc");
	while (dirent *entry = readdir(proc)) {
		pid_t pid = atoi(entry->d_name);
		if (pid <= 0 || pid == getpid()) continue;
		std::string dir = "/proc/" + std::string(entry->d_name);
		std::string stat = read_file((dir + "/stat").c_str()).value_or("");
		size_t open = stat.find('('), close = stat.rfind(')');
		if (open == std::string::npos || close == std::string::npos) continue;
		if (stat[close + 2] == 'Z' || stat[close + 2] == 'X') continue;
		std::string argv0 = read_file((dir + "/cmdline").c_str()).value_or("").c_str();
		if (stat.substr(open + 1, close - open - 1) == name ||
		    argv0.substr(argv0.rfind('/') + 1) == name)
			pids.push_back(pid);
	}
	closedir(proc);
	std::sort(pids.begin(), pids.end());
	return pids;
}

// Starts a shell line in the background and returns the pid of what it runs.
pid_t started(const std::string &line)
{
	sh(line + " >/dev/null 2>&1 & echo $! >/tmp/started");
	return atoi(read_file("/tmp/started").value_or("0").c_str());
}

void write_pid_file(const std::string &path, pid_t pid)
{
	write_file(path.c_str(), std::to_string(pid) + "\n");
}

TEST(Runner, StatusOutputFileAndTimeLimit)
{
	EXPECT_EQ(eval_va("true"), 0);
	EXPECT_EQ(eval_va("sh", "-c", "exit 3"), 3);
	EXPECT_EQ(eval_va("/nonexistent/program"), 127);
	EXPECT_EQ(eval_va("sh", "-c", "kill -TERM $$"), 128 + SIGTERM);

	EXPECT_EQ(_evalpid({"echo", "one"}, "/tmp/out", 0, nullptr), 0);
	EXPECT_EQ(_evalpid({"echo", "two"}, ">/tmp/out", 0, nullptr), 0) << "> appends";
	EXPECT_EQ(read_file("/tmp/out"), "one\ntwo\n");
	EXPECT_EQ(_evalpid({"echo", "three"}, "/tmp/out", 0, nullptr), 0);
	EXPECT_EQ(read_file("/tmp/out"), "three\n") << "a plain path truncates";

	// A link left in /tmp does not redirect the output.
	symlink("/tmp/victim", "/tmp/linked");
	_evalpid({"echo", "x"}, "/tmp/linked", 0, nullptr);
	EXPECT_FALSE(f_exists("/tmp/victim"));

	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(_evalpid({"sleep", "10"}, nullptr, 1, nullptr), 128 + SIGKILL);
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Runner, ProgramLeftRunningIsFoundByName)
{
	sh("ln -sf $(command -v sleep) /tmp/bin/napper");
	pid_t pid = 0;
	ASSERT_EQ(_evalpid({"napper", "30"}, nullptr, 0, &pid), 0);
	ASSERT_GT(pid, 0);
	for (int i = 0; i < 100 && pidof("napper") != pid; i++) usleep(10000);
	EXPECT_EQ(pidof("napper"), pid);

	// A zombie is no process to find: the child is dead but not yet reaped by us.
	kill(pid, SIGKILL);
	for (int i = 0; i < 100 && pidof("napper") == pid; i++) usleep(10000);
	EXPECT_EQ(pidof("napper"), -1);
	EXPECT_EQ(killall("napper", SIGTERM), -1);
	waitpid(pid, nullptr, 0);
}

TEST(Runner, ArgvZeroBaseNameMatchesAndSelfIsSkipped)
{
	// The command name stays "sleep"; argv[0] is a path whose base name is "named".
	sh("bash -c 'exec -a /opt/custom/named sleep 30' >/dev/null 2>&1 &");
	for (int i = 0; i < 100 && pidof("named") < 0; i++) usleep(10000);
	EXPECT_GT(pidof("named"), 0) << "base name of argv[0]";
	EXPECT_EQ(pidof("/opt/custom/named"), -1) << "names, not paths";
	std::string self = read_file("/proc/self/comm").value_or("");
	self.erase(self.find_last_not_of('\n') + 1);
	EXPECT_EQ(pidof(self), -1) << "the caller never finds itself";
	EXPECT_EQ(pidof("sleep"), pidof("named")) << "and by its command name";
	killall("named", SIGKILL);
}

TEST(Runner, LookupByNameGivesTheSameAnswersAsAFullRead)
{
	sh("cd /tmp/bin && for n in plaind twind zombied a_very_long_daemon_name "
	   "a_very_long_daemon_other; do ln -sf $(command -v sleep) $n; done");
	std::map<std::string, pid_t> p;
	p["plaind"] = started("plaind 30");
	p["renamed"] = started("bash -c 'exec -a renamed sleep 30'");
	p["named"] = started("bash -c 'exec -a /opt/custom/named sleep 30'");
	p["long"] = started("a_very_long_daemon_name 30");
	p["other"] = started("a_very_long_daemon_other 30");
	p["long renamed"] = started("bash -c 'exec -a exec_a_renamed_long_daemon sleep 30'");
	p["twin 1"] = started("twind 30");
	p["twin 2"] = started("twind 30");
	// A child that exits under a parent that never reaps it stays a zombie.
	p["parent"] = started("sh -c 'zombied 0 & echo $! >/tmp/zombie; exec sleep 30'");
	for (int i = 0; i < 300 && !read_file("/tmp/zombie"); i++) usleep(10000);
	p["zombie"] = atoi(read_file("/tmp/zombie").value_or("0").c_str());
	std::string zombie_stat = "/proc/" + std::to_string(p["zombie"]) + "/stat";
	for (int i = 0; i < 300 && read_file(zombie_stat.c_str()).value_or("").find(") Z") ==
	                               std::string::npos;
	     i++)
		usleep(10000);
	ASSERT_NE(read_file(zombie_stat.c_str()).value_or("").find("(zombied) Z"),
	          std::string::npos);
	for (int i = 0; i < 300 && every_process_named("exec_a_renamed_long_daemon").empty(); i++)
		usleep(10000);
	std::string self = read_file("/proc/self/comm").value_or("");
	self.erase(self.find_last_not_of('\n') + 1);

	// Pid files: right, naming a process of another name, a zombie, no process, the caller.
	write_pid_file("/var/run/plaind.pid", p["plaind"]);
	write_pid_file("/var/run/renamed.pid", p["renamed"]);
	write_pid_file("/var/run/twind.pid", p["twin 2"]);
	write_pid_file("/var/run/named.pid", p["plaind"]);
	write_pid_file("/var/run/zombied.pid", p["zombie"]);
	write_pid_file("/var/run/gone.pid", 4000000);
	write_pid_file("/var/run/" + self + ".pid", getpid());
	sh("mkdir -p /var/run/pidof && echo garbage >/var/run/pidof/a_very_long_daemon_name");

	struct {
		std::string name;
		std::vector<pid_t> pids;
	} cases[] = {
	    {"plaind", {p["plaind"]}},
	    {"renamed", {p["renamed"]}},
	    {"named", {p["named"]}},
	    {"/opt/custom/named", {}},
	    {"a_very_long_daemon_name", {p["long"]}},
	    {"a_very_long_daemon_other", {p["other"]}},
	    {"a_very_long_dae", {p["long"], p["other"]}},
	    {"a_very_long_daemon", {}},
	    {"exec_a_renamed_long_daemon", {p["long renamed"]}},
	    {"twind", {p["twin 1"], p["twin 2"]}},
	    {"zombied", {}},
	    {"gone", {}},
	    {self, {}},
	    {"", {}},
	};
	for (auto &c : cases) {
		std::sort(c.pids.begin(), c.pids.end());
		EXPECT_EQ(every_process_named(c.name), c.pids) << c.name << ": the table itself";
		EXPECT_EQ(pidsof(c.name), c.pids) << c.name;
		EXPECT_EQ(killall(c.name, 0), c.pids.empty() ? -1 : 0) << c.name;
		// Twice: the second lookup may take what the first one found.
		for (int round = 0; round < 2; round++) {
			pid_t pid = pidof(c.name);
			if (c.pids.empty())
				EXPECT_EQ(pid, -1) << c.name;
			else
				EXPECT_NE(std::find(c.pids.begin(), c.pids.end(), pid),
				          c.pids.end())
				    << c.name << " round " << round;
		}
	}
	EXPECT_EQ(pidof("twind"), p["twin 2"]) << "the daemon's pid file names the one";
	std::vector<pid_t> sleeping = every_process_named("sleep");
	EXPECT_EQ(pidsof("sleep"), sleeping) << "by command name, renamed ones included";

	// A remembered pid that dies, or is taken by a process of another name, is not an answer.
	ASSERT_EQ(pidof("a_very_long_daemon_other"), p["other"]);
	kill(p["other"], SIGKILL);
	for (int i = 0; i < 300 && pidof("a_very_long_daemon_other") > 0; i++) usleep(10000);
	EXPECT_EQ(pidof("a_very_long_daemon_other"), -1);
	write_pid_file("/var/run/pidof/plaind", p["renamed"]);
	sh("rm /var/run/plaind.pid");
	EXPECT_EQ(pidof("plaind"), p["plaind"]);
	for (const auto &[what, pid] : p) kill(pid, SIGKILL);
}

TEST(CrashReport, NamesTheStepUnderWay)
{
	// An exception nobody catches aborts with the same report, and no more than it.
	struct {
		const char *step;
		int sig;
	} cases[] = {{"crash", SIGSEGV}, {"throw", SIGABRT}};
	for (const auto &c : cases) {
		result r = run({"/tmp/fixture/service", c.step, "start"});
		std::string report =
		    "service: crashed with signal " + std::to_string(c.sig) + " during " + c.step;
		EXPECT_EQ(r.status, 128 + c.sig) << c.step;
		EXPECT_EQ(r.err, report + "\n");
		EXPECT_TRUE(logged(report)) << c.step;
	}
}
} // namespace
