// Once per sandbox: a real system log to read log lines from, and the programs under test
// reachable under the names the dispatcher selects by.
#include "scenario.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{
// A set-up that fails must fail the run: gtest would only skip every test, which ctest counts
// as passed.
void require(bool ok, const char *what)
{
	if (ok) return;
	fprintf(stderr, "scenario set-up failed: %s\n", what);
	exit(1);
}

// Root of the machine itself maps every user id to itself; the lab's root is a user namespace's
// (lab/launch.cpp). Run as root on the machine, the set-up below would start a system log there
// and the tests would change its interfaces and firewall.
bool inside_the_lab()
{
	FILE *f = fopen("/proc/self/uid_map", "r");
	if (!f) return false;
	unsigned long inside = 0, outside = 0, count = 0;
	bool identity = fscanf(f, "%lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 &&
	                outside == 0 && count == 4294967295UL;
	fclose(f);
	return !identity;
}

struct sandbox_environment : ::testing::Environment {
	void SetUp() override
	{
		require(getuid() == 0 && inside_the_lab(),
		        "scenario tests run inside the sandbox (ctest starts it through lab/run)");
		require(sh("busybox syslogd -O /tmp/messages -S") == 0, "busybox syslogd");
		// Its socket must be there before the first line is logged, or that line is lost.
		for (int i = 0; i < 300 && access("/dev/log", F_OK) != 0; i++) usleep(10000);
		require(access("/dev/log", F_OK) == 0, "the system log socket");
		std::string fixture = build_path("tests/service_fixture");
		require(sh("mkdir -p /tmp/fixture /tmp/bin && ln -sf " + fixture +
		           " /tmp/fixture/service && for n in ipup ip-up echo bogus; do ln -sf " +
		           fixture +
		           " /tmp/fixture/$n; done && ln -sf $(command -v sleep) /tmp/bin/demod") ==
		            0,
		        "the fixture's links");
		setenv("PATH", ("/tmp/bin:" + std::string(getenv("PATH"))).c_str(), 1);
	}
};
const auto *registered = ::testing::AddGlobalTestEnvironment(new sandbox_environment);
} // namespace
