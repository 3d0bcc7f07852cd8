// The command-line tools: texts, streams and exit statuses; the GPIO pin and the link
// indicators over file-backed pins and stations, with a clock that does not sleep.
#include "core/core.h"
#include "platform/base.h"
#include "platform/board.h"
#include "platform/wifi.h"
#include "qos/qos.h"
#include "temp_store.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

using tool_main = int (*)(int, char **);

// What one run of a tool leaves behind. The two streams are kept apart, so a test can tell a
// message on the wrong stream from a missing one.
struct outcome {
	int status;
	std::string out;
	std::string err;
};

// Runs a tool inside the test process as main would be run, with argc not counting the closing
// null pointer: {"ipfmt", "b"} gives argc 2 and three entries in argv. Both captures start before
// the tool and end after it, because gtest allows one capture per stream at a time and aborts on a
// second.
outcome call(const std::vector<std::string> &args, const std::function<int(int, char **)> &tool)
{
	// argv takes mutable pointers into these copies. They must outlive the tool's run and must not
	// be resized once the pointers are taken, while the caller's args stay as they were.
	std::vector<std::string> copies = args;
	std::vector<char *> argv;
	for (auto &a : copies) argv.push_back(a.data());
	argv.push_back(nullptr);
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	int status = tool(static_cast<int>(args.size()), argv.data());
	std::string out = testing::internal::GetCapturedStdout();
	return {status, out, testing::internal::GetCapturedStderr()};
}

// Shared by two kinds of rows below: with too few arguments it is expected on stdout with one more
// newline, after an unknown option on stderr behind "invalid option". Both end with status 0.
const std::string ipfmt_usage = "ipfmt <print option> <addr> <netmask>\n"
                                "ipfmt <print option> <addr/cidr>\n\n"
                                "print options:\n"
                                "        b  : broadcast\n"
                                "        n  : network\n"
                                "        c  : cidr\n"
                                "        N  : netmask\n\n";

