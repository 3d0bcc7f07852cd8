// The site survey: the element parser, the nl80211 answers replayed through libnl's receive path,
// the legacy driver's results, the file and its printed lines.
#include "platform/base.h"
#include "platform/scan.h"
#include "wireless/survey.h"

#include "../fixture/survey_dump.h"

#include <cstring>
#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <string>
#include <vector>

namespace
{

using namespace survey_fixture;

// The record of a network with these elements. The elements lie in a buffer of their exact size,
// so that a read past them is a finding of the sanitizer tree.
site_survey_record parsed(const bytes &elements)
{
	site_survey_record r = empty_record();
	auto *exact = new unsigned char[elements.size() ? elements.size() : 1];
	memcpy(exact, elements.data(), elements.size());
	parse_survey_elements(r, std::span(exact, elements.size()));
	// The buffer is gone before the record is looked at, so a field that pointed into the elements
	// instead of holding a copy would show up as a use after free.
	delete[] exact;
	return r;
}

// One row of the tables below: the raw elements and the fields they must give. The defaults of
// numsta and radioname are the values of a record that no vendor element has touched, so a row may
// stop after the rate.
struct element_case {
	const char *name;
	bytes elements;
	std::string ssid;
	// The low byte is the channel number and the bits above it are width flags: 0x100b is channel
	// 11 with flag 0x1000.
	unsigned channel;
	unsigned extcap;
	std::string enc;
	// Compared with rate_count, which holds either the number of listed rates (8 + 4 gives 12) or
	// a figure derived from the HT, VHT or HE capabilities, such as 300.
	int rate;
	int numsta = -1;
	std::string radioname = "";
};

// Texts are compared as std::string, by content. The checks are EXPECT, so one bad row reports
// every field that differs and the later rows still run.
void expect_record(const element_case &c)
{
	site_survey_record r = parsed(c.elements);
	EXPECT_EQ(std::string(r.ssid), c.ssid) << c.name;
	EXPECT_EQ(r.channel, c.channel) << c.name;
	EXPECT_EQ(r.extcap, c.extcap) << c.name;
	EXPECT_EQ(std::string(r.enc), c.enc) << c.name;
	EXPECT_EQ(r.rate_count, c.rate) << c.name;
	EXPECT_EQ(r.numsta, c.numsta) << c.name;
	EXPECT_EQ(std::string(r.radioname), c.radioname) << c.name;
}

TEST(SiteSurveyElements, EachElementGivesItsFields)
{
	// Rows with several elements show how they combine. An empty SSID does not wipe out a mesh ID,
	// and a DS element fills in the channel but keeps the flags that are already set. A cipher
	// used for both group and pairwise appears as one word. HE capabilities of 21 bytes set the
	// width words yet leave the earlier rate of 8, while 22 bytes replace the rate with 300.
	const element_case cases[] = {
	    {"802.11g with 8 + 4 rates",
	     ie(0, text("home")) + ie(1, zeros(8)) + ie(3, {6}) + ie(50, zeros(4)), "home", 6, 0,
	     "", 12},
	    {"mesh ID before an empty SSID", ie(114, text("meshnet")) + ie(0, {}), "meshnet", 0,
	     0x01, "", 0},
	    {"HT40 with short GI, MCS 0-15", ht_caps(0x0042, 16), "", 0x2000, 0x02, "HT40SGI", 300},
	    {"HT20 with short GI, MCS 0-7", ht_caps(0x0020, 8), "", 0, 0x02, "HT20SGI", 150},
	    {"HT20, MCS 0-6 is no full set", ht_caps(0, 7), "", 0, 0x02, "HT20", 0},
	    {"HT operation with a secondary channel", ie(61, bytes{36, 1} + zeros(20)), "", 0x1000,
	     0x0a, "", 0},
	    {"DS after HT operation keeps the flag", ie(61, zeros(22)) + ie(3, {11}), "", 0x100b,
	     0x02, "", 0},
	    {"VHT 80", vht_caps(0x20, 2), "", 0, 0x04, "VHT80SGI", 1500},
	    {"VHT 160 with short GI", vht_caps(0x44, 4), "", 0x1100, 0x04, "VHT160SGI", 1800},
	    {"VHT 80+80", vht_caps(0x08, 1), "", 0x1200, 0x04, "VHT160 VHT80+80", 1350},
	    {"VHT operation 160", ie(192, bytes{2} + zeros(4)), "", 0x1200, 0x04, "", 0},
	    {"VHT operation 80", ie(192, bytes{1} + zeros(4)), "", 0x1100, 0x04, "", 0},
	    {"RSN, every list",
	     ie(48, version() + suite(ieee, 4) + count(1) + suite(ieee, 4) + count(2) +
	                suite(ieee, 2) + suite(ieee, 8) + bytes{0, 0} + count(0) + suite(ieee, 6)),
	     "", 0, 0, "CCMP PSK2 SAE/PSK3 AES-128-CMAC", 0},
	    {"RSN of 2 bytes: the default cipher", ie(48, version()), "", 0, 0, "CCMP", 0},
	    {"RSN with the group cipher only", ie(48, version() + suite(ieee, 2)), "", 0, 0,
	     "TKIP IEEE 802.1X", 0},
	    {"RSN without AKM list", ie(48, version() + suite(ieee, 4) + count(1) + suite(ieee, 4)),
	     "", 0, 0, "CCMP IEEE 802.1X", 0},
	    {"RSN with a PMKID before the management cipher",
	     ie(48, version() + suite(ieee, 4) + count(1) + suite(ieee, 9) + count(1) +
	                suite(ieee, 1) + bytes{0, 0} + count(1) + zeros(16) + suite(ieee, 13)),
	     "", 0, 0, "CCMP GCMP-256 EAP/WPA2 AES-256-CMAC", 0},
	    {"WPA vendor element",
	     vendor(ms, 1,
	            version() + suite(ms, 2) + count(1) + suite(ms, 2) + count(1) + suite(ms, 2)),
	     "", 0, 0, "TKIP PSK", 0},
	    {"WPA and RSN share their words",
	     vendor(ms, 1,
	            version() + suite(ms, 4) + count(1) + suite(ms, 4) + count(1) + suite(ms, 1)) +
	         ie(48, version() + suite(ieee, 4) + count(1) + suite(ieee, 4) + count(1) +
	                    suite(ieee, 18)),
	     "", 0, 0, "CCMP EAP/WPA OWE", 0},
	    {"OWE transition element", vendor(0x506f9a, 28, {1}), "", 0, 0, "OWE", 0},
	    {"HE 40/80 with two streams", he_caps(0x06, 22, 2), "", 0x1100, 0x40, "HE40 HE80", 300},
	    {"HE 160 and 80+80, a 21-byte body keeps the rate",
	     ie(1, zeros(8)) + he_caps(0x18, 21, 2), "", 0x0200, 0x40, "HE160 HE80+80", 8},
	    {"HE operation in 6 GHz, 160 MHz", he_operation(11, 0x02, 3), "", 0x1200, 0x40, "", 0},
	    {"HE operation without 6 GHz information", he_operation(11, 0, 3), "", 0, 0x40, "", 0},
	    {"Cisco element", cisco(28), "", 0, 0, "", 0, 7, "ciscoap-floor-2"},
	    {"Broadcom element", vendor(0x001018, 2, {5, 0, 0x80}), "", 0, 0x10, "", 0, 5},
	    {"MikroTik element", mikrotik(23, 5), "", 0, 0x20, "", 0, -1, "route"},
	};
	for (const auto &c : cases) expect_record(c);
}

// Every bound: a short element is passed over (nothing read past it, the sanitizer tree sees any
// such read), an element that runs past the end ends the walk, and what came before stays.
TEST(SiteSurveyElements, ShortAndTruncatedElementsAreNotRead)
{
	// Many rows sit right at a length limit and pair with a row above: an HE operation of 10 bytes
	// still sets 0x40 but gives no width, where 11 bytes give 0x1200. In RSN a list counts only
	// when it is whole. With two AKM suites announced and one present, not even the first is
	// taken, but the words found before that list stay.
	const element_case cases[] = {
	    {"Cisco of 27 bytes: the count at 26-27 is not whole", cisco(27), "", 0, 0, "", 0},
	    {"Cisco of 11 bytes", cisco(11), "", 0, 0, "", 0},
	    {"Cisco of 0 bytes", ie(133, {}), "", 0, 0, "", 0},
	    {"Broadcom of 4 bytes", vendor(0x001018, 2, {}), "", 0, 0, "", 0},
	    {"Broadcom of 5 bytes: the count only", vendor(0x001018, 2, {9}), "", 0, 0, "", 0, 9},
	    {"Broadcom of 6 bytes: no flag byte", vendor(0x001018, 2, {9, 0xff}), "", 0, 0, "", 0,
	     9},
	    {"MikroTik of 4 bytes", vendor(0x000c42, 0, {}), "", 0, 0, "", 0},
	    {"MikroTik of 8 bytes: no flag byte", mikrotik(8, 0), "", 0, 0, "", 0},
	    {"MikroTik of 9 bytes: the flag only", mikrotik(9, 0), "", 0, 0x20, "", 0},
	    {"MikroTik of 18 bytes, name of 5 missing", mikrotik(18, 5), "", 0, 0x20, "", 0},
	    {"MikroTik of 22 bytes, name of 5 cut", mikrotik(22, 5), "", 0, 0x20, "", 0},
	    {"MikroTik name of 16 is too long", mikrotik(40, 16), "", 0, 0x20, "", 0},
	    {"vendor of 3 bytes", ie(221, {0x00, 0x50, 0xf2}), "", 0, 0, "", 0},
	    {"WPA of 5 bytes", vendor(ms, 1, {1}), "", 0, 0, "", 0},
	    {"OWE element without body", vendor(0x506f9a, 28, {}), "", 0, 0, "OWE", 0},
	    {"HT capabilities of 25 bytes", ie(45, zeros(25)), "", 0, 0, "", 0},
	    {"HT operation of 21 bytes", ie(61, zeros(21)), "", 0, 0, "", 0},
	    {"DS of 0 and 2 bytes", ie(3, {}) + ie(3, {6, 6}), "", 0, 0, "", 0},
	    {"VHT capabilities of 11 bytes", ie(191, zeros(11)), "", 0, 0, "", 0},
	    {"VHT operation of 4 bytes", ie(192, zeros(4)), "", 0, 0, "", 0},
	    {"HE capabilities of 20 bytes", he_caps(0x06, 20, 2), "", 0, 0, "", 0},
	    {"HE capabilities of 55 bytes", he_caps(0x06, 55, 2), "", 0, 0, "", 0},
	    {"HE operation of 10 bytes: no 6 GHz width", he_operation(10, 0x02, 3), "", 0, 0x40, "",
	     0},
	    {"HE operation of 5 bytes", he_operation(5, 0x02, 3), "", 0, 0, "", 0},
	    {"extension without identifier", ie(255, {}), "", 0, 0, "", 0},
	    {"SSID of 33 bytes", ie(0, zeros(33)), "", 0, 0, "", 0},
	    {"mesh ID of 33 bytes", ie(114, zeros(33)), "", 0, 0, "", 0},
	    {"RSN of 1 byte", ie(48, {1}), "", 0, 0, "", 0},
	    {"RSN pairwise list cut short",
	     ie(48, version() + suite(ieee, 4) + count(5) + suite(ieee, 4)), "", 0, 0, "CCMP", 0},
	    {"RSN AKM list cut short",
	     ie(48,
	        version() + suite(ieee, 4) + count(1) + suite(ieee, 4) + count(2) + suite(ieee, 2)),
	     "", 0, 0, "CCMP", 0},
	    {"RSN PMKID list cut short",
	     ie(48, version() + suite(ieee, 4) + count(1) + suite(ieee, 4) + count(1) +
	                suite(ieee, 2) + bytes{0, 0} + count(1) + zeros(15)),
	     "", 0, 0, "CCMP PSK2", 0},
	    {"RSN management cipher cut short",
	     ie(48, version() + suite(ieee, 4) + count(1) + suite(ieee, 4) + count(1) +
	                suite(ieee, 2) + bytes{0, 0} + count(0) + bytes{0, 0x0f, 0xac}),
	     "", 0, 0, "CCMP PSK2", 0},
	    {"unknown suites add nothing",
	     ie(48, version() + suite(0x112233, 4) + count(1) + suite(ieee, 3) + count(1) +
	                suite(ieee, 10)),
	     "", 0, 0, "", 0},
	    {"an element past the end ends the walk", ie(0, text("before")) + bytes{1, 10, 0, 0},
	     "before", 0, 0, "", 0},
	    {"a lone byte at the end", ie(1, zeros(4)) + bytes{0}, "", 0, 0, "", 4},
	};
	for (const auto &c : cases) expect_record(c);
}

TEST(SiteSurveyElements, WordListHoldsEachWordOnceAndFitsItsField)
{
	site_survey_record r = empty_record();
	// Forty calls offer 30 different words, the first ten of them twice. All 30 with their blanks
	// would take 199 characters, so the call also has to cope with a word that no longer fits.
	for (int i = 0; i < 40; i++) add_survey_word(r, ("WORD" + std::to_string(i % 30)).c_str());
	std::string list = r.enc;
	// Strictly less, so that the closing NUL has its place in the field.
	EXPECT_LT(list.size(), sizeof r.enc);
	EXPECT_EQ(list.substr(0, 24), "WORD0 WORD1 WORD2 WORD3 ");
	// Offset 12 is where WORD2 begins, just past the first WORD1. The blank in the search text
	// keeps WORD10 to WORD19 from matching.
	EXPECT_EQ(list.find("WORD1 ", 12), std::string::npos) << list;
	// A separator must not be left behind when the word after it is refused.
	EXPECT_NE(list.back(), ' ');
}

// ---- nl80211 answers
// -----------------------------------------------------------------------------

// A netlink message built with libnl as the kernel sends it, appended to a recording.
struct built_message {
	// Owned by this object and released in its destructor. Don't copy a built_message, since both
	// copies would release the same message.
	nl_msg *msg = nlmsg_alloc();
	explicit built_message(uint8_t cmd)
	{
		// In order: port 0, sequence number 7, family 0x1c, no user header, the multipart flag,
		// the command and version 1. The flag marks the message as one part of a dump that goes on
		// until NLMSG_DONE.
		genlmsg_put(msg, 0, 7, 0x1c, 0, NLM_F_MULTI, cmd, 1);
	}
	~built_message() { nlmsg_free(msg); }
	void append_to(bytes &recording) const
	{
		// The length is read from the header at this moment, so a test can shorten nlmsg_len first
		// and have only that much recorded. libnl pads attributes to four bytes, so messages
		// appended one after another begin where a netlink reader looks for the next.
		auto *h = reinterpret_cast<const unsigned char *>(nlmsg_hdr(msg));
		recording.insert(recording.end(), h, h + nlmsg_hdr(msg)->nlmsg_len);
	}
};

// Closes a recording the way the kernel closes a dump. Append it last, as a reader stops at this
// message.
void done(bytes &recording)
{
	built_message end(0);
	// The type replaces the family number that the constructor wrote, which is why the command
	// passed there does not matter.
	nlmsg_hdr(end.msg)->nlmsg_type = NLMSG_DONE;
	end.append_to(recording);
}

// The channel survey that BuiltAnswersFillTheRecords joins to its networks by frequency. 2412 has
// all figures, 2437 lacks the noise, and 7115 belongs to no network in that scan.
bytes built_survey()
{
	bytes recording;
	struct {
		uint32_t freq;
		// Zero means that the noise attribute is left out of the message.
		int noise;
		// 5000000000 is above the 32-bit limit of 4294967295, so times cut to 32 bits on the way
		// would show in the record.
		uint64_t active, busy;
		bool short_times;
	} channels[] = {{2412, -91, 1000, 250, true},
	                {2437, 0, 5000000000ull, 5000000000ull, false},
	                {7115, -80, 9, 9, false}};
	for (const auto &c : channels) {
		built_message m(NL80211_CMD_NEW_SURVEY_RESULTS);
		nla_put_u32(m.msg, NL80211_ATTR_IFINDEX, 1);
		nlattr *info = nla_nest_start(m.msg, NL80211_ATTR_SURVEY_INFO);
		nla_put_u32(m.msg, NL80211_SURVEY_INFO_FREQUENCY, c.freq);
		// The noise travels as one unsigned byte: -91 is sent as 165, and the reader has to take
		// it as signed again.
		if (c.noise)
			nla_put_u8(m.msg, NL80211_SURVEY_INFO_NOISE, static_cast<uint8_t>(c.noise));
		// Both widths go out under the same attribute numbers, so the reader must go by the
		// attribute's length. Reading eight bytes from a four-byte attribute would run into the
		// next one.
		if (c.short_times) {
			nla_put_u32(m.msg, NL80211_SURVEY_INFO_TIME,
			            static_cast<uint32_t>(c.active));
			nla_put_u32(m.msg, NL80211_SURVEY_INFO_TIME_BUSY,
			            static_cast<uint32_t>(c.busy));
		} else {
			nla_put_u64(m.msg, NL80211_SURVEY_INFO_TIME, c.active);
			nla_put_u64(m.msg, NL80211_SURVEY_INFO_TIME_BUSY, c.busy);
		}
		// Closing the nest writes its final length, so this has to come before the message is
		// copied to the recording.
		nla_nest_end(m.msg, info);
		m.append_to(recording);
	}
	done(recording);
	return recording;
}

// Adds one network to a scan message. The length of the BSSID is passed apart from its bytes so
// that a caller can send one that is too short. The fixed values are the ones the test looks for
// in the record.
void put_bss(nl_msg *msg, const unsigned char *mac, size_t mac_length, uint32_t freq,
             const bytes &elements)
{
	nlattr *bss = nla_nest_start(msg, NL80211_ATTR_BSS);
	nla_put(msg, NL80211_BSS_BSSID, static_cast<int>(mac_length), mac);
	nla_put_u32(msg, NL80211_BSS_FREQUENCY, freq);
	nla_put_u16(msg, NL80211_BSS_BEACON_INTERVAL, 100);
	nla_put_u16(msg, NL80211_BSS_CAPABILITY, 0x431);
	// The signal is in hundredths of a dBm: -4700 must come out as -47.
	nla_put_u32(msg, NL80211_BSS_SIGNAL_MBM, static_cast<uint32_t>(-4700));
	// The elements are sent only as those of the beacon, so the reader has to find them under this
	// attribute.
	nla_put(msg, NL80211_BSS_BEACON_IES, static_cast<int>(elements.size()), elements.data());
	nla_nest_end(msg, bss);
}

// Five scan messages, of which two give a record. The three bad ones each leave a line on stderr,
// take no record and do not stop the dump, so the good network between them still arrives.
TEST(SiteSurveyNetlink, BuiltAnswersFillTheRecords)
{
	bytes scan;
	const unsigned char mac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
	{
		built_message m(NL80211_CMD_NEW_SCAN_RESULTS);
		put_bss(m.msg, mac, 6, 2412,
		        ie(0, text("cafe")) + ie(1, zeros(8)) + ie(3, {1}) +
		            ie(48, version() + suite(ieee, 4) + count(1) + suite(ieee, 4) +
		                       count(1) + suite(ieee, 2)));
		m.append_to(scan);
	}
	{ // no BSS at all
		built_message m(NL80211_CMD_NEW_SCAN_RESULTS);
		nla_put_u32(m.msg, NL80211_ATTR_IFINDEX, 1);
		m.append_to(scan);
	}
	{ // a BSSID of 3 bytes: the nested attributes are malformed
		built_message m(NL80211_CMD_NEW_SCAN_RESULTS);
		put_bss(m.msg, mac, 3, 2437, ie(0, text("bad")));
		m.append_to(scan);
	}
	{ // a malformed element ends that network's elements only
		built_message m(NL80211_CMD_NEW_SCAN_RESULTS);
		// Element 48 announces 200 bytes where two follow. The SSID in front of it must survive.
		put_bss(m.msg, mac, 6, 2437, ie(0, text("next")) + bytes{48, 200, 1, 0});
		m.append_to(scan);
	}
	{ // a message too short for its generic-netlink header
		built_message m(NL80211_CMD_NEW_SCAN_RESULTS);
		// Only the bare netlink header is recorded, because append_to copies nlmsg_len bytes.
		nlmsg_hdr(m.msg)->nlmsg_len = NLMSG_HDRLEN;
		m.append_to(scan);
	}
	done(scan);

	std::vector<site_survey_record> records;
	testing::internal::CaptureStderr();
	size_t n = survey_mac80211("wlan0", built_survey(), scan, records);
	std::string err = testing::internal::GetCapturedStderr();
	// One line for each bad message, in the order they were sent: no BSS, the short BSSID, the
	// bare header. The malformed element prints nothing.
	EXPECT_EQ(err,
	          "bss info missing!\nfailed to parse nested attributes!\nbss info missing!\n");
	// ASSERT, since the lines below index the records.
	ASSERT_EQ(n, 2u);
	// The vector has its full fixed size whatever the count, so the returned n tells how many
	// records are filled.
	ASSERT_EQ(records.size(), site_survey_records);
	const auto &a = records[0];
	EXPECT_STREQ(a.ssid, "cafe");
	EXPECT_STREQ(a.bssid, "02:AA:BB:CC:DD:01");
	EXPECT_EQ(a.frequency, 2412);
	EXPECT_EQ(a.channel, 1);
	EXPECT_EQ(a.signal, -47);
	EXPECT_EQ(a.noise, -91);
	EXPECT_EQ(a.active, 1000u);
	EXPECT_EQ(a.busy, 250u);
	EXPECT_EQ(a.beacon_period, 100);
	EXPECT_EQ(a.capability, 0x431);
	EXPECT_EQ(a.rate_count, 8);
	EXPECT_STREQ(a.enc, "CCMP PSK2");
	const auto &b = records[1];
	EXPECT_STREQ(b.ssid, "next");
	// No DS element was sent for this one: (2437 - 2407) / 5 is 6.
	EXPECT_EQ(b.channel, 6); // from the frequency
	EXPECT_EQ(b.noise, -95); // the survey had no noise figure
	EXPECT_EQ(b.active, 5000000000ull);
	// The first unused record. Frequency 0 marks it as empty, and numsta is -1 because 0 would be
	// a real count.
	EXPECT_EQ(records[2].frequency, 0);
	EXPECT_EQ(records[2].numsta, -1);
}

TEST(SiteSurveyNetlink, NothingAskedLeavesEveryRecordEmpty)
{
	std::vector<site_survey_record> records;
	// an interface name that is none asks nothing
	EXPECT_EQ(survey_mac80211("bad name", {}, {}, records), 0u);
	std::string file = site_survey_file(records);
	// 256 records of 248 bytes, written in full even when nothing was found.
	ASSERT_EQ(file.size(), 63488u);
	// An empty record is zero except for numsta, two bytes at offset 224. Its -1 is ff ff in
	// either byte order, so the check holds on every platform.
	for (size_t i = 0; i < 256; i++) {
		EXPECT_EQ(file.substr(i * 248, 224), std::string(224, '\0'));
		EXPECT_EQ(file.substr(i * 248 + 224, 2), "\xff\xff");
		EXPECT_EQ(file.substr(i * 248 + 226, 22), std::string(22, '\0'));
		// Stops at the first bad record instead of reporting up to 256 of them.
		if (HasFailure()) break;
	}
	// Records with frequency 0 give no line.
	EXPECT_EQ(site_survey_lines(file, false), "");
}

std::vector<std::string> lines_of(const std::string &text) { return words(text, "\n"); }

TEST(SiteSurveyReplay, FiftyAccessPointsGiveTheFileAndTheLines)
{
	std::vector<site_survey_record> records;
	EXPECT_EQ(survey_mac80211("wlan0", recorded_survey(), recorded_scan(50), records), 50u);
	// mkdtemp writes the finished name into this array, so it can't be a string literal.
	char dir[] = "/tmp/survey_test.XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	std::string path = std::string(dir) + "/site_survey";
	ASSERT_EQ(write_file(path.c_str(), site_survey_file(records)), 0);
	auto file = read_file(path.c_str());
	// The file and its directory are removed before the checks on the content, so that a failure
	// there leaves nothing behind in /tmp.
	unlink(path.c_str());
	rmdir(dir);
	ASSERT_TRUE(file);
	ASSERT_EQ(file->size(), 63488u);
	auto lines = lines_of(site_survey_lines(*file, false));
	ASSERT_EQ(lines.size(), 50u);
	// The channel is printed as number and raw field: 4388 is 0x1124, channel 36 with the flags
	// 0x1100. The quality is the idle share of the time, (36000 - 3600) / 36000, or 90 percent.
	EXPECT_EQ(lines[0],
	          "[ 0] SSID[                ap-0] BSSID[02:00:00:00:00:00] channel[36/4388] "
	          "frequency[5180] numsta[-1] rssi[-30] noise[-92] active[36000] busy[3600] "
	          "quality[90] beacon[100] cap[411] dtim[0] rate[1500] enc[CCMP PSK2 VHT80SGI] "
	          "extcap[0x04]");
	// 12289 is 0x3001: channel 1 with both 0x1000 and 0x2000 set.
	EXPECT_EQ(lines[3],
	          "[ 3] SSID[              hidden] BSSID[02:00:00:00:00:03] channel[ 1/12289] "
	          "frequency[2412] numsta[-1] rssi[-33] noise[-92] active[1000] busy[100] "
	          "quality[90] beacon[100] cap[411] dtim[0] rate[300] enc[HT40SGI CCMP PSK2] "
	          "extcap[0x0A]");
	EXPECT_EQ(
	    lines[15],
	    "[15] SSID[               ap-15] BSSID[02:00:00:00:00:0F] channel[ 1/12545] "
	    "frequency[2412] numsta[7] rssi[-45] noise[-92] active[1000] busy[100] "
	    "quality[90] beacon[100] cap[411] dtim[0] rate[1500] enc[HT40SGI CCMP PSK2 VHT80SGI] "
	    "extcap[0x0E]");
	// 12550 is 0x3106, channel 6 with the flags 0x3100.
	EXPECT_EQ(lines[19],
	          "[19] SSID[               ap-19] BSSID[02:00:00:00:00:13] channel[ 6/12550] "
	          "frequency[2437] numsta[3] rssi[-49] noise[-92] active[6000] busy[600] "
	          "quality[90] beacon[100] cap[411] dtim[0] rate[300] enc[HT40SGI HE40 HE80] "
	          "extcap[0x5A]");
	// rfind with position 0 can only match at the start, so this compares the beginning of the
	// line.
	EXPECT_EQ(
	    lines[4].rfind("[ 4] SSID[                ap-4] BSSID[02:00:00:00:00:04] channel", 0),
	    0u);
	EXPECT_NE(lines[4].find("numsta[7]"), std::string::npos) << lines[4];
	EXPECT_NE(lines[6].find("numsta[3]"), std::string::npos) << lines[6];
	EXPECT_NE(lines[6].find("extcap[0x10]"), std::string::npos) << lines[6];
	// Checked on the record, as the full lines above have no field for this name.
	EXPECT_STREQ(records[4].radioname, "ciscoap-floor-2");
}

TEST(SiteSurveyReplay, MoreThan256NetworksKeepTheLastInTheLastRecord)
{
	std::vector<site_survey_record> records;
	// Records 0 to 254 take the first 255 networks. Each later one is written to record 255, so
	// network 299 is what remains there, and the count stays at 256.
	EXPECT_EQ(survey_mac80211("wlan0", {}, recorded_scan(300), records), 256u);
	EXPECT_STREQ(records[254].ssid, "ap-254");
	EXPECT_STREQ(records[255].ssid, "ap-299");
	// The last two bytes are the network's number in hex: 0x012B is 299.
	EXPECT_STREQ(records[255].bssid, "02:00:00:00:01:2B");
	// the last network's record is its own: nothing of the ones it replaced is left
	EXPECT_EQ(records[255].numsta, -1);
	EXPECT_EQ(lines_of(site_survey_lines(site_survey_file(records), false)).size(), 256u);
}

TEST(SiteSurveyReplay, CutRecordingsEndTheDumpWithoutReadingPastIt)
{
	bytes whole = recorded_scan(5);
	// The cuts fall near the end, in the middle, and after 10 bytes, which is less than one
	// 16-byte netlink header.
	for (size_t cut : {whole.size() - 20, whole.size() / 2, size_t{10}}) {
		// The buffer has exactly the size of the cut, so that the sanitizer tree sees a read
		// beyond it.
		auto *exact = new unsigned char[cut];
		memcpy(exact, whole.data(), cut);
		std::vector<site_survey_record> records;
		size_t n = survey_mac80211("wlan0", {}, std::span(exact, cut), records);
		delete[] exact;
		// How many networks survive depends on where the cut falls. What must hold is that no more
		// than the five appear and that each counted record was filled.
		EXPECT_LE(n, 5u) << cut;
		for (size_t i = 0; i < n; i++) EXPECT_NE(records[i].frequency, 0) << cut;
	}
}

// ---- the file and its lines ------------------------------------------------------------------

TEST(SiteSurveyFile, QualityIsClampedAndTheCountBoundedByTheFile)
{
	std::vector<site_survey_record> records(3, empty_record());
	// The corners of the quality sum: no active time must not divide by zero, busy above active
	// must give 0 and not wrap around, and near the 64-bit limit a plain multiplication by 100
	// would overflow.
	struct {
		uint64_t active, busy;
		const char *quality;
	} cases[] = {{0, 5, "quality[0]"},
	             {100, 250, "quality[0]"},
	             {UINT64_MAX, UINT64_MAX / 4, "quality[75]"}};
	for (size_t i = 0; i < 3; i++) {
		// Without a frequency the record would count as empty and give no line.
		records[i].frequency = 2412;
		records[i].active = cases[i].active;
		records[i].busy = cases[i].busy;
	}
	std::string file = site_survey_file(records);
	auto lines = lines_of(site_survey_lines(file, false));
	ASSERT_EQ(lines.size(), 3u);
	for (size_t i = 0; i < 3; i++)
		EXPECT_NE(lines[i].find(cases[i].quality), std::string::npos) << lines[i];
	// a file cut inside the second record shows the first only; one longer than 256 records,
	// 256
	EXPECT_EQ(
	    lines_of(site_survey_lines(std::string_view(file).substr(0, 248 + 100), false)).size(),
	    1u);
	std::vector<site_survey_record> full(256, empty_record());
	// Every record needs a frequency to be printed, so that only the limit of 256 can shorten the
	// doubled file.
	for (auto &r : full) r.frequency = 5180;
	EXPECT_EQ(
	    lines_of(site_survey_lines(site_survey_file(full) + site_survey_file(full), false))
	        .size(),
	    256u);
	// texts without their NUL end inside their field
	std::string hostile = file;
	// Overwrites the first 194 bytes of the first record, which leaves its text fields there
	// without a NUL.
	memset(hostile.data(), 'A', 66 + 128);
	// The frequency lies at offsets 54 and 55, low byte first: 0x096c is 2412.
	hostile[54] = 0x6c; // frequency 2412 again
	hostile[55] = 0x09;
	auto first = lines_of(site_survey_lines(hostile.substr(0, 248), false));
	ASSERT_EQ(first.size(), 1u);
	// The bracket right after 32 letters shows that the text ended at the longest SSID and did not
	// run on into the next field.
	EXPECT_NE(first[0].find("SSID[" + std::string(32, 'A') + "]"), std::string::npos)
	    << first[0];
}

// ---- legacy driver results
// -----------------------------------------------------------------------

bytes legacy_result(size_t declared, unsigned freq, const std::string &ssid, const bytes &elements,
                    size_t ssid_length)
{
	// A result is a fixed part of 64 bytes, then the SSID, then the elements. The bytes that are
	// not set below stay zero.
	bytes r = zeros(64);
	r[2] = static_cast<unsigned char>(freq);
	r[3] = static_cast<unsigned char>(freq >> 8);
	r[6] = 0xa0; // noise -96
	// The signal as a distance above the noise: -96 + 40 gives the rssi of -56.
	r[7] = 40;
	r[10] = 0x11;
	for (int i = 0; i < 6; i++) r[13 + i] = static_cast<unsigned char>(0xa0 + i);
	r[19] = 54;
	// Passed in separately from the text, so that a test can announce an SSID longer than the one
	// that follows.
	r[35] = static_cast<unsigned char>(ssid_length);
	// One byte, so a caller's elements must stay within 255 bytes.
	r[36] = static_cast<unsigned char>(elements.size());
	// These two give a quality of 75: (200 - 50) / 200.
	r[48] = 200; // active 200, busy 50
	r[56] = 50;
	r = r + text(ssid) + elements;
	// A declared length of 0 stands for the true one. A result that really carries 0 has to be
	// altered after this function returns.
	size_t length = declared ? declared : r.size();
	uint16_t v = static_cast<uint16_t>(length);
	memcpy(r.data(), &v, 2); // the driver's own byte order
	return r;
}

// Runs the results from a buffer of their exact size and frees it before the records are read. The
// count is not handed back, so callers tell filled records by their frequency.
std::vector<site_survey_record> legacy(const bytes &results)
{
	auto *exact = new unsigned char[results.size()];
	memcpy(exact, results.data(), results.size());
	std::vector<site_survey_record> records;
	survey_legacy_results("wlan0", std::span(exact, results.size()), records);
	delete[] exact;
	return records;
}

TEST(SiteSurveyLegacy, ResultsGiveRecordsAndTheShortLines)
{
	// The first result has one element for each of the words WPA2, WME and MTIK. The second has
	// neither SSID nor elements and must be printed as hidden.
	bytes results =
	    legacy_result(0, 2437, "office",
	                  ie(48, {1, 0}) + vendor(ms, 2, {}) + vendor(0x000c42, 0, {}), 6) +
	    legacy_result(0, 5180, "", {}, 0);
	auto records = legacy(results);
	// With true, the lines take the legacy form: a lower-case BSSID, the channel without its raw
	// field, and no numsta or extcap.
	auto lines = lines_of(site_survey_lines(site_survey_file(records), true));
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], "[ 0] SSID[              office] BSSID[a0:a1:a2:a3:a4:a5] channel[ 6] "
	                    "frequency[2437] rssi[-56] noise[-96] active[200] busy[50] quality[75] "
	                    "beacon[0] cap[11] dtim[0] rate[54] enc[WPA2 WME MTIK]");
	// 34 characters reach just past the name, which is padded to 20 columns.
	EXPECT_EQ(lines[1].substr(0, 34), "[ 1] SSID[              hidden] BS");
}

