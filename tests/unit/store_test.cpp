#include "platform/store.h"

#include "platform/sys.h"
#include "temp_store.h"
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every test gets its own working copy and image below a fresh temporary directory.
class Store : public temp_store_test
{
      protected:
	// As after a reboot: the working copy is gone, the image stays.
	void reboot()
	{
		nvram_close();
		fs::remove_all(dir());
	}
};

std::string read_bytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream out;
	out << in.rdbuf();
	return out.str();
}

void write_bytes(const std::string &path, const std::string &bytes)
{
	fs::create_directories(fs::path(path).parent_path());
	std::ofstream(path, std::ios::binary) << bytes;
}

mode_t mode_of(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Waits for a child and tells whether it exited with status 0.
bool child_succeeded(pid_t pid)
{
	int status;
	return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Store, ReadsTellUnsetFromEmptyAndParseIntegers)
{
	struct Row {
		const char *key;
		const char *value; // nullptr: left unset
		int number;
	} rows[] = {
	    {"unset", nullptr, 0},
	    {"empty", "", 0},
	    {"text", "hello", 0},
	    {"number", "42", 42},
	    {"negative", "-7", -7},
	    {"trailing", "12abc", 12},
	    {"blank", " 5", 5},
	    {"huge", "99999999999", INT_MAX},
	    {"hex", "0x10", 0},
	    {"leading_zero", "010", 10},
	    {"plus", "+5", 5},
	    {"minus_zero", "-0", 0},
	    {"tiny", "-99999999999", INT_MIN},
	};
	for (const Row &row : rows) {
		if (!row.value) continue;
		ASSERT_EQ(nvram_set(row.key, row.value), 0);
	}
	for (const Row &row : rows) {
		SCOPED_TRACE(row.key);
		std::string text = row.value ? row.value : "";
		EXPECT_EQ(nvram_exists(row.key), row.value != nullptr);
		EXPECT_EQ(nvram_empty(row.key), text.empty());
		EXPECT_EQ(nvram_safe_get(row.key), text);
		EXPECT_EQ(nvram_geti(row.key), row.number);
		EXPECT_TRUE(nvram_match(row.key, text));
		EXPECT_FALSE(nvram_invmatch(row.key, text));
		EXPECT_TRUE(nvram_invmatch(row.key, "other"));
		EXPECT_TRUE(nvram_matchi(row.key, row.number));
		EXPECT_TRUE(nvram_invmatchi(row.key, row.number ^ 1)); // another number, no overflow
	}
}

TEST_F(Store, DefaultsAreStoredOnlyForUnsetKeys)
{
	nvram_set("empty", "");
	nvram_set("word", "v");
	EXPECT_EQ(nvram_default_get("fresh", "d"), "d");
	EXPECT_EQ(nvram_safe_get("fresh"), "d");
	EXPECT_EQ(nvram_default_get("empty", "d"), ""); // empty is a value
	EXPECT_EQ(nvram_default_get("word", "d"), "v");
	EXPECT_EQ(nvram_default_geti("fresh_number", 3), 3);
	EXPECT_EQ(nvram_safe_get("fresh_number"), "3");
	EXPECT_EQ(nvram_default_geti("word", 3), 0);

	// The match forms let the default stand in, and store nothing.
	EXPECT_TRUE(nvram_default_match("absent", "d", "d"));
	EXPECT_FALSE(nvram_default_match("empty", "d", "d"));
	EXPECT_TRUE(nvram_default_match("empty", "", "d"));
	EXPECT_TRUE(nvram_default_matchi("absent", 5, 5));
	EXPECT_TRUE(nvram_default_matchi("word", 0, 5));
	EXPECT_FALSE(nvram_exists("absent"));
}

TEST_F(Store, FormattedKeysAndPrefixes)
{
	nvram_nset("ap", "wl%d_mode", 0);
	nvram_nseti(11, "wl%d_%s", 0, "channel");
	nvram_set("lan_ipaddr", "192.168.1.1");
	EXPECT_EQ(nvram_safe_get("wl0_mode"), "ap");
	EXPECT_EQ(nvram_nget("wl%d_mode", 0), "ap");
	EXPECT_EQ(nvram_ngeti("wl0_%s", "channel"), 11);
	EXPECT_TRUE(nvram_nmatch("ap", "wl%d_mode", 0));
	EXPECT_FALSE(nvram_nmatch("sta", "wl%d_mode", 0));
	EXPECT_EQ(nvram_default_nget("x", "new_%d", 1), "x");
	EXPECT_EQ(nvram_safe_get("new_1"), "x");
	EXPECT_EQ(nvram_default_ngeti(7, "new_%d", 2), 7);
	EXPECT_EQ(nvram_safe_get("new_2"), "7");
	EXPECT_TRUE(nvram_default_nmatchi(5, 5, "absent%d", 3));
	EXPECT_FALSE(nvram_exists("absent3"));
	EXPECT_EQ(nvram_prefix_get("ipaddr", "lan"), "192.168.1.1");

	// A built key too long for the store reads as unset and is not written.
	size_t size = nvram_size();
	nvram_nset("v", "%600d", 1);
	EXPECT_EQ(nvram_nget("%600d", 1), "");
	EXPECT_EQ(nvram_size(), size);
}

TEST_F(Store, NvhasMatchesWholeWords)
{
	nvram_set("list", "a bb  c");
	struct {
		const char *word;
		bool found;
	} rows[] = {{"a", true},  {"bb", true}, {"c", true},
	            {"b", false}, {"", false},  {"a bb", false}};
	for (const auto &row : rows) EXPECT_EQ(nvhas("list", row.word), row.found) << row.word;
	EXPECT_FALSE(nvhas("unset", "a"));
}

TEST_F(Store, InvalidKeysAndValuesAreRefused)
{
	struct {
		std::string key, value;
	} rows[] = {
	    {"", "v"},
	    {"a=b", "v"},
	    {std::string(512, 'k'), "v"},
	    {std::string("a\0b", 3), "v"},
	    {"k", std::string("a\0b", 3)},
	    // One key rule with the tool: keys it could not name are no keys.
	    {"a b", "v"},
	    {"a\nb", "v"},
	    {"a\tb", "v"},
	    {"\x7f", "v"},
	};
	for (const auto &row : rows) {
		EXPECT_EQ(nvram_set(row.key, row.value), -1) << row.key.size();
		EXPECT_FALSE(nvram_exists(row.key));
	}
	EXPECT_EQ(nvram_size(), 1u);
	EXPECT_EQ(nvram_set(std::string(511, 'k'), "v"), 0);
}

TEST_F(Store, UnsetAndClear)
{
	nvram_set("a", "1");
	nvram_set("b", "");
	EXPECT_EQ(nvram_unset("a"), 0);
	EXPECT_FALSE(nvram_exists("a"));
	EXPECT_EQ(nvram_unset("a"), 0);
	EXPECT_EQ(nvram_safe_unset("b"), 0);
	EXPECT_FALSE(nvram_exists("b"));
	nvram_set("c", "3");
	EXPECT_EQ(nvram_clear(), 0);
	EXPECT_TRUE(nvram_pairs().empty());
}

TEST_F(Store, DumpLayout)
{
	char buf[64];
	EXPECT_EQ(nvram_size(), 1u);
	EXPECT_EQ(nvram_getall(buf, 1), 0);
	EXPECT_EQ(buf[0], '\0');

	nvram_set("c", "x=y");
	nvram_set("a", "1");
	nvram_set("b", "");
	const std::string dump("a=1\0b=\0c=x=y\0\0", 14);
	EXPECT_EQ(nvram_size(), dump.size());
	memset(buf, 'z', sizeof(buf));
	EXPECT_EQ(nvram_getall(buf, dump.size()), 0);
	EXPECT_EQ(std::string(buf, dump.size()), dump);
	memset(buf, 'z', sizeof(buf));
	EXPECT_EQ(nvram_getall(buf, dump.size() - 1), -1);
	EXPECT_EQ(buf[0], '\0');
	EXPECT_EQ(nvram_pairs(), (Pairs{{"a", "1"}, {"b", ""}, {"c", "x=y"}}));
}

TEST_F(Store, ValueIntoFile)
{
	nvram_set("cert", "line1\nline2\n");
	std::string path = root + "/cert.pem";
	EXPECT_EQ(writenvram("cert", path.c_str()), 0);
	EXPECT_EQ(read_bytes(path), "line1\nline2\n");
	EXPECT_EQ(mode_of(path), 0600u);
	EXPECT_EQ(write_nvram(path.c_str(), "unset"), 0);
	EXPECT_EQ(read_bytes(path), "");
	EXPECT_EQ(nvram2file("cert", path.c_str()), 0);
	EXPECT_EQ(read_bytes(path), "line1\nline2\n");
	EXPECT_EQ(writenvram("cert", (root + "/missing/dir/file").c_str()), -1);

	FILE *fp = fopen(path.c_str(), "w");
	ASSERT_NE(fp, nullptr);
	fputs("head:", fp);
	EXPECT_EQ(fwritenvram("cert", fp), 0);
	fclose(fp);
	EXPECT_EQ(read_bytes(path), "head:line1\nline2\n");
}

TEST_F(Store, StatesDetectEveryChange)
{
	// Each step sets (or with nullptr unsets) "a", then asks whether it changed.
	struct {
		const char *value;
		bool changed;
	} steps[] = {
	    {nullptr, true},                         // nothing recorded yet
	    {nullptr, false},    {"", true},         // unset to empty
	    {"", false},         {nullptr, true},    // empty to unset
	    {"abcdefgh", true},  {"abcdefgi", true}, // last byte of a full block
	    {"abcdefgi", false}, {"abcdefgij", true}, {"1234567", true},
	    {"12345678", true},  {" ", true},
	};
	int i = 0;
	for (const auto &step : steps) {
		if (step.value)
			nvram_set("a", step.value);
		else
			nvram_unset("a");
		EXPECT_EQ(nvram_state_change("a") != 0, step.changed) << "step " << i++;
	}

	// A list reports a change of any member, and records all of them.
	EXPECT_NE(nvram_states("a b  c"), 0);
	EXPECT_EQ(nvram_states("a b c"), 0);
	nvram_set("b", "2");
	EXPECT_NE(nvram_states("a b c"), 0);
	EXPECT_EQ(nvram_states("a b c"), 0);
	EXPECT_EQ(nvram_states("c a"), 0);
	nvram_delstates("b");
	EXPECT_NE(nvram_states("a b c"), 0);
	EXPECT_EQ(nvram_states("a b c"), 0);
}

TEST_F(Store, StatesAreNoSettings)
{
	nvram_set("a", "1");
	size_t size = nvram_size();
	EXPECT_NE(nvram_states("a ghost"), 0);
	EXPECT_EQ(nvram_size(), size);
	EXPECT_EQ(nvram_pairs(), (Pairs{{"a", "1"}}));
	EXPECT_FALSE(nvram_exists("ghost"));

	// Clearing the settings keeps the records: ghost was unset and still is.
	EXPECT_EQ(nvram_clear(), 0);
	EXPECT_EQ(nvram_states("ghost"), 0);
	EXPECT_NE(nvram_states("a"), 0);

	// Records are never committed, and do not outlive the working copy.
	nvram_set("a", "1");
	EXPECT_NE(nvram_states("a"), 0);
	ASSERT_EQ(nvram_commit(), 0);
	EXPECT_EQ(read_bytes(image()).find("ghost"), std::string::npos);
	reboot();
	EXPECT_EQ(nvram_safe_get("a"), "1");
	EXPECT_NE(nvram_states("a"), 0);
}

TEST_F(Store, CommitAndReload)
{
	nvram_set("wan_proto", "dhcp");
	nvram_set("empty", "");
	nvram_set("multi", "line1\nline2=x");
	ASSERT_EQ(nvram_commit(), 0);
	EXPECT_EQ(mode_of(image()), 0600u);
	EXPECT_EQ(mode_of(fs::path(image()).parent_path()), 0700u);
	EXPECT_EQ(mode_of(dir()), 0700u);
	for (const char *file : {"/data.mdb", "/lock.mdb"}) EXPECT_EQ(mode_of(dir() + file), 0600u);

	nvram_set("after_commit", "1");
	reboot();
	EXPECT_EQ(nvram_pairs(),
	          (Pairs{{"empty", ""}, {"multi", "line1\nline2=x"}, {"wan_proto", "dhcp"}}));

	// A second process that finds the working copy does not load the image again.
	nvram_set("wan_proto", "static");
	nvram_close();
	EXPECT_EQ(nvram_safe_get("wan_proto"), "static");
}

TEST_F(Store, AsyncCommitFinishesOnItsOwn)
{
	nvram_set("boot_fails", "1");
	ASSERT_EQ(nvram_async_commit(), 0);
	EXPECT_EQ(nvram_set("after", "1"), 0); // the handle survived the fork
	for (int i = 0; i < 500 && !fs::exists(image()); i++) usleep(10000);
	ASSERT_TRUE(fs::exists(image()));
	reboot();
	EXPECT_EQ(nvram_safe_get("boot_fails"), "1");
}

TEST_F(Store, DamagedImageIsNotLoaded)
{
	for (int i = 0; i < 20; i++) nvram_set("key" + std::to_string(i), std::string(50, 'a' + i));
	ASSERT_EQ(nvram_commit(), 0);
	const std::string good = read_bytes(image());
	auto flipped = [&](size_t at) {
		std::string bytes = good;
		bytes[at] ^= 1;
		return bytes;
	};
	struct {
		const char *what;
		std::string bytes;
		size_t keys;
	} rows[] = {
	    {"intact", good, 20},
	    {"empty file", "", 0},
	    {"last byte missing", good.substr(0, good.size() - 1), 0},
	    {"cut in a record", good.substr(0, good.size() / 2), 0},
	    {"extra byte", good + "x", 0},
	    {"bad magic", flipped(0), 0},
	    {"value damaged", flipped(good.size() / 2), 0},
	    {"count damaged", flipped(8), 0},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		reboot();
		write_bytes(image(), row.bytes);
		EXPECT_EQ(nvram_pairs().size(), row.keys);
		EXPECT_EQ(nvram_set("usable", "1"), 0);
	}
}

// Runs body in a child process: true when it exited with status 0 (not when a signal ended it).
template <typename Body>
bool in_child(Body &&body)
{
	pid_t pid = fork();
	if (pid == 0) {
		nvram_close();
		_exit(body() ? 0 : 1);
	}
	return child_succeeded(pid);
}

std::vector<std::string> files_in(const std::string &dir)
{
	std::vector<std::string> names;
	for (const auto &entry : fs::directory_iterator(dir))
		names.push_back(entry.path().filename());
	std::sort(names.begin(), names.end());
	return names;
}

// The image keeps one previous generation, loaded when the newest is damaged; one damaged image
// is kept aside; only when no generation is whole does the store start empty (the factory
// defaults follow at boot). The directory (flash) never holds more than these three files.
TEST_F(Store, PreviousGenerationStandsInForADamagedImage)
{
	const std::string old = image() + ".old", damaged = image() + ".damaged";
	auto damage = [](const std::string &path) {
		std::string bytes = read_bytes(path);
		bytes[bytes.size() / 2] ^= 1;
		write_bytes(path, bytes);
		return bytes;
	};
	nvram_set("k", "first");
	ASSERT_EQ(nvram_commit(), 0);
	nvram_set("k", "second");
	ASSERT_EQ(nvram_commit(), 0);
	std::string broken = damage(image());
	reboot();
	EXPECT_EQ(nvram_safe_get("k"), "first") << "the previous generation is loaded";
	EXPECT_EQ(read_bytes(damaged), broken) << "the damaged image is kept aside";
	EXPECT_FALSE(fs::exists(image()));

	nvram_set("k", "third");
	ASSERT_EQ(nvram_commit(), 0);
	EXPECT_EQ(
	    files_in(fs::path(image()).parent_path()),
	    (std::vector<std::string>{"nvram.image", "nvram.image.damaged", "nvram.image.old"}));
	nvram_set("k", "fourth");
	ASSERT_EQ(nvram_commit(), 0);
	reboot();
	EXPECT_EQ(nvram_safe_get("k"), "fourth");

	// An image missing after a commit that died between its renames: the previous one.
	fs::remove(image());
	reboot();
	EXPECT_EQ(nvram_safe_get("k"), "third");

	damage(old);
	reboot();
	EXPECT_FALSE(nvram_exists("k")) << "no generation is whole";
	EXPECT_EQ(nvram_set("usable", "1"), 0);
	EXPECT_LE(files_in(fs::path(image()).parent_path()).size(), 3u);
}

// A commit killed half-way leaves its temporary file; the next commit removes it, and only
// files of that pattern.
TEST_F(Store, NextCommitRemovesTheTempFilesOfAKilledOne)
{
	nvram_set("k", "1");
	ASSERT_EQ(nvram_commit(), 0);
	const std::string stale = image() + ".Ab3xYz", other = image() + ".notes";
	write_bytes(stale, std::string(1000, 'x'));
	write_bytes(other, "mine");
	ASSERT_EQ(nvram_commit(), 0);
	EXPECT_FALSE(fs::exists(stale));
	EXPECT_TRUE(fs::exists(other));
}

// Pairs that reached the working copy without the store's checks (written into the database
// directly here) are left out of the commit: the image stays one the loader takes whole.
TEST_F(Store, CommitWritesOnlyWhatTheLoaderTakes)
{
	nvram_set("good", "1");
	nvram_close();
	MDB_env *raw;
	MDB_txn *txn;
	MDB_dbi dbi;
	ASSERT_EQ(mdb_env_create(&raw), 0);
	mdb_env_set_maxdbs(raw, 2);
	mdb_env_set_mapsize(raw, 16 << 20);
	ASSERT_EQ(mdb_env_open(raw, dir().c_str(), MDB_NOSYNC, 0600), 0);
	ASSERT_EQ(mdb_txn_begin(raw, nullptr, 0, &txn), 0);
	ASSERT_EQ(mdb_dbi_open(txn, "values", 0, &dbi), 0);
	for (const char *bad : {"a=b", "with blank"}) {
		MDB_val k{strlen(bad), const_cast<char *>(bad)}, v{1, const_cast<char *>("x")};
		ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
	}
	ASSERT_EQ(mdb_txn_commit(txn), 0);
	mdb_env_close(raw);

	ASSERT_EQ(nvram_commit(), 0);
	reboot();
	EXPECT_EQ(nvram_pairs(), (Pairs{{"good", "1"}}));
}

// A damaged working copy never crashes a reader: one cut short (reads past its end fault) and
// one whose record of a value's size is absurd are both rebuilt from the image.
TEST_F(Store, DamagedWorkingCopyIsRebuiltFromTheImage)
{
	const std::string data = dir() + "/data.mdb";
	struct {
		const char *what;
		void (*damage)(const std::string &path);
	} rows[] = {
	    {"cut short",
	     [](const std::string &path) { fs::resize_file(path, fs::file_size(path) / 2); }},
	    {"absurd value size",
	     [](const std::string &path) {
		     // A leaf node: data size (low and high 16 bits), flags, key size, key, data.
		     std::string bytes = read_bytes(path);
		     for (size_t at = bytes.find("victimKEY"); at != std::string::npos;
		          at = bytes.find("victimKEY", at + 1))
			     bytes[at - 6] = bytes[at - 5] = '\x7f';
		     std::ofstream(path, std::ios::binary | std::ios::in) << bytes;
	     }},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		reboot();
		fs::remove(image());
		for (int i = 0; i < 300; i++)
			nvram_set("filler" + std::to_string(i), std::string(100, 'f'));
		nvram_set("victimKEY", "the value");
		ASSERT_EQ(nvram_commit(), 0);
		nvram_set("victimKEY", "lost with the working copy");
		nvram_close();
		row.damage(data);
		EXPECT_TRUE(in_child([] { return nvram_safe_get("victimKEY") == "the value"; }));
		EXPECT_TRUE(in_child([] { return nvram_pairs().size() == 301; }));
		EXPECT_TRUE(in_child([] { return nvram_set("after", "1") == 0; }));
	}
}

// An image larger than the working copy's default map: the map grows to hold it, in the process
// that loads it and in every process after it.
TEST_F(Store, ImageLargerThanTheMapIsLoadedWhole)
{
	Pairs pairs;
	for (int i = 0; i < 7000; i++)
		pairs.emplace_back("big" + std::to_string(10000 + i),
		                   std::string(2000, 'a' + i % 26));
	write_bytes(image(), nvram_image_of(pairs));
	reboot();
	EXPECT_EQ(nvram_pairs().size(), pairs.size());
	EXPECT_EQ(nvram_set("after", "1"), 0);
	EXPECT_TRUE(
	    in_child([] { return nvram_set("later", "1") == 0 && nvram_match("after", "1"); }));
	EXPECT_EQ(nvram_safe_get("big16999"), std::string(2000, 'a' + 6999 % 26));
}

// The store directory is ours: one open to others is closed to them, one of another user's is
// refused (the store then reports failures, it never pretends to be empty and writable).
TEST_F(Store, StoreDirectoryOfTheWrongModeOrOwner)
{
	fs::create_directories(dir());
	chmod(dir().c_str(), 0777);
	EXPECT_EQ(nvram_set("a", "1"), 0);
	EXPECT_EQ(mode_of(dir()), 0700u);
	if (geteuid() != 0) GTEST_SKIP() << "making a directory of another user takes root";
	reboot();
	fs::create_directories(dir());
	ASSERT_EQ(chown(dir().c_str(), 12345, 12345), 0);
	EXPECT_EQ(nvram_set("a", "1"), -1);
	std::string value;
	EXPECT_EQ(nvram_lookup("a", &value), -1);
	EXPECT_EQ(nvram_snapshot(), std::nullopt);
}

// Programs the command runner starts inherit nothing of the store (LMDB leaves its data file
// open across exec) nor any other descriptor of ours.
TEST_F(Store, ChildrenOfTheRunnerHoldNoStoreFile)
{
	nvram_set("a", "1");
	ASSERT_EQ(nvram_safe_get("a"), "1"); // the read-only and the writable handles are open
	std::string marker = root + "/kept-open";
	int fd = open(marker.c_str(), O_WRONLY | O_CREAT, 0600); // no close-on-exec
	ASSERT_GE(fd, 0);
	std::string listing = root + "/fds";
	ASSERT_EQ(_evalpid({"ls", "-l", "/proc/self/fd/"}, listing.c_str(), 0, nullptr), 0);
	close(fd);
	std::string fds = read_bytes(listing);
	EXPECT_NE(fds.find("/proc/"), std::string::npos) << "the listing is there: " << fds;
	EXPECT_EQ(fds.find("data.mdb"), std::string::npos) << fds;
	EXPECT_EQ(fds.find("lock.mdb"), std::string::npos) << fds;
	EXPECT_EQ(fds.find("kept-open"), std::string::npos) << fds;
}

TEST_F(Store, ImportMergesOrReplaces)
{
	nvram_set("a", "1");
	nvram_set("b", "2");
	std::string backup = root + "/backup";
	ASSERT_EQ(nvram_export(backup.c_str()), 0);
	EXPECT_EQ(mode_of(backup), 0600u);
	nvram_set("b", "3");
	nvram_set("c", "4");
	EXPECT_EQ(nvram_import(backup.c_str(), false), 0);
	EXPECT_EQ(nvram_pairs(), (Pairs{{"a", "1"}, {"b", "2"}, {"c", "4"}}));
	EXPECT_EQ(nvram_import(backup.c_str(), true), 0);
	EXPECT_EQ(nvram_pairs(), (Pairs{{"a", "1"}, {"b", "2"}}));

	write_bytes(backup, read_bytes(backup).substr(0, 20));
	EXPECT_EQ(nvram_import(backup.c_str(), true), -1);
	EXPECT_EQ(nvram_import((root + "/missing").c_str(), true), -1);
	EXPECT_EQ(nvram_pairs(), (Pairs{{"a", "1"}, {"b", "2"}}));
}

// Eight processes start together on a store that does not exist yet: one loads the image, and
// every write of every writer is there afterwards.
TEST_F(Store, ConcurrentWritersLoseNothing)
{
	const int writers = 8, keys = 200;
	for (int i = 0; i < writers; i++) nvram_set("img_" + std::to_string(i), "image");
	ASSERT_EQ(nvram_commit(), 0);
	reboot();

	int start[2];
	ASSERT_EQ(pipe(start), 0);
	std::vector<pid_t> children;
	for (int i = 0; i < writers; i++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(start[1]);
			char c;
			if (read(start[0], &c, 1) != 0) _exit(2);
			std::string me = std::to_string(i);
			// No one reads before the image is loaded.
			bool ok = nvram_match("img_" + me, "image");
			ok = nvram_set("img_" + me, "child") == 0 && ok;
			for (int j = 0; j < keys; j++)
				ok = nvram_set("w" + me + "_" + std::to_string(j),
				               std::to_string(j)) == 0 &&
				     ok;
			ok = nvram_set("seen_" + me, nvram_default_get("shared", me)) == 0 && ok;
			_exit(ok ? 0 : 1);
		}
		children.push_back(pid);
	}
	close(start[0]);
	close(start[1]);
	for (pid_t pid : children) EXPECT_TRUE(child_succeeded(pid));

	nvram_close();
	std::string shared = nvram_safe_get("shared");
	for (int i = 0; i < writers; i++) {
		std::string me = std::to_string(i);
		EXPECT_EQ(nvram_safe_get("img_" + me), "child") << "image loaded twice";
		EXPECT_EQ(nvram_safe_get("seen_" + me), shared) << "two defaults stored";
		for (int j = 0; j < keys; j++)
			ASSERT_EQ(nvram_safe_get("w" + me + "_" + std::to_string(j)),
			          std::to_string(j));
	}
	EXPECT_EQ(nvram_pairs().size(), size_t{writers * keys + 2 * writers + 1});
}

