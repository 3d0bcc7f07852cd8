// What the program trusts in places others can write, checked on a directory of the test's own
// (owned by whoever runs the test, which counts as root's here), and the command log's masks.
#include "platform/sys.h"
#include "temp_store.h"

#include <climits>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::string temp_pattern() { return std::filesystem::temp_directory_path() / "trust.XXXXXX"; }

TEST(Trust, FilesAreTrustedByTypeModeAndDirectory)
{
	temp_dir top(temp_pattern());
	// Write permission for group or others on the directory is enough to refuse, unless the sticky
	// bit keeps them from renaming a file that is not theirs. Write permission on the file itself
	// (0777, 0720) refuses it in a good directory too, and so does a link, even to a file that
	// would pass.
	struct {
		mode_t dir_mode, file_mode;
		bool link; // the path is a link to such a file
		bool trusted;
	} cases[] = {
	    {0755, 0700, false, true},  {01777, 0755, false, true}, // sticky, like /tmp
	    {0777, 0700, false, false},                             // anybody may swap it
	    {0775, 0700, false, false}, {0755, 0777, false, false},
	    {0755, 0720, false, false}, {0755, 0700, true, false},
	};
	int n = 0;
	for (const auto &c : cases) {
		std::string dir = top.path + "/" + std::to_string(n++);
		ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
		// mkdir's mode is cut by the umask: with 022, a wanted 0777 would become 0755 and the row
		// would test something else. chmod sets the exact bits.
		ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
		std::string file = dir + "/script";
		// Written under another name first, so that the link row and the plain rows end up with
		// the same kind of file behind "script".
		ASSERT_EQ(write_file((dir + "/real").c_str(), "#!/bin/sh\n", c.file_mode), 0);
		if (c.link)
			ASSERT_EQ(symlink("real", file.c_str()), 0);
		else
			ASSERT_EQ(rename((dir + "/real").c_str(), file.c_str()), 0);
		EXPECT_EQ(trusted_root_file(file.c_str(), "test"), c.trusted)
		    << std::oct << c.dir_mode << " " << c.file_mode << (c.link ? " link" : "");
		EXPECT_EQ(trusted_dir(dir.c_str()), c.dir_mode != 0777 && c.dir_mode != 0775);
	}
	EXPECT_FALSE(trusted_root_file((top.path + "/none").c_str(), "test"));
	EXPECT_FALSE(trusted_dir("relative/dir"));
	std::string fifo = top.path + "/fifo";
	// Owner and mode are fine here, so the refusal comes from the file type. A check that simply
	// opened the FIFO for reading would hang, as it has no writer.
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	EXPECT_FALSE(trusted_root_file(fifo.c_str(), "test"));
	EXPECT_FALSE(made_by_root(fifo.c_str()));
}

TEST(Trust, PrivateDirectoryIsOursOrMadeAfresh)
{
	temp_dir top(temp_pattern());
	std::string dir = top.path + "/private";
	// lstat does not follow links, so a link to a directory gives 0 like a plain file or a missing
	// path. The mask 07777 keeps the sticky bit for the 01777 case.
	auto mode_of = [&] {
		struct stat st;
		return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? st.st_mode & 07777 : 0;
	};
	// Counts what was set aside under a name that starts with "private.moved-"; rfind from
	// position 0 is a prefix test.
	auto moved = [&] {
		int count = 0;
		for (const auto &entry : std::filesystem::directory_iterator(top.path))
			count += entry.path().filename().string().rfind("private.moved-", 0) == 0;
		return count;
	};
	ASSERT_EQ(make_private_dir(dir.c_str(), 0700), 0);
	EXPECT_EQ(mode_of(), 0700u);
	// A marker: it is still there if the directory was reused and gone if a fresh one took its
	// place.
	write_file((dir + "/kept").c_str(), "");
	ASSERT_EQ(make_private_dir(dir.c_str(), 0700), 0);
	EXPECT_TRUE(f_exists((dir + "/kept").c_str())) << "ours with the mode: used as it is";
	EXPECT_EQ(moved(), 0);

	// Another mode, a file, a link: moved aside, a fresh directory made.
	chmod(dir.c_str(), 0777);
	ASSERT_EQ(make_private_dir(dir.c_str(), 0700), 0);
	EXPECT_EQ(mode_of(), 0700u);
	EXPECT_FALSE(f_exists((dir + "/kept").c_str()));
	for (const char *what : {"file", "link"}) {
		// Clears the path by hand, so the directory from the step before is deleted and does not
		// add to the count of moved entries.
		std::filesystem::remove_all(dir);
		if (what[0] == 'f')
			write_file(dir.c_str(), "");
		else
			ASSERT_EQ(symlink(top.path.c_str(), dir.c_str()), 0);
		ASSERT_EQ(make_private_dir(dir.c_str(), 01777), 0) << what;
		EXPECT_EQ(mode_of(), 01777u) << what;
	}
	// One each for the directory with mode 0777, the file and the link.
	EXPECT_EQ(moved(), 3);
}

