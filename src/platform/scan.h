#pragma once
// The radios' scan results and channel survey: nl80211 over generic netlink, and the private
// scan-result request of the legacy drivers.
//
// With the environment variables WIFI_SURVEY_DUMP and WIFI_SCAN_DUMP set (the lab and the tests,
// which have no radios), the survey and scan answers come from those files instead of the kernel:
// nl80211 answers as the kernel sends them, netlink messages back to back (a recorded dump). They
// go through the same receive path as the kernel's answers.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct nl_msg;
struct nl_sock;

// The small generic-netlink layer the survey is written against. A recording, when not empty,
// stands in for the kernel: requests are not sent, and the recorded answers are read as if from
// the socket.
struct unl {
	nl_sock *sock = nullptr;
	int family_id = -1;
	std::span<const unsigned char> recording;
};
// 0, or -1 when the family is unknown or netlink cannot be reached.
int unl_genl_init(unl *u, const char *family);
int unl_genl_replay(unl *u, int family_id, std::span<const unsigned char> recording);
nl_msg *unl_genl_msg(unl *u, int cmd, bool dump);
// Sends msg (and frees it), then hands every answer to handler until the dump ends. 0 or -1.
int unl_request(unl *u, nl_msg *msg, int (*handler)(nl_msg *, void *), void *arg);
void unl_free(unl *u);

// One channel of the survey. Times of fewer than 8 bytes are zero-extended.
struct survey_channel {
	unsigned freq = 0;
	bool has_noise = false;
	int noise = 0;
	bool has_times = false;
	uint64_t active = 0;
	uint64_t busy = 0;
};
// One network of the scan results; bssid and elements point into the answer, valid during the
// call only. The elements are the probe response's, else the beacon's.
struct scanned_bss {
	const unsigned char *bssid = nullptr;
	unsigned freq = 0;
	unsigned beacon_interval = 0;
	unsigned capability = 0;
	int signal_mbm = 0;
	std::span<const unsigned char> elements;
};
using survey_callback = void (*)(const survey_channel &, void *);
using scan_callback = void (*)(const scanned_bss &, void *);

// The survey and scan dumps of an interface, each answer to the callback; an answer without its
// information or with malformed attributes is left out with the line the survey prints for it.
// An empty recording asks the kernel (or the file of the environment variable). False when
// nothing could be asked.
bool nl80211_get_survey(const char *ifname, std::span<const unsigned char> recording,
                        survey_callback on_channel, void *arg);
bool nl80211_get_scan(const char *ifname, std::span<const unsigned char> recording,
                      scan_callback on_bss, void *arg);

// The radio's own scan (iw dev IF scan; iwlist IF scan for legacy radios), run to its end; what
// it prints is not ours to print. Its exit status.
int wifi_scan_now(const char *ifname, bool legacy);
// A private wireless request of a legacy driver: the length of the answer in data, or -1.
int do80211priv(const char *ifname, int op, void *data, size_t len);
