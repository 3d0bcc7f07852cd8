// The dispatcher as its callers see it: exit statuses, messages, the dependency check with a
// daemon that really runs, restarts, main routines and the shutdown order.
#include "scenario.h"

#include "platform/sys.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace
{
// The service and its action are arguments here. Siblings in the same directory, such as
// /tmp/fixture/echo, are chosen by the name they are called under.
const std::string fixture = "/tmp/fixture/service";

// The record grows with each routine that runs, and the tests compare the whole string, so what an
// earlier test left has to go first.
void reset() { run({build_path("nvram"), "unset", "calls"}); }

std::string calls() { return stored("calls"); }

// The daemon the last start forked runs under its name (its pid file names it). Earlier starts'
// daemons may still run: waiting for any demod would let the newest one come up only after the
// test killed the others.
bool demod_runs()
{
	// /proc/<pid>/comm ends in a newline, hence the one in the comparison. A missing pid file or
	// process gives false, so the loop below simply asks again.
	auto newest_runs = [] {
		auto pid = read_file("/var/run/demod.pid");
		auto comm =
		    pid ? read_file(("/proc/" + pid->substr(0, pid->find('\n')) + "/comm").c_str())
		        : std::nullopt;
		return comm && *comm == "demod\n";
	};
	// 300 rounds of 10 ms bound the wait to about 3 seconds; the call after the loop also covers
	// the last sleep.
	for (int i = 0; i < 300 && !newest_runs(); i++) usleep(10000);
	return newest_runs();
}

TEST(Dispatcher, RefusalsOfTheShippedProgram)
{
	const std::string service = build_path("service");
	struct {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
	    {{service}, ""},
	    {{service, "lan"}, ""},
	    {{service, "foo", "start"}, "method foo not found\n"},
	    {{service, "cron", "main"}, ""},
	    {{service, "cron", "frobnicate"}, ""},
	};
	for (const auto &c : cases) {
		result r = run(c.args);
		EXPECT_EQ(r.status, 255) << c.args.size();
		EXPECT_EQ(r.err, c.err);
	}
	result usage = run({service});
	// With position 0, rfind is a prefix test: the text after the list of actions is left open.
	EXPECT_EQ(usage.out.rfind(service + " servicename start|stop|restart|shutdown|main", 0),
	          0u);
	result bogus = run({"/tmp/fixture/bogus"});
	EXPECT_EQ(bogus.status, 255);
	EXPECT_EQ(bogus.err, "cannot find method bogus\n");
}

TEST(Dispatcher, StartOnlyWhenKeysChangedOrProcessDied)
{
	reset();
	sh("pkill -x demod; true");
	run({build_path("nvram"), "set", "demo_a=1"});
	EXPECT_EQ(run({fixture, "demo", "start"}).status, 0);
	EXPECT_EQ(calls(), "start_demo");
	ASSERT_TRUE(demod_runs());

	run({fixture, "demo", "start"});
	EXPECT_EQ(calls(), "start_demo") << "unchanged keys and a running process start nothing";

	// Counting the program as 0, -f is argument 3 here. In the next call x takes that place and -f
	// becomes argument 4.
	run({fixture, "demo", "start", "-f"});
	EXPECT_EQ(calls(), "start_demo start_demo") << "-f as argument 3 forces the start";
	ASSERT_TRUE(demod_runs());
	run({fixture, "demo", "start", "x", "-f"});
	EXPECT_EQ(calls(), "start_demo start_demo") << "only argument 3 is examined";

	run({build_path("nvram"), "set", "demo_b="});
	run({fixture, "demo", "start"});
	EXPECT_EQ(calls(), "start_demo start_demo start_demo") << "unset to empty is a change";
	ASSERT_TRUE(demod_runs());

	// The keys stay as they are, so the dead process is the reason left for the next start. The
	// wait keeps that start from still finding the old one.
	killall("demod", SIGKILL);
	waitfordead("demod", 2);
	run({fixture, "demo", "start"});
	EXPECT_EQ(calls(), "start_demo start_demo start_demo start_demo") << "process died";
	ASSERT_TRUE(demod_runs());

	run({fixture, "demo", "stop"});
	EXPECT_EQ(pidof("demod"), -1);
	run({fixture, "demo", "start"});
	EXPECT_EQ(calls(), "start_demo start_demo start_demo start_demo stop_demo start_demo")
	    << "the stop forgot the states";
	run({fixture, "demo", "stop"});
}

TEST(Dispatcher, Restarts)
{
	// The recorded names tell the path taken: a restart routine of its own leaves restart_native,
	// the others leave a stop followed by a start.
	struct {
		std::vector<std::string> args;
		std::string calls;
	} cases[] = {
	    {{"native", "restart"}, "restart_native"},
	    {{"native", "restart", "cold"}, "stop_plain start_plain"},
	    {{"plain", "restart"}, "stop_plain start_plain"},
	    {{"onlyrestart", "restart"}, "restart_native"},
	    {{"demo", "restart"}, "stop_demo start_demo"},
	};
	for (const auto &c : cases) {
		reset();
		std::vector<std::string> args{fixture};
		args.insert(args.end(), c.args.begin(), c.args.end());
		EXPECT_EQ(run(args).status, 0);
		EXPECT_EQ(calls(), c.calls) << c.args[0];
	}
	// The last case started demod again, so it is stopped before the test ends.
	run({fixture, "demo", "stop"});
	EXPECT_EQ(run({fixture, "onlyrestart", "start"}).status, 255);
}

TEST(Dispatcher, MainRoutinesGetTheSameVectorEitherWay)
{
	// The leading number counts the vector with its name: "echo main a b" arrives as echo, a, b,
	// which makes 3, with "main" taken out.
	struct {
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
	    {{fixture, "echo", "main", "a", "b"}, "3 echo a b\n"},
	    {{fixture, "ipup", "main", "ppp0", "x"}, "3 ipup ppp0 x\n"},
	    {{fixture, "echo", "main", "-f"}, "2 echo -f\n"},
	    {{fixture, "echo", "main"}, "1 echo\n"},
	    {{"/tmp/fixture/echo", "a", "b"}, "3 /tmp/fixture/echo a b\n"},
	    {{"/tmp/fixture/ip-up", "ppp0"}, "2 /tmp/fixture/ip-up ppp0\n"},
	};
	for (const auto &c : cases) {
		result r = run(c.args);
		// 7 comes from the routine itself, so it also shows that its status reaches the caller in
		// both forms.
		EXPECT_EQ(r.status, 7) << c.out;
		EXPECT_EQ(r.out, c.out);
	}
}

TEST(Dispatcher, ShutdownStopsTheSixNetworkServicesLast)
{
	reset();
	EXPECT_EQ(run({fixture, "shutdown", "extra"}).status, 0);
	// The comparison fixes the order as well as the set: the last six run from stop_wan to
	// stop_lan.
	EXPECT_EQ(calls(),
	          "stop_first stop_demo stop_bare stop_plain stop_plain stop_last stop_wan "
	          "stop_vlantagging stop_bridgesif stop_bridging stop_syslog stop_lan");
}
} // namespace