TEST(Tools, AddressToolsAnswerWithTheirTextsStreamsAndStatuses)
{
	// The rows also pin the order of the checks. Option x with the address 10.1.2/8 reports the
	// address, so addresses are judged before options, and "bad" "bad" reports the address before
	// the netmask. "network" works like "n", and the mark "10x" counts as 10, printed as 0xa. The
	// gpio, beep and ledtracking rows have a wrong number of arguments and end at the usage text;
	// their loops are tested further down through the functions that take a clock.
	struct {
		tool_main tool;
		std::vector<std::string> args;
		int status;
		std::string out, err;
	} cases[] = {
	    {ipfmt_main, {"ipfmt", "b", "192.168.1.10", "255.255.255.0"}, 0, "192.168.1.255\n", ""},
	    {ipfmt_main, {"ipfmt", "n", "10.1.2.3/8"}, 0, "10.0.0.0\n", ""},
	    {ipfmt_main, {"ipfmt", "N", "10.1.2.3/8"}, 0, "255.0.0.0\n", ""},
	    {ipfmt_main, {"ipfmt", "b", "10.1.2.3/8"}, 0, "10.255.255.255\n", ""},
	    {ipfmt_main, {"ipfmt", "n", "192.168.1.10", "255.255.255.192"}, 0, "192.168.1.0\n", ""},
	    {ipfmt_main,
	     {"ipfmt", "c", "192.168.1.10", "255.255.255.0"},
	     0,
	     "192.168.1.10/24\n",
	     ""},
	    {ipfmt_main, {"ipfmt", "c", "10.1.2.3/0"}, 0, "10.1.2.3/0\n", ""},
	    {ipfmt_main,
	     {"ipfmt", "N", "10.1.2.3", "255.255.0.0", "extra"},
	     0,
	     "255.255.0.0\n",
	     ""},
	    {ipfmt_main, {"ipfmt", "network", "10.1.2.3/8"}, 0, "10.0.0.0\n", ""},
	    {ipfmt_main,
	     {"ipfmt", "x", "192.168.1.10", "255.255.255.0"},
	     0,
	     "",
	     "invalid option\n" + ipfmt_usage},
	    {ipfmt_main, {"ipfmt", "", "10.1.2.3/8"}, 0, "", "invalid option\n" + ipfmt_usage},
	    {ipfmt_main, {"ipfmt"}, 0, ipfmt_usage + "\n", ""},
	    {ipfmt_main, {"ipfmt", "b"}, 0, ipfmt_usage + "\n", ""},
	    {ipfmt_main, {"ipfmt", "b", "10.1.2.3"}, 1, "", "invalid cidr string\n"},
	    {ipfmt_main, {"ipfmt", "b", "10.1.2.3/33"}, 1, "", "invalid cidr string\n"},
	    {ipfmt_main, {"ipfmt", "x", "10.1.2/8"}, 1, "", "invalid cidr string\n"},
	    {ipfmt_main, {"ipfmt", "b", "300.1.2.3", "255.0.0.0"}, 1, "", "invalid address\n"},
	    {ipfmt_main, {"ipfmt", "b", "bad", "bad"}, 1, "", "invalid address\n"},
	    {ipfmt_main, {"ipfmt", "b", "10.1.2.3", "255.0.255.0"}, 1, "", "invalid netmask\n"},
	    {ipfmt_main, {"ipfmt", "b", "10.1.2.3", "255.255.255.0x"}, 1, "", "invalid netmask\n"},
	    {getmask_main, {"getmask", "255.255.255.0"}, 0, "24", ""},
	    {getmask_main, {"getmask", "255.255.255.255"}, 0, "32", ""},
	    {getmask_main, {"getmask", "0.0.0.0"}, 0, "0", ""},
	    {getmask_main, {"getmask"}, 1, "", "getmask <netmask>\n"},
	    {getmask_main, {"/sbin/getmask", "255.0.0.0", "x"}, 1, "", "/sbin/getmask <netmask>\n"},
	    {getipmask_main, {"getipmask"}, 1, "", "getipmask <ifname>\n"},
	    {getipmask_main, {"getipmask", "a", "b"}, 1, "", "getipmask <ifname>\n"},
	    {getipmask_main, {"getipmask", "../../etc"}, 0, "", ""},
	    {get_nfmark_main, {"get_nfmark", "QOS", "10"}, 0, "0xa/0xffff\n", ""},
	    {get_nfmark_main, {"get_nfmark", "QOS", "10x"}, 0, "0xa/0xffff\n", ""},
	    {get_nfmark_main,
	     {"get_nfmark", "QOS"},
	     1,
	     "",
	     "usage: get_nfmark <service> <mark>\n\n\tservices: FORWARD\n\t\t  HOTSPOT\n\t\t  "
	     "QOS\n\n\teg: get_nfmark QOS 10\n"},
	    {gpio_main, {"gpio", "poll"}, 1, "", "gpio <poll | enable | disable> <pin>\n"},
	    {gpio_main,
	     {"gpio", "poll", "1", "2"},
	     1,
	     "",
	     "gpio <poll | enable | disable> <pin>\n"},
	    {beep_main, {"beep", "wlan0", "1"}, 1, "", "beep <interface> <gpio> <polarity>\n"},
	    {ledtracking_main,
	     {"ledtracking", "wlan0", "1", "0"},
	     1,
	     "",
	     "ledtracking <interfacex> <gpio> <polarity> <snr-max>\n"},
	};
	for (const auto &c : cases) {
		std::string line;
		// Joins the arguments so that a failed expectation names its row.
		for (const auto &a : c.args) line += a + " ";
		outcome o = call(c.args, c.tool);
		EXPECT_EQ(o.status, c.status) << line;
		EXPECT_EQ(o.out, c.out) << line;
		EXPECT_EQ(o.err, c.err) << line;
	}
}

