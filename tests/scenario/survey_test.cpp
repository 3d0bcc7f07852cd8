// The site survey as the web pages run it: /tmp/site_survey and the printed lines, on the lab's
// radios (no wireless hardware: the kernel answers nothing) and on a replayed scan.
#include "scenario.h"

#include "../fixture/survey_dump.h"

#include "platform/sys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using namespace survey_fixture;
using namespace std::string_literals;

// The family decides which tool a survey calls: the tests below expect "iw dev wlan0 scan" for
// mac80211 and "iwlist wlan0 scan" for legacy.
void give_radios(const char *family)
{
	ASSERT_EQ(write_file("/tmp/radios", std::string("[wlan0]\nfamily=") + family +
	                                        "\nbands=2g\nchannels=2412 2437 2462\n"),
	          0);
	setenv("WIFI_RADIOS_FILE", "/tmp/radios", 1);
}

// The word "missing" keeps an absent file apart from an empty one in a failure message, and its 7
// bytes never pass the size checks.
std::string survey_file() { return read_file("/tmp/site_survey").value_or("missing"); }

TEST(SiteSurvey, WithoutRadiosTheFileHoldsNoNetwork)
{
	give_radios("mac80211");
	char target[64] = "";
	// readlink adds no terminating NUL, so the string is built from the returned length. A failure
	// (-1) gives an empty string and fails the comparison.
	ssize_t n = readlink("/sbin/site_survey", target, sizeof target - 1);
	EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), "rc");
	// A file in the way, even a link to another's file, is replaced whole, never written
	// through.
	ASSERT_EQ(write_file("/tmp/other", "keep"), 0);
	ASSERT_EQ(symlink("/tmp/other", "/tmp/site_survey"), 0);
	// The survey below is called without an argument, so the interface in its trace comes from
	// this key.
	run({build_path("nvram"), "set", "wifi_display=wlan0"});
	write_file("/lab/trace", "");

	result r = run({"/sbin/site_survey"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(traced(), "iw dev wlan0 scan\n");
	EXPECT_EQ(read_file("/tmp/other").value_or(""), "keep");
	struct stat st;
	// lstat does not follow links, so a symlink left in place would show as a link here and not as
	// the regular file it points to.
	ASSERT_EQ(lstat("/tmp/site_survey", &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	std::string file = survey_file();
	ASSERT_EQ(file.size(), 63488u);
	// every record empty: no frequency, no station count announced
	std::string empty(248, '\0');
	// 63488 bytes are 256 records of 248. An empty record is zero except for the two bytes at 224,
	// which hold -1 as a 16-bit number, the numsta[-1] of the printed lines.
	empty[224] = empty[225] = '\xff';
	for (size_t i = 0; i < 256; i++) ASSERT_EQ(file.substr(i * 248, 248), empty) << i;
}

TEST(SiteSurvey, AReplayedScanOfFiftyNetworksGivesTheFileAndTheLines)
{
	give_radios("mac80211");
	bytes scan = recorded_scan(50), survey = recorded_survey();
	ASSERT_EQ(write_file("/tmp/scan.dump", std::string(scan.begin(), scan.end())), 0);
	ASSERT_EQ(write_file("/tmp/survey.dump", std::string(survey.begin(), survey.end())), 0);
	result r = run({"env", "WIFI_SCAN_DUMP=/tmp/scan.dump", "WIFI_SURVEY_DUMP=/tmp/survey.dump",
	                build_path("service"), "site_survey", "main", "wlan0"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	auto lines = words(r.err, "\n");
	ASSERT_EQ(lines.size(), 50u) << r.err;
	EXPECT_EQ(lines[0],
	          "[ 0] SSID[                ap-0] BSSID[02:00:00:00:00:00] channel[36/4388] "
	          "frequency[5180] numsta[-1] rssi[-30] noise[-92] active[36000] busy[3600] "
	          "quality[90] beacon[100] cap[411] dtim[0] rate[1500] enc[CCMP PSK2 VHT80SGI] "
	          "extcap[0x04]");
	// Network 49 has 0x31 as the last byte of its BSSID. The first 56 characters end just after
	// that field.
	EXPECT_EQ(lines[49].substr(0, 56),
	          "[49] SSID[               ap-49] BSSID[02:00:00:00:00:31]");
	std::string file = survey_file();
	ASSERT_EQ(file.size(), 63488u);
	// The s suffix keeps the NUL in the string, so the terminator is compared too.
	EXPECT_EQ(file.substr(0, 5), "ap-0\0"s);
	EXPECT_EQ(file.substr(49 * 248, 6), "ap-49\0"s);
	EXPECT_EQ(file.substr(50 * 248 + 54, 2), "\0\0"s) << "the list ends after 50";
}

TEST(SiteSurvey, LegacyRadioWithoutResultsLeavesNoFile)
{
	give_radios("legacy");
	// An old result is planted to show that a failed scan removes it, so no reader takes it for a
	// fresh one.
	ASSERT_EQ(write_file("/tmp/site_survey", "old"), 0);
	write_file("/lab/trace", "");
	result r = run({"/sbin/site_survey", "wlan0"});
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err, "unable to get scan results\n");
	EXPECT_EQ(traced(), "iwlist wlan0 scan\n");
	EXPECT_FALSE(f_exists("/tmp/site_survey"));
}

TEST(SiteSurvey, TheInterfaceNameIsNeverAShellWord)
{
	give_radios("mac80211");
	// The names try a second command, a command substitution, an empty word and an option. The
	// empty trace shows that each is refused before a scan tool is called.
	for (const char *name : {"wlan0;touch /tmp/owned", "$(touch /tmp/owned)", "", "-x"}) {
		write_file("/lab/trace", "");
		result r = run({"/sbin/site_survey", name});
		EXPECT_EQ(r.status, 255) << name;
		EXPECT_EQ(r.err, "site_survey: invalid interface\n") << name;
		EXPECT_EQ(traced(), "") << name;
	}
	EXPECT_FALSE(f_exists("/tmp/owned"));
}

} // namespace