// A writer killed at random moments while it replaces the whole store with one of two
// generations: every process after it sees one whole generation and can write.
TEST_F(Store, KilledWriterLeavesStoreWhole)
{
	const int keys = 300;
	auto value = [](char generation, int key) {
		std::string text(1, generation);
		text += std::to_string(key);
		return text.append(2000, generation);
	};
	std::string backups[2] = {root + "/gen_a", root + "/gen_b"};
	for (int g = 0; g < 2; g++) {
		nvram_clear();
		for (int k = 0; k < keys; k++) nvram_set(std::to_string(k), value("ab"[g], k));
		ASSERT_EQ(nvram_export(backups[g].c_str()), 0);
	}
	ASSERT_EQ(nvram_import(backups[0].c_str(), true), 0);

	alarm(120); // a writer lock left behind would hang here rather than fail
	std::mt19937 random(12345);
	for (int round = 0; round < 20; round++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0)
			for (;;)
				for (const std::string &backup : backups)
					nvram_import(backup.c_str(), true);
		usleep(1000 + random() % 20000);
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);

		nvram_close();
		Pairs pairs = nvram_pairs();
		SCOPED_TRACE(round);
		ASSERT_EQ(pairs.size(), size_t{keys});
		char generation = pairs[0].second[0];
		for (const auto &[key, val] : pairs)
			ASSERT_EQ(val, value(generation, std::stoi(key)));
		ASSERT_EQ(nvram_set("probe", "1"), 0);
		ASSERT_EQ(nvram_unset("probe"), 0);
	}
	alarm(0);
}

// Processes that die without closing the store leave their reader slots behind; more of them
// than the table holds must not lock the others out.
TEST_F(Store, DeadReadersDoNotLockOthersOut)
{
	nvram_set("a", "1");
	for (int i = 0; i < 140; i++) {
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) _exit(nvram_match("a", "1") ? 0 : 1);
		ASSERT_TRUE(child_succeeded(pid)) << i;
	}
	nvram_close();
	EXPECT_EQ(nvram_safe_get("a"), "1");
	EXPECT_EQ(nvram_set("b", "2"), 0);
}

} // namespace
