// The command-line tools as the shell reaches them: through their links in /sbin and as
// `service NAME main`, with their streams and exit statuses; the interface's address; the GPIO
// pin of a running `gpio poll`.
#include "scenario.h"

#include "platform/sys.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

// Runs the tool under its link and as a main routine of service; `name` stands for argv[0].
void expect_both_ways(const std::string &tool, const std::vector<std::string> &args, int status,
                      const std::string &out, const std::string &err)
{
	// Only the first %s is replaced and a text without one passes unchanged, so a case can hold
	// one placeholder per stream. With "%s <netmask>\n" for getmask, the link run expects
	// "/sbin/getmask <netmask>\n" and the service run "getmask <netmask>\n".
	auto named = [](std::string text, const std::string &name) {
		size_t at = text.find("%s");
		return at == std::string::npos ? text : text.replace(at, 2, name);
	};
	std::vector<std::string> link{"/sbin/" + tool}, main{build_path("service"), tool, "main"};
	link.insert(link.end(), args.begin(), args.end());
	main.insert(main.end(), args.begin(), args.end());
	// The second of each pair is the name expected in the texts. It is not argv[0] for the service
	// run, which starts the service binary but reports under the bare tool name.
	for (const auto &[argv, name] : {std::pair{link, link[0]}, std::pair{main, tool}}) {
		result r = run(argv);
		EXPECT_EQ(r.status, status) << argv[0] << " " << tool;
		EXPECT_EQ(r.out, named(out, name)) << argv[0] << " " << tool;
		EXPECT_EQ(r.err, named(err, name)) << argv[0] << " " << tool;
	}
}

TEST(Tools, EveryToolAnswersUnderItsLinkAndAsServiceMain)
{
	for (const char *tool : {"ipfmt", "get_wanface", "get_wanip", "get_nfmark", "getmask",
	                         "getipmask", "gpio", "beep", "ledtracking"}) {
		// readlink does not end the string, so its count sets the length. A failure gives -1,
		// which becomes an empty string and fails the comparison instead of turning into a huge
		// size.
		char target[64] = "";
		ssize_t n =
		    readlink(("/sbin/" + std::string(tool)).c_str(), target, sizeof target - 1);
		EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), "rc") << tool;
	}
	// The get_wanface, get_wanip and getipmask cases below read this state, so it must be in place
	// before the table runs.
	ASSERT_EQ(
	    sh("ip addr add 192.0.2.70/26 dev vlan2 && nvram set wan_ifname=vlan2 && nvram set "
	       "wan_ipaddr=192.0.2.70 >/dev/null"),
	    0);
	// Output is compared byte for byte: "24" without a final newline is as much an expectation as
	// "0xa/0xffff\n" with one.
	struct {
		const char *tool;
		std::vector<std::string> args;
		int status;
		std::string out, err;
	} cases[] = {
	    {"ipfmt", {"b", "192.168.1.10", "255.255.255.0"}, 0, "192.168.1.255\n", ""},
	    {"ipfmt",
	     {"x", "192.168.1.10", "255.255.255.0"},
	     0,
	     "",
	     "invalid option\nipfmt <print option> <addr> <netmask>\nipfmt <print option> "
	     "<addr/cidr>\n\nprint options:\n        b  : broadcast\n        n  : network\n"
	     "        c  : cidr\n        N  : netmask\n\n"},
	    {"ipfmt", {"n", "10.1.2.300/8"}, 1, "", "invalid cidr string\n"},
	    {"get_wanface", {}, 0, "vlan2", ""},
	    {"get_wanip", {}, 0, "192.0.2.70", ""},
	    {"get_nfmark", {"QOS", "10"}, 0, "0xa/0xffff\n", ""},
	    {"getmask", {"255.255.255.0"}, 0, "24", ""},
	    {"getmask", {}, 1, "", "%s <netmask>\n"},
	    {"getipmask", {"vlan2"}, 0, "192.0.2.70/26", ""},
	    {"getipmask", {"vlan1"}, 0, "", ""},
	    {"getipmask", {}, 1, "", "%s <ifname>\n"},
	    {"gpio", {"enable"}, 1, "", "%s <poll | enable | disable> <pin>\n"},
	    {"gpio", {"enable", "../5"}, 1, "", "invalid gpio ../5\n"},
	    // no GPIO lines in the lab's kernel, nor may its root export any: refused, nothing set
	    {"gpio", {"enable", "5"}, 1, "", "cannot set gpio 5\n"},
	    {"beep", {}, 1, "", "%s <interface> <gpio> <polarity>\n"},
	    {"ledtracking",
	     {"wlan0", "5", "0"},
	     1,
	     "",
	     "%s <interfacex> <gpio> <polarity> <snr-max>\n"},
	};
	for (const auto &c : cases) expect_both_ways(c.tool, c.args, c.status, c.out, c.err);
}

TEST(Tools, GpioPollSeesTheFileBackedPinChange)
{
	ASSERT_EQ(sh("mkdir -p /tmp/gpio"), 0);
	// Both the tools run to completion and the forked poll inherit this, so it is set before
	// either starts.
	setenv("GPIO_PINS_DIR", "/tmp/gpio", 1);
	EXPECT_EQ(run({"/sbin/gpio", "enable", "5"}).status, 0);
	EXPECT_EQ(read_file("/tmp/gpio/5"), "1\n");

	// A poll does not end by itself, so it is forked here and left running while the pin changes.
	pid_t poll = fork();
	if (poll == 0) {
		int out = open("/tmp/poll.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(out, 1);
		execl("/sbin/gpio", "gpio", "poll", "5", nullptr);
		// Reached only if the exec failed; _exit keeps the child from going on as a second copy of
		// the test program.
		_exit(127);
	}
	// Tries up to 300 times, 10 ms apart, so about three seconds, and compares the whole file: an
	// extra line fails too.
	auto output_is = [](const std::string &text) {
		for (int i = 0; i < 300;
		     i++, std::this_thread::sleep_for(std::chrono::milliseconds(10)))
			if (read_file("/tmp/poll.out") == text) return true;
		return false;
	};
	// The first state must be out before the pin changes, or a slow poll could start on 0 and
	// never print 01. EXPECT rather than ASSERT lets a failure still reach the cleanup below.
	EXPECT_TRUE(output_is("01\n"));
	EXPECT_EQ(run({build_path("service"), "gpio", "main", "disable", "5"}).status, 0);
	EXPECT_TRUE(output_is("01\n00\n")) << read_file("/tmp/poll.out").value_or("");
	kill(poll, SIGKILL);
	waitpid(poll, nullptr, 0);
	unsetenv("GPIO_PINS_DIR");
}

} // namespace