// File-backed pins (GPIO_PINS_DIR) and stations (WIFI_STATIONS_FILE) in a directory of the
// test's own; the clock records each wait with the level of the pin at that moment.
class TimedTools : public ::testing::Test
{
      protected:
	// Must stay declared before stations, which is built from its path: members are initialized in
	// the order of their declaration.
	temp_dir dir{(std::filesystem::temp_directory_path() / "tools.XXXXXX").string()};
	// One entry per call of the clock: the microseconds asked for and the pin's level before tick
	// changes anything. Tests that run a tool more than once clear it in between, since its size
	// also decides when the clock runs out.
	std::vector<std::pair<long, int>> waits;
	std::string stations = dir.path + "/stations";

	// Points the tools at this fixture's directory. The stations file starts out empty, which
	// stands for a radio without an association.
	void SetUp() override
	{
		setenv("GPIO_PINS_DIR", dir.path.c_str(), 1);
		setenv("WIFI_STATIONS_FILE", stations.c_str(), 1);
		write_file(stations.c_str(), "");
	}
	// The environment belongs to the whole process, so without this later tests would still be
	// sent to this fixture's directory. The last test of this file needs the kernel to answer
	// instead of a file.
	void TearDown() override
	{
		unsetenv("GPIO_PINS_DIR");
		unsetenv("WIFI_STATIONS_FILE");
	}

	// Sets a pin from outside, as a button would. It also creates the pin's file, without which a
	// poll ends with "cannot read gpio".
	void pin(int number, const char *level)
	{
		write_file((dir.path + "/" + std::to_string(number)).c_str(), level);
	}
	// A clock that runs out after `count` waits; `tick` runs at each (the world changing).
	size_t count = 0;
	// The pin whose level the clock records; it should be the one given to the tool.
	int watched = 0;
	std::function<void(size_t)> tick;
	// The clock's lambda captures nothing, so that it can convert to a plain function pointer, and
	// it reaches the fixture through this pointer instead.
	static TimedTools *current;
	// Stores its settings in the fixture and returns a function that reads them there. Two clocks
	// therefore cannot be used side by side: a second call changes what the first one does.
	tool_clock clock(size_t runs_out, int pin, std::function<void(size_t)> change = nullptr)
	{
		current = this;
		count = runs_out;
		watched = pin;
		tick = std::move(change);
		return [](long us) {
			TimedTools &t = *current;
			// Recorded before tick runs, so a change made during wait n shows up at wait n + 1 at
			// the earliest.
			t.waits.emplace_back(us, get_gpio(t.watched));
			// The new wait is already counted, so tick gets 1 at the first wait.
			if (t.tick) t.tick(t.waits.size());
			// False tells the tool to stop. With a count of 3, waits one and two return true and
			// the third returns false; this is what ends loops that would otherwise run on.
			return t.waits.size() < t.count;
		};
	}
	// Adapts a tool that takes a clock to call, which passes just argc and argv. Capturing by
	// reference works because the tool has returned before call does.
	outcome run(int (*tool)(int, char **, tool_clock), std::vector<std::string> args,
	            tool_clock wait)
	{
		return call(args, [&](int argc, char **argv) { return tool(argc, argv, wait); });
	}
};

TimedTools *TimedTools::current;

