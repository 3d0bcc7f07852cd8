// The nvram tool, run as users run it, against a temporary store of its own.
#include "platform/store.h"

#include "temp_store.h"
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

struct Result {
	int status;
	std::string out, err;
};

class NvramTool : public temp_store_test
{
      protected:
	std::string slurp(const std::string &path)
	{
		std::ifstream in(path, std::ios::binary);
		std::stringstream text;
		text << in.rdbuf();
		return text.str();
	}

	Result run(std::vector<std::string> args)
	{
		std::string out = root + "/out", err = root + "/err";
		pid_t pid = fork();
		if (pid == 0) {
			int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
			std::vector<char *> argv{const_cast<char *>("nvram")};
			for (std::string &arg : args) argv.push_back(arg.data());
			argv.push_back(nullptr);
			execv(NVRAM_TOOL, argv.data());
			_exit(127);
		}
		int status = 0;
		waitpid(pid, &status, 0);
		return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
	}
};

TEST_F(NvramTool, Commands)
{
	// Steps on one store, in order: arguments, exit status, standard output, and whether
	// something (an error, the size line) goes to standard error.
	struct {
		std::vector<std::string> args;
		int status;
		const char *out;
		bool err;
	} steps[] = {
	    {{"set", "a=1=2"}, 0, "", false},
	    {{"get", "a"}, 0, "1=2\n", false},
	    {{"set", "e="}, 0, "", false},
	    {{"get", "e"}, 0, "\n", false},
	    {{"get", "unset"}, 0, "", false},
	    {{"set", "m=line1\nline2"}, 0, "", false},
	    {{"get", "m"}, 0, "line1\nline2\n", false},
	    {{"show"}, 0, "a=1=2\ne=\nm=line1\nline2\n", true},
	    {{"unset", "a"}, 0, "", false},
	    {{"get", "a"}, 0, "", false},
	    {{"commit"}, 0, "", false},
	    {{"set", "bad key=1"}, 2, "", true},
	    {{"set", "=1"}, 2, "", true},
	    {{"set", "novalue"}, 2, "", true},
	    {{"get", "a=b"}, 2, "", true},
	    {{"get"}, 2, "", true},
	    {{"get", "a", "b"}, 2, "", true},
	    {{"frob"}, 2, "", true},
	    {{}, 2, "", true},
	    {{"import", "--replace"}, 2, "", true},
	    {{"import", "/nonexistent/backup"}, 1, "", true},
	    // Where a file is expected: no device read without end, no FIFO waited on.
	    {{"import", "/dev/zero"}, 1, "", true},
	    {{"set", "a b=1"}, 2, "", true},
	};
	for (const auto &step : steps) {
		std::string line;
		for (const std::string &arg : step.args) line += " " + arg;
		SCOPED_TRACE("nvram" + line);
		Result result = run(step.args);
		EXPECT_EQ(result.status, step.status);
		EXPECT_EQ(result.out, step.out);
		EXPECT_EQ(!result.err.empty(), step.err) << result.err;
	}
	EXPECT_TRUE(fs::exists(image()));
	// e= and m=line1\nline2, their NULs and the closing empty text.
	EXPECT_EQ(run({"show"}).err.rfind("size: 18 bytes (", 0), 0u);
	Result help = run({"--help"});
	EXPECT_EQ(help.status, 0);
	EXPECT_NE(help.out.find("usage: nvram get KEY"), std::string::npos);
}

// A store that cannot be read is an error (status 1, a message), never an unset key or an
// empty store.
TEST_F(NvramTool, UnreadableStoreFails)
{
	std::string file = root + "/file";
	std::ofstream(file) << "not a directory";
	setenv("NVRAM_DIR", (file + "/nvram").c_str(), 1);
	for (std::vector<std::string> args : {std::vector<std::string>{"get", "a"}, {"show"}}) {
		Result result = run(args);
		EXPECT_EQ(result.status, 1) << args[0];
		EXPECT_EQ(result.out, "") << args[0];
		EXPECT_NE(result.err.find("nvram: cannot read the store"), std::string::npos)
		    << result.err;
	}
}

// A FIFO where the backup should be is refused at once (the tool would wait for a writer).
TEST_F(NvramTool, ImportRefusesAFifo)
{
	std::string fifo = root + "/fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	alarm(20);
	EXPECT_EQ(run({"import", fifo}).status, 1);
	alarm(0);
}

TEST_F(NvramTool, ExportAndImport)
{
	std::string backup = root + "/backup";
	run({"set", "cert=-----BEGIN-----\nabc\n-----END-----\n"});
	run({"set", "kept=1"});
	ASSERT_EQ(run({"export", backup}).status, 0);
	EXPECT_EQ(fs::status(backup).permissions(), fs::perms::owner_read | fs::perms::owner_write);

	run({"unset", "cert"});
	run({"set", "extra=2"});
	ASSERT_EQ(run({"import", backup}).status, 0);
	EXPECT_EQ(run({"get", "cert"}).out, "-----BEGIN-----\nabc\n-----END-----\n\n");
	EXPECT_EQ(run({"get", "extra"}).out, "2\n"); // merged

	ASSERT_EQ(run({"import", "--replace", backup}).status, 0);
	EXPECT_EQ(run({"get", "extra"}).out, "");
	EXPECT_EQ(run({"get", "kept"}).out, "1\n");

	std::ofstream(backup) << "kept=0\n";
	EXPECT_EQ(run({"import", "--replace", backup}).status, 1);
	EXPECT_EQ(run({"get", "kept"}).out, "1\n");
}

} // namespace
