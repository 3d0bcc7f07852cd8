// Facts about the kernel: module names as it lists them, the key its answers are kept under,
// and the private directory they are kept in.
#include "platform/kernel.h"
#include "platform/sys.h"
#include "temp_store.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Covers three helpers behind cached answers about the kernel: reading loaded module names from
// the /proc/modules text, deriving a key from release, boot and those names, and making the
// private directory. The key has to change when the answers could change and stay the same
// otherwise. The directory tests plant various things at one path and check that a directory with
// mode 0700 stands there afterwards.
TEST(KernelModules, NamesAsTheKernelListsThem)
{
	// Names are asked for with - or _ but the kernel lists them with _, so each goes through
	// module_name before the lookup. "xt_recen" must not match as the beginning of xt_recent.
	const struct {
		const char *asked;
		bool listed;
	} cases[] = {
	    {"xt_recent", true},         {"nf_conntrack_h323", true},
	    {"nf-conntrack-h323", true}, {"mt76x02-lib", true},
	    {"mt76x02_lib", true},       {"xt_recen", false},
	    {"ghash-generic", false},    {"", false},
	};
	// As /proc/modules has them: name, size, use count, users, state, address.
	auto names = module_names("xt_recent 20480 2 - Live 0xffffffffc0a4e000\n"
	                          "nf_conntrack_h323 86016 0 - Live 0x0\n"
	                          "\n"
	                          "mt76x02_lib 65536 1 mt76x0e, Live 0x0 (O)\n");
	// The blank line between the entries gives no name.
	EXPECT_EQ(names.size(), 3u);
	for (const auto &c : cases)
		EXPECT_EQ(names.count(module_name(c.asked)) == 1, c.listed) << c.asked;
	EXPECT_TRUE(module_names("").empty());
}

TEST(KernelModules, AnswersKeyFollowsReleaseBootAndLoadedModules)
{
	const char *modules = "xt_recent 20480 2 - Live 0xffffffffc0a4e000\n"
	                      "nf_nat 49152 1 xt_nat, Live 0x0\n";
	std::string key = kernel_facts_key("6.1.0-18-mips", "a69dcec2-e381\n", modules);
	// The first row lists the same modules in another order, with other counts and addresses and
	// no line break after the boot text, and still has to give the same key. The rows after it
	// change one input each.
	const struct {
		const char *what, *release, *boot, *modules;
		bool same;
	} cases[] = {
	    {"use counts, users and addresses moved", "6.1.0-18-mips", "a69dcec2-e381",
	     "nf_nat 49152 3 xt_nat,xt_MASQUERADE, Live 0x1\nxt_recent 20480 9 - Live 0x2\n", true},
	    {"another release", "6.1.0-19-mips", "a69dcec2-e381\n", modules, false},
	    {"another boot", "6.1.0-18-mips", "b70edcd3-f492\n", modules, false},
	    {"a module loaded", "6.1.0-18-mips", "a69dcec2-e381\n",
	     "xt_TCPMSS 16384 0 - Live 0x0\nxt_recent 20480 2 - Live 0x0\nnf_nat 49152 1 - Live "
	     "0x0\n",
	     false},
	    {"a module removed", "6.1.0-18-mips", "a69dcec2-e381\n", "nf_nat 49152 1 - Live 0x0\n",
	     false},
	    {"no module list", "6.1.0-18-mips", "a69dcec2-e381\n", "", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(kernel_facts_key(c.release, c.boot, c.modules) == key, c.same) << c.what;
	EXPECT_EQ(key.find('\n'), std::string::npos) << "one line: " << key;
}

// Uses lstat so that a link is reported as a link and not as the directory behind it. The result
// holds the type bits as well as the permissions, and 0 means nothing is there.
mode_t mode_of(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(PrivateDir, MadeOrWhatStandsThereMovedAside)
{
	temp_dir top(std::filesystem::temp_directory_path() / "private.XXXXXX");
	std::string dir = top.path + "/answers", other = top.path + "/other";
	ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
	const struct {
		const char *what;
		std::function<void()> plant;
		bool kept; // what the directory held stays
	} cases[] = {
	    {"absent", [] {}, false},
	    {"a private directory", [&] { write_file((dir + "/file").c_str(), "x"); }, true},
	    {"a link to a directory", [&] { ASSERT_EQ(symlink(other.c_str(), dir.c_str()), 0); },
	     false},
	    {"a dangling link", [&] { ASSERT_EQ(symlink("/nonexistent", dir.c_str()), 0); }, false},
	    {"a file", [&] { write_file(dir.c_str(), "x"); }, false},
	    {"open to others",
	     [&] {
		     // The umask may take bits away from mkdir's mode, so chmod sets the open permissions
		     // for certain.
		     ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
		     ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
		     write_file((dir + "/file").c_str(), "x");
	     },
	     false},
	    {"another owner's",
	     [&] {
		     ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
		     write_file((dir + "/file").c_str(), "x");
		     // Only root can give a directory away. For other users it stays their own private
		     // directory, so the row then expects its file to be kept.
		     if (geteuid() == 0) {
			     ASSERT_EQ(chown(dir.c_str(), 1234, 1234), 0);
		     }
	     },
	     geteuid() != 0},
	};
	for (const auto &c : cases) {
		// This row works on the directory the "absent" row has just made, so it must come right
		// after it and nothing is removed first. Elsewhere remove_all clears the path; for a link
		// it removes the link and not its target.
		if (std::string_view(c.what) != "a private directory") {
			std::filesystem::remove_all(dir);
		}
		c.plant();
		ASSERT_EQ(make_private_dir(dir.c_str(), 0700), 0) << c.what;
		EXPECT_TRUE(S_ISDIR(mode_of(dir))) << c.what;
		EXPECT_EQ(mode_of(dir) & 07777, 0700u) << c.what;
		EXPECT_EQ(f_exists((dir + "/file").c_str()), c.kept) << c.what;
		EXPECT_TRUE(S_ISDIR(mode_of(other))) << c.what << ": a link's target is left alone";
	}
}
} // namespace