TEST_F(TimedTools, GpioPollPrintsEachChangeOfThePin)
{
	pin(7, "1\n");
	// Wait n leaves levels[n - 1] on the pin. The first read finds 1 and prints 01, wait 1 changes
	// nothing, wait 2 brings 00, wait 3 repeats it, wait 4 brings 01 and wait 5 ends the run:
	// three lines for five waits.
	const char *levels[] = {"1", "0", "0", "1", "1"};
	outcome o = run(gpio_run, {"gpio", "poll", "7"},
	                clock(5, 7, [&](size_t n) { pin(7, levels[n - 1]); }));
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, "01\n00\n01\n");
	EXPECT_EQ(o.err, "");
	ASSERT_EQ(waits.size(), 5u);
	for (const auto &w : waits) EXPECT_EQ(w.first, 10000) << "polls at a steady pace";

	// The five old waits would otherwise make a clock of four run out at its first wait, and a
	// steady level would be polled just once.
	waits.clear();
	pin(3, "1");
	EXPECT_EQ(run(gpio_run, {"gpio", "poll", "3"}, clock(4, 3)).out, "01\n") << "stays at 1";
}

TEST_F(TimedTools, GpioSetsAndReadsOnlyPinsThatAreNumbers)
{
	auto level = [&](int n) { return read_file((dir.path + "/" + std::to_string(n)).c_str()); };
	EXPECT_EQ(run(gpio_run, {"gpio", "enable", "12"}, clock(1, 12)).status, 0);
	EXPECT_EQ(level(12), "1\n");
	EXPECT_EQ(run(gpio_run, {"gpio", "disable", "12"}, clock(1, 12)).status, 0);
	EXPECT_EQ(level(12), "0\n");
	outcome init = run(gpio_run, {"gpio", "init", "12"}, clock(1, 12));
	EXPECT_EQ(init.status, 0);
	EXPECT_EQ(init.out + init.err, "") << "reads once, prints nothing";
	EXPECT_TRUE(waits.empty());

	// An unknown verb ends with status 0 even though x/y is no pin number, so the verb is looked
	// at before the pin is judged.
	outcome other = run(gpio_run, {"gpio", "toggle", "x/y"}, clock(1, 12));
	EXPECT_EQ(other.status, 0);
	EXPECT_EQ(other.out + other.err, "") << "does nothing";

	// The number becomes a file name in the pin directory, so a value such as "12/../13" would
	// reach another pin's file if it were taken as text. Signs, blanks, trailing letters and
	// numbers that are too large fail as well.
	for (const char *bad : {"-1", "4096", "abc", "", "1x", "../12", "12/../13", " 12"}) {
		outcome o = run(gpio_run, {"gpio", "enable", bad}, clock(1, 12));
		EXPECT_EQ(o.status, 1) << bad;
		EXPECT_EQ(o.err, std::string("invalid gpio ") + bad + "\n");
	}
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2)
	    << "only the stations and pin 12";

	outcome missing = run(gpio_run, {"gpio", "poll", "9"}, clock(1, 9));
	EXPECT_EQ(missing.status, 1);
	EXPECT_EQ(missing.err, "cannot read gpio 9\n");
}

