// The lowest layer's whole-file reader: what it reads, what it refuses without waiting.
#include "platform/base.h"
#include "platform/sys.h"

#include "temp_store.h"
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
TEST(ReadFile, RegularFilesOnlyAndAtMostTheCap)
{
	temp_dir dir(std::filesystem::temp_directory_path() / "files.XXXXXX");
	const std::string file = dir.path + "/file", fifo = dir.path + "/fifo";
	const std::string link = dir.path + "/link";
	std::ofstream(file) << "0123456789";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
	struct {
		std::string path;
		size_t cap;
		const char *content; // nullptr: refused, with errno
		int error;
	} rows[] = {
	    {file, read_file_max, "0123456789", 0},
	    {file, 10, "0123456789", 0},
	    {file, 9, nullptr, EFBIG},
	    {link, 10, "0123456789", 0},
	    {fifo, read_file_max, nullptr, EINVAL}, // no writer: an open that blocks would hang
	    {"/dev/zero", read_file_max, nullptr, EINVAL},
	    {dir.path, read_file_max, nullptr, EINVAL},
	    {dir.path + "/missing", read_file_max, nullptr, ENOENT},
	};
	alarm(20);
	for (const auto &row : rows) {
		errno = 0;
		auto content = read_file(row.path.c_str(), row.cap);
		int error = content ? 0 : errno;
		EXPECT_EQ(content.value_or("(refused)"), row.content ? row.content : "(refused)")
		    << row.path;
		EXPECT_EQ(error, row.error) << row.path;
	}
	alarm(0);
	// Kernel files are regular files of size 0: read to their end, under the cap too.
	auto stat = read_file("/proc/self/stat");
	ASSERT_TRUE(stat.has_value());
	EXPECT_NE(stat->find(") "), std::string::npos);
	errno = 0;
	EXPECT_FALSE(read_file("/proc/self/stat", 4).has_value());
	EXPECT_EQ(errno, EFBIG);
}

// What the shell's "dir/prefix*" lists: sorted, no dot files, nothing for a missing directory.
TEST(DirNames, NamesWithThePrefixSortedWithoutDotFiles)
{
	temp_dir dir(std::filesystem::temp_directory_path() / "files.XXXXXX");
	for (const char *name : {"ath1", ".ath0", "ath0", "b", "xath"})
		std::ofstream(dir.path + "/" + name) << "";
	EXPECT_EQ(dir_names(dir.path.c_str(), "ath"), (std::vector<std::string>{"ath0", "ath1"}));
	EXPECT_EQ(dir_names(dir.path.c_str()),
	          (std::vector<std::string>{"ath0", "ath1", "b", "xath"}));
	EXPECT_TRUE(dir_names((dir.path + "/missing").c_str()).empty());
}
} // namespace
