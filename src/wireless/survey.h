#pragma once
// The site survey: the neighbouring networks of one radio, as /tmp/site_survey holds them for the
// web pages (fixed-size records in host byte order) and as lines on standard error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct site_survey_record {
	char ssid[33];  // the mesh ID for a mesh point; empty for a hidden network
	char bssid[18]; // "xx:xx:xx:xx:xx:xx"
	uint8_t pad0;
	uint16_t channel;   // low byte the channel number, high bits the width flags
	uint16_t frequency; // MHz; 0 ends the list
	int16_t signal;
	int16_t noise;
	uint16_t beacon_period;
	uint16_t capability;
	uint16_t extcap; // the feature flags
	char enc[128];   // blank-separated words: security and width
	uint8_t pad1[2];
	int32_t rate_count;
	int32_t dtim_period;
	uint8_t pad2[4];
	uint64_t active;
	uint64_t busy;
	int16_t numsta; // -1 when the access point announces none
	char radioname[16];
	uint8_t pad3[6];
};
static_assert(sizeof(site_survey_record) == 248);
static_assert(offsetof(site_survey_record, channel) == 52);
static_assert(offsetof(site_survey_record, enc) == 66);
static_assert(offsetof(site_survey_record, rate_count) == 196);
static_assert(offsetof(site_survey_record, active) == 208);
static_assert(offsetof(site_survey_record, numsta) == 224);
static_assert(offsetof(site_survey_record, radioname) == 226);

inline constexpr size_t site_survey_records = 256;
inline constexpr const char *site_survey_path = "/tmp/site_survey";

// Channel-word flags.
enum : uint16_t {
	CHANNEL_HT40_CAPABLE = 0x2000,
	CHANNEL_40 = 0x1000,
	CHANNEL_80 = 0x1100,
	CHANNEL_160 = 0x1200,
	CHANNEL_160_CAPABLE = 0x0200,
};
// Feature flags.
enum : uint16_t {
	FEATURE_MESH = 0x01,
	FEATURE_HT = 0x02,
	FEATURE_VHT = 0x04,
	FEATURE_SECONDARY_CHANNEL = 0x08,
	FEATURE_BROADCOM = 0x10,
	FEATURE_MIKROTIK = 0x20,
	FEATURE_HE = 0x40,
};

// A record before its network fills it: zero, no announced station count.
site_survey_record empty_record();
// Adds a word to the record's word list unless it is there already or does not fit.
void add_survey_word(site_survey_record &r, const char *word);
// The information elements of one network, into its record; the rate figure is the rate_count
// field. An element whose length runs past the end ends the walk; an element outside its
// handler's bounds is passed over.
void parse_survey_elements(site_survey_record &r, std::span<const unsigned char> elements);

// The mac80211 survey of an interface: the channel survey and the scan results (recordings
// stand in for the kernel when given), into records (later networks than the last record
// overwrite it). The number of networks recorded.
size_t survey_mac80211(const char *ifname, std::span<const unsigned char> survey_recording,
                       std::span<const unsigned char> scan_recording,
                       std::vector<site_survey_record> &records);
// The legacy driver's results (the scan-result list of its private request), into records: the
// number of networks recorded.
size_t survey_legacy_results(const char *ifname, std::span<const unsigned char> results,
                             std::vector<site_survey_record> &records);

// The file's bytes for the records (all site_survey_records of them, unused ones zero).
std::string site_survey_file(const std::vector<site_survey_record> &records);
// The printed lines of a survey file's content, up to its first record without frequency; the
// legacy form has no station count and no feature flags.
std::string site_survey_lines(std::string_view file, bool legacy);