// How far the damage reaches depends on what is wrong. A bad result length ends the walk, since
// the next result can't be found. A bad SSID length inside a sound result drops only that result,
// and elements that run past the end still leave the record. The 66-byte row is 64 + 2 bytes, its
// true size, so the good result behind it is found.
TEST(SiteSurveyLegacy, BadLengthsEndTheRecord)
{
	bytes good = legacy_result(0, 2412, "good", {}, 4);
	struct {
		const char *name;
		bytes results;
		std::vector<std::string> ssids;
	} cases[] = {
	    {"each result in turn",
	     good + legacy_result(0, 2412, "x", {}, 1) + good,
	     {"good", "x", "good"}},
	    {"zero length",
	     legacy_result(0, 2412, "good", {}, 4) +
	         [] {
		         auto z = legacy_result(0, 2412, "zero", {}, 4);
		         // The length is cleared afterwards because legacy_result takes a declared 0 as a
		         // request for the true length.
		         z[0] = z[1] = 0;
		         return z;
	         }() +
	         good,
	     {"good"}},
	    {"length past the results", good + legacy_result(500, 2412, "long", {}, 4), {"good"}},
	    {"length shorter than the fixed part",
	     good + legacy_result(40, 2412, "short", {}, 5),
	     {"good"}},
	    {"SSID of 33 bytes is left out",
	     good + legacy_result(0, 2412, std::string(33, 's'), {}, 33) + good,
	     {"good", "good"}},
	    {"SSID length past the result",
	     good + legacy_result(66, 2412, "ab", {}, 30) + good,
	     {"good", "good"}},
	    {"elements past the result",
	     good + legacy_result(0, 2412, "el", {48, 9, 1}, 2),
	     {"good", "el"}},
	    {"fewer than 64 bytes left", good + zeros(63), {"good"}},
	};
	for (const auto &c : cases) {
		auto records = legacy(c.results);
		std::vector<std::string> ssids;
		// The records include the unused ones, so only those with a frequency are compared.
		for (const auto &r : records)
			if (r.frequency) ssids.push_back(r.ssid);
		EXPECT_EQ(ssids, c.ssids) << c.name;
	}
}

} // namespace
