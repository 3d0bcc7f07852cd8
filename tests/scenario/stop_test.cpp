// stop_process against real daemons, and the stop handlers that are only that.
#include "scenario.h"

#include "core/core.h"
#include "platform/sys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{
// A daemon under a chosen name; with ignore_term it shrugs off SIGTERM.
void start_daemon(const std::string &name, bool ignore_term)
{
	std::string path = "/tmp/bin/" + name, ready = "/tmp/" + name + ".ready";
	write_file(path.c_str(),
	           std::string("#!/bin/sh\n") + (ignore_term ? "trap '' TERM\n" : "") + "touch " +
	               ready + "\nwhile :; do sleep 0.1; done\n",
	           0755);
	sh(path + " >/dev/null 2>&1 &");
	for (int i = 0; i < 500 && !f_exists(ready.c_str()); i++) usleep(10000);
	ASSERT_GT(pidof(name), 0);
}

TEST(StopProcess, DaemonThatIgnoresTermIsKilled)
{
	start_daemon("stubborn", true);
	EXPECT_EQ(stop_process("stubborn", "test daemon"), 1);
	EXPECT_EQ(pidof("stubborn"), -1);
	EXPECT_TRUE(logged("stubborn : test daemon hanging, send SIGKILL"));
	EXPECT_TRUE(logged("stubborn : test daemon successfully stopped"));
}

TEST(StopProcess, PoliteDaemonStopsOnTerm)
{
	start_daemon("polite", false);
	EXPECT_EQ(stop_process("polite", "test daemon"), 1);
	EXPECT_EQ(pidof("polite"), -1);
	EXPECT_TRUE(logged("polite : test daemon successfully stopped"));
	EXPECT_EQ(read_file("/tmp/messages")->find("polite : test daemon hanging"),
	          std::string::npos);
}

TEST(StopProcess, NothingRunningReturnsZero) { EXPECT_EQ(stop_process("absentd", "x"), 0); }

// The sandbox's init ignores even SIGKILL from inside its namespace: the one process that
// survives, so the log must not claim it stopped.
TEST(StopProcess, SurvivorIsNotReportedStopped)
{
	std::string init = read_file("/proc/1/comm").value_or("");
	init.erase(init.find_last_not_of('\n') + 1);
	ASSERT_FALSE(init.empty());
	EXPECT_EQ(stop_process(init.c_str(), "sandbox init"), 1);
	EXPECT_GT(pidof(init), 0);
	EXPECT_TRUE(logged(init + " : sandbox init survived SIGKILL"));
}

TEST(StopHandlers, ServiceStopRemovesPidFileAndForgetsStates)
{
	start_daemon("upnpd", false);
	write_file("/var/run/upnpd.pid", "1\n");
	EXPECT_EQ(run({build_path("service"), "upnpd", "stop"}).status, 0);
	EXPECT_EQ(pidof("upnpd"), -1);
	EXPECT_FALSE(f_exists("/var/run/upnpd.pid"));

	start_daemon("klogd", false);
	start_daemon("syslogd", false); // busybox's own syslogd is "busybox" to pidof
	EXPECT_EQ(run({build_path("service"), "syslog", "stop"}).status, 0);
	EXPECT_EQ(pidof("klogd"), -1);
	EXPECT_EQ(pidof("syslogd"), -1);
}
} // namespace
