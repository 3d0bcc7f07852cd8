// User hooks: which scripts run, in what order, and how script keys become files.
#include "scenario.h"

#include "core/core.h"
#include "platform/store.h"
#include "platform/sys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{
// Shared channel between the scripts and the tests: a hook appends to this file when it runs, and
// service() starts a service, then returns the text and deletes the file, so one call's output
// can't show up in the next. The script keys further down spell the same path out in their values,
// so a change here must be made there too.
const std::string hooklog = "/tmp/hooklog";

// A script that appends its own name to the hook log.
void hook(const std::string &dir, const std::string &name, mode_t mode = 0755)
{
	sh("mkdir -p " + dir);
	std::string path = dir + "/" + name;
	// $* expands when the script runs, so an entry is the name, a space, the arguments and a
	// semicolon: "S10a ;" means S10a ran with no arguments.
	write_file(path.c_str(), "#!/bin/sh\necho -n \"" + name + " $*;\" >>" + hooklog + "\n",
	           mode);
}

std::string ran()
{
	// With no log file the result is "", which is how a test sees that no hook wrote anything.
	std::string log = read_file(hooklog.c_str()).value_or("");
	unlink(hooklog.c_str());
	return log;
}

std::string service(const std::string &name)
{
	run({build_path("service"), name, "start"});
	return ran();
}

TEST(Hooks, OrderedPrefixesNeedTwoDigitsAndTheExecuteBit)
{
	hook("/opt/etc/init.d", "S10a");
	hook("/opt/etc/init.d", "S10b", 0644);
	hook("/opt/etc/init.d", "S5c");
	hook("/opt/etc/init.d", "S100d");
	// S10b lacks the execute bit, S5c has one digit and S100d has three, which leaves S10a.
	EXPECT_EQ(service("run_rc_startup"), "S10a ;");

	hook("/jffs/etc/config", "K10a");
	hook("/jffs/etc/config", "K1x");
	EXPECT_EQ(service("run_rc_shutdown"), "K10a ;");
	sh("rm -rf /opt/etc/init.d /jffs/etc/config");
}

TEST(Hooks, SuffixScriptsRunSortedAndDirectoryByDirectory)
{
	hook("/jffs/etc/config", "c.wanup");
	hook("/etc/config", "b.wanup");
	hook("/etc/config", "a.wanup");
	hook("/etc/config", "a.wanupx");
	// The hooks were created in the reverse of this order, so creation order can't satisfy the
	// check. a.wanupx stays out because the suffix must end the name.
	EXPECT_EQ(service("wanup"), "a.wanup ;b.wanup ;c.wanup ;");
	sh("rm -rf /etc/config /jffs/etc/config");
}

TEST(Hooks, SuffixScriptsRunWithoutTheExecuteBit)
{
	hook("/etc/config", "x.startup", 0644);
	run({build_path("nvram"), "set", "debug_mask=2"}); // the runner logs every command
	service("modules");
	run({build_path("nvram"), "unset", "debug_mask"});
	EXPECT_TRUE(logged("run /etc/config/x.startup: status 127"));
	sh("rm -rf /etc/config");
}

TEST(ScriptKeys, CarriageReturnsDroppedShellLineAddedModeOwnerOnly)
{
	// The first value has no interpreter line and gains one; the second keeps its own, and no
	// final newline is added.
	struct {
		std::string value, file;
	} cases[] = {
	    {"echo -n ok >>/tmp/hooklog\r\n", "#!/bin/sh\necho -n ok >>/tmp/hooklog\n"},
	    {"#!/bin/sh -e\r\necho -n ok >>/tmp/hooklog",
	     "#!/bin/sh -e\necho -n ok >>/tmp/hooklog"},
	};
	for (const auto &c : cases) {
		// A link left in /tmp must not redirect the write.
		unlink("/tmp/.rc_startup");
		symlink("/tmp/victim", "/tmp/.rc_startup");
		nvram_set("rc_startup", c.value);
		EXPECT_EQ(service("run_rc_startup"), "ok");
		EXPECT_EQ(read_file("/tmp/.rc_startup"), c.file);
		struct stat st;
		// lstat examines the path itself, where stat would follow a surviving link.
		ASSERT_EQ(lstat("/tmp/.rc_startup", &st), 0);
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(st.st_mode & 07777, 0700u);
		EXPECT_FALSE(f_exists("/tmp/victim"));
	}
	nvram_unset("rc_startup");
}

TEST(ScriptKeys, UsbScriptGetsReasonAndDeviceAndBothKeysGo)
{
	nvram_set("usb_reason", "add");
	nvram_set("usb_dev", "sda1");
	nvram_set("rc_usb", "echo -n \"usb $1 $2\" >>/tmp/hooklog");
	EXPECT_EQ(service("run_rc_usb"), "usb add sda1");
	EXPECT_FALSE(nvram_exists("usb_reason"));
	EXPECT_FALSE(nvram_exists("usb_dev"));

	nvram_unset("rc_usb");
	// The file written for the first half has to go along with its key, or a script would still
	// exist.
	unlink("/tmp/.rc_usb");
	nvram_set("usb_reason", "remove");
	nvram_set("usb_dev", "sda1");
	service("run_rc_usb");
	EXPECT_FALSE(nvram_exists("usb_reason")) << "gone even when no script exists";
	EXPECT_FALSE(nvram_exists("usb_dev"));
}

TEST(ScriptKeys, KeyFilesAndChangedKeys)
{
	nvram_set("test_key", "line\n");
	ASSERT_EQ(write_key_file("test_key", "/tmp/keyfile"), 0);
	EXPECT_EQ(read_file("/tmp/keyfile"), "line\n");
	struct stat st;
	stat("/tmp/keyfile", &st);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	// An empty value counts as nothing to write, hence -1.
	nvram_set("test_key", "");
	EXPECT_EQ(write_key_file("test_key", "/tmp/keyfile"), -1);

	nvram_set("ipv6_get_dns", "2001:db8::1");
	EXPECT_EQ(set_key_if_changed("ipv6_get_dns", "2001:db8::1"), 0);
	EXPECT_EQ(set_key_if_changed("ipv6_get_dns", "2001:db8::2"), 1);
	EXPECT_EQ(nvram_safe_get("ipv6_get_dns"), "2001:db8::2");
	// nullopt removes the key: 1 reports a change, and repeating it gives 0 because the key is
	// already gone.
	EXPECT_EQ(set_key_if_changed("ipv6_get_dns", std::nullopt), 1);
	EXPECT_FALSE(nvram_exists("ipv6_get_dns"));
	EXPECT_EQ(set_key_if_changed("ipv6_get_dns", std::nullopt), 0);
}
} // namespace
