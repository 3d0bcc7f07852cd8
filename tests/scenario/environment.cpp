// Once per sandbox: a real system log to read log lines from, and the programs under test
// reachable under the names the dispatcher selects by.
#include "scenario.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {
struct sandbox_environment : ::testing::Environment {
	void SetUp() override
	{
		ASSERT_EQ(getuid(), 0u) << "scenario tests run inside the sandbox (ctest starts it)";
		ASSERT_EQ(sh("busybox syslogd -O /tmp/messages -S"), 0);
		std::string fixture = build_path("tests/service_fixture");
		ASSERT_EQ(sh("mkdir -p /tmp/fixture /tmp/bin && ln -sf " + fixture +
			     " /tmp/fixture/service && for n in ipup ip-up echo bogus; do ln -sf " +
			     fixture + " /tmp/fixture/$n; done && ln -sf $(command -v sleep) /tmp/bin/demod"),
			  0);
		setenv("PATH", ("/tmp/bin:" + std::string(getenv("PATH"))).c_str(), 1);
	}
};
const auto *registered = ::testing::AddGlobalTestEnvironment(new sandbox_environment);
} // namespace
