// The command runner and process lookup: the one way the program runs and finds programs.
#include "scenario.h"

#include "platform/sys.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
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

TEST(CrashReport, NamesTheStepUnderWay)
{
	result r = run({"/tmp/fixture/service", "crash", "start"});
	EXPECT_EQ(r.status, 128 + SIGSEGV);
	EXPECT_EQ(r.err, "service: crashed with signal 11 during crash\n");
	EXPECT_TRUE(logged("service: crashed with signal 11 during crash"));
}
} // namespace