TEST_F(TimedTools, BeepRhythmFollowsTheLinkSnr)
{
	// The SNR is signal minus noise: -60 - (-85) = 25. The rows fit an interval of 2046 - 66 * SNR
	// milliseconds: 2046 at 0, 396 at 25, and 0 at 31, where the beep becomes continuous. The
	// interval is spent once with the buzzer on and once off, so a single message covers two
	// waits. Polarity 1 swaps the levels. A negative SNR keeps the buzzer silent and looks again
	// after 100 ms.
	struct {
		const char *station; // signal and noise
		const char *polarity;
		std::string err;
		std::vector<std::pair<long, int>> waits; // microseconds, buzzer level meanwhile
	} cases[] = {
	    {"-60 -85",
	     "0",
	     "snr is 25, beep interval 396\nsnr is 25, beep interval 396\n",
	     {{396000, 1}, {396000, 0}, {396000, 1}, {396000, 0}}},
	    {"-60 -85",
	     "1",
	     "snr is 25, beep interval 396\nsnr is 25, beep interval 396\n",
	     {{396000, 0}, {396000, 1}, {396000, 0}, {396000, 1}}},
	    {"-85 -85",
	     "0",
	     "snr is 0, beep interval 2046\nsnr is 0, beep interval 2046\n",
	     {{2046000, 1}, {2046000, 0}, {2046000, 1}, {2046000, 0}}},
	    {"-64 -95",
	     "0",
	     "snr perfect, full beep (31)\nsnr perfect, full beep (31)\n",
	     {{100000, 1}, {100000, 1}}},
	    {"-90 -85",
	     "0",
	     "snr is -5, invalid\nsnr is -5, invalid\n",
	     {{100000, 0}, {100000, 0}}},
	};
	for (auto &c : cases) {
		waits.clear();
		pin(4, "0");
		// The station on wlan1 comes first and has an SNR of 55. If the tool did not match the
		// interface name, it would report a full beep in each row.
		write_file(
		    stations.c_str(),
		    std::string("wlan1 00:11:22:33:44:55 -40 -95\nwlan0 AA:BB:CC:DD:EE:FF ") +
		        c.station + "\n");
		// The clock lasts exactly as long as the row's list of waits, so a wait too many cannot
		// occur and one too few shows in the comparison.
		outcome o =
		    run(beep_run, {"beep", "wlan0", "4", c.polarity}, clock(c.waits.size(), 4));
		EXPECT_EQ(o.status, 0) << c.station;
		EXPECT_EQ(o.out, "") << c.station;
		EXPECT_EQ(o.err, c.err) << c.station;
		EXPECT_EQ(waits, c.waits) << c.station;
	}
}

TEST_F(TimedTools, BeepWaitsForAnAssociation)
{
	pin(4, "0");
	// The station appears during the second wait, so the third round is the first to find it. The
	// clock then ends that round in the middle of a beep, with the buzzer at 1.
	auto associate = [&](size_t n) {
		if (n == 2) write_file(stations.c_str(), "wlan0 aa:bb:cc:dd:ee:ff -60 -85\n");
	};
	outcome o = run(beep_run, {"beep", "wlan0", "4", "0"}, clock(3, 4, associate));
	EXPECT_EQ(o.err, "not associated, wait 5 seconds\nnot associated, wait 5 seconds\n"
	                 "snr is 25, beep interval 396\n");
	EXPECT_EQ(waits,
	          (std::vector<std::pair<long, int>>{{5000000, 0}, {5000000, 0}, {396000, 1}}));

	waits.clear();
	unlink(stations.c_str()); // the wireless layer cannot be asked: as unassociated
	EXPECT_EQ(run(beep_run, {"beep", "wlan0", "4", "0"}, clock(1, 4)).err,
	          "not associated, wait 5 seconds\n");

	// A pin that is no number and an interface name with a path in it are refused with status 1
	// rather than waited for.
	for (auto args : std::vector<std::vector<std::string>>{{"beep", "wlan0", "x", "0"},
	                                                       {"beep", "../wlan0", "4", "0"}}) {
		outcome bad = run(beep_run, args, clock(1, 4));
		EXPECT_EQ(bad.status, 1) << args[1];
	}
}