TEST(Trust, LinksAreKeptOnlyWhenOurs)
{
	temp_dir top(temp_pattern());
	std::string link = top.path + "/dhcpc";
	// readlink adds no terminating zero, so the text is built from the returned length. A path
	// that is no link gives an empty string.
	auto target_of = [&] {
		char text[PATH_MAX];
		ssize_t n = readlink(link.c_str(), text, sizeof(text));
		return n < 0 ? std::string() : std::string(text, static_cast<size_t>(n));
	};
	// Tells a link that was kept from one that was made again with the same target, which the
	// target alone cannot show.
	auto inode = [&] {
		struct stat st;
		return lstat(link.c_str(), &st) == 0 ? st.st_ino : 0;
	};
	ASSERT_EQ(safe_symlink("/sbin/rc", link.c_str()), 0);
	EXPECT_EQ(target_of(), "/sbin/rc");
	ino_t first = inode();
	ASSERT_EQ(safe_symlink("/sbin/rc", link.c_str()), 0);
	EXPECT_EQ(inode(), first) << "ours: kept";

	// Elsewhere, a file, a directory, or in a directory anybody may change: replaced.
	ASSERT_EQ(safe_symlink("/sbin/other", link.c_str()), 0);
	EXPECT_EQ(target_of(), "/sbin/other");
	unlink(link.c_str());
	write_file(link.c_str(), "#!/bin/sh\n", 0755);
	ASSERT_EQ(safe_symlink("/sbin/rc", link.c_str()), 0);
	EXPECT_EQ(target_of(), "/sbin/rc");
	unlink(link.c_str());
	ASSERT_EQ(mkdir(link.c_str(), 0755), 0);
	ASSERT_EQ(safe_symlink("/sbin/rc", link.c_str()), 0);
	EXPECT_EQ(target_of(), "/sbin/rc");
	chmod(top.path.c_str(), 0777);
	// Read again because the link has been replaced several times since the first reading. Its
	// target is already right, so the directory's mode is the sole reason to replace it.
	first = inode();
	ASSERT_EQ(safe_symlink("/sbin/rc", link.c_str()), 0);
	EXPECT_NE(inode(), first) << "a link others could swap is made anew";
	chmod(top.path.c_str(), 0700);
	int left = 0;
	for (const auto &entry : std::filesystem::directory_iterator(top.path))
		left += entry.path().filename().string().find(".new-") != std::string::npos;
	EXPECT_EQ(left, 0) << "no temporary link is left behind";
}

TEST(CommandLog, SecretArgumentsShowOnlyTheirOptionName)
{
	// The text up to the colon or equals sign stays and the rest becomes three stars, whatever its
	// length. Without a separator the whole argument is hidden, and an empty one looks the same,
	// so the log does not reveal that it was empty.
	struct {
		const char *arg, *shown;
	} cases[] = {
	    {"0x5a:0123abcd", "0x5a:***"},
	    {"password=hunter2", "password=***"},
	    {"hunter2", "***"},
	    {"averyveryverylongname:x", "***"}, // no option name, a value with a colon
	    {"", "***"},
	};
	for (const auto &c : cases) EXPECT_EQ(masked_argument(c.arg), c.shown) << c.arg;
}
} // namespace