TEST_F(TimedTools, LedtrackingBlinksFasterAsTheSnrNearsItsMaximum)
{
	struct {
		std::vector<std::string> args;
		const char *station;
		std::string err;
		// One wait is half the delay: 563 ms gives 281500 microseconds. The level in a message
		// such as "6,1" is set after the wait that follows it, which is why the first wait still
		// sees the 0 from the start. Both blinking delays worked out below fit 1000 - 875 * s / 50
		// with the division rounded down: 437 for s = 25 and 262 for s = 15.
		std::vector<std::pair<long, int>> waits; // microseconds, LED level meanwhile
		// The tool writes a level with a newline. The last row expects "0" without one, the text
		// that pin() wrote, and so proves that an invalid SNR leaves the LED untouched.
		const char *led;                         // the LED at the end
	} cases[] = {
	    // maximum 60: minimum 10, range 50; s = 25, delay 1000 - 437 = 563
	    {{"ledtracking", "wlan0", "6", "0", "60", "35"},
	     "",
	     "use testsnr 35\nelse\n6,1\nelse\n6,0\nelse\n6,1\n",
	     {{281500, 0}, {281500, 1}, {281500, 0}},
	     "1\n"},
	    {{"ledtracking", "wlan0", "6", "1", "60", "70"},
	     "",
	     "use testsnr 70\nsnr >= snr_max - snr_min\n6,1\nsnr >= snr_max - snr_min\n6,1\n",
	     {{50000, 0}, {50000, 1}},
	     "1\n"},
	    // no division with a maximum of 0
	    {{"ledtracking", "wlan0", "6", "0", "0", "5"},
	     "",
	     "use testsnr 5\nsnr >= snr_max - snr_min\n6,0\n",
	     {{50000, 0}},
	     "0\n"},
	    // measured: SNR 25, s = 15, delay 1000 - 262 = 738
	    {{"ledtracking", "wlan0", "6", "0", "60"},
	     "-60 -85",
	     "else\n6,1\nelse\n6,0\n",
	     {{369000, 0}, {369000, 1}},
	     "0\n"},
	    // the test SNR is read only as the fifth argument; 0 measures
	    {{"ledtracking", "wlan0", "6", "0", "60", "0"},
	     "-60 -85",
	     "else\n6,1\n",
	     {{369000, 0}},
	     "1\n"},
	    {{"ledtracking", "wlan0", "6", "0", "60", "35", "extra"},
	     "-60 -85",
	     "else\n6,1\n",
	     {{369000, 0}},
	     "1\n"},
	    // below the minimum counts as the minimum: the slowest blink
	    {{"ledtracking", "wlan0", "6", "0", "60", "3"},
	     "",
	     "use testsnr 3\nelse\n6,1\n",
	     {{500000, 0}},
	     "1\n"},
	    {{"ledtracking", "wlan0", "6", "0", "60", "-4"},
	     "",
	     "use testsnr -4\nsnr is -4, invalid\n",
	     {{100000, 0}},
	     "0"},
	};
	for (auto &c : cases) {
		waits.clear();
		pin(6, "0");
		// An empty station text leaves the file without stations; the rows that do so pass a test
		// SNR and need no measurement.
		write_file(stations.c_str(),
		           *c.station ? std::string("wlan0 AA:BB:CC:DD:EE:FF ") + c.station + "\n"
		                      : "");
		outcome o = run(ledtracking_run, c.args, clock(c.waits.size(), 6));
		// The sixth element exists just in rows that pass a test SNR, hence the check of the size.
		std::string line = c.args[4] + " " + (c.args.size() > 5 ? c.args[5] : "");
		EXPECT_EQ(o.status, 0) << line;
		EXPECT_EQ(o.out, "") << line;
		EXPECT_EQ(o.err, c.err) << line;
		EXPECT_EQ(waits, c.waits) << line;
		EXPECT_EQ(read_file((dir.path + "/6").c_str()), c.led) << line;
	}
}

TEST(Tools, KernelStationsOfAnInterfaceThatIsNoRadioCannotBeAsked)
{
	// While the variable is set, the file would answer in place of the kernel.
	unsetenv("WIFI_STATIONS_FILE");
	// The old entry shows that the list is emptied even when the call fails, so a caller who
	// ignores the -1 does not work with stations from an earlier query.
	std::vector<std::string> macs{"stale"};
	EXPECT_EQ(getassoclist("lo", macs), -1);
	EXPECT_TRUE(macs.empty());
	EXPECT_EQ(getassoclist("nosuchif0", macs), -1);
	EXPECT_EQ(getassoclist("../lo", macs), -1);
	EXPECT_EQ(getwifiinfo("lo", "00:11:22:33:44:55", WIFI_SIGNAL), std::nullopt);
}

} // namespace
