#include "platform/scan.h"

#include "platform/base.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
// after net/if.h, which it then leaves alone
#include <linux/nl80211.h>
#include <linux/wireless.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// ---- the generic-netlink layer -----------------------------------------------------------------
namespace
{

// The answers not yet read of the recording being replayed. The program is single-threaded and
// one request runs at a time.
std::span<const unsigned char> unread;

// libnl's read of the socket, replaced: the whole recording in one read, then nothing (the end
// of the answers, as when the kernel's dump ends).
int read_recording(nl_sock *, sockaddr_nl *from, unsigned char **buf, ucred **creds)
{
	if (creds) *creds = nullptr;
	if (unread.empty()) return 0;
	*buf = static_cast<unsigned char *>(malloc(unread.size()));
	if (!*buf) return -NLE_NOMEM;
	memcpy(*buf, unread.data(), unread.size());
	memset(from, 0, sizeof *from);
	from->nl_family = AF_NETLINK;
	int n = static_cast<int>(unread.size());
	unread = {};
	return n;
}

} // namespace

int unl_genl_init(unl *u, const char *family)
{
	*u = {};
	u->sock = nl_socket_alloc();
	if (!u->sock) return -1;
	if (genl_connect(u->sock) == 0) u->family_id = genl_ctrl_resolve(u->sock, family);
	if (u->family_id >= 0) return 0;
	unl_free(u);
	return -1;
}

int unl_genl_replay(unl *u, int family_id, std::span<const unsigned char> recording)
{
	*u = {};
	u->sock = nl_socket_alloc();
	if (!u->sock) return -1;
	u->family_id = family_id;
	u->recording = recording;
	// The recorded answers carry the sequence numbers of the exchange they were taken from.
	nl_socket_disable_seq_check(u->sock);
	nl_cb *cb = nl_socket_get_cb(u->sock);
	nl_cb_overwrite_recv(cb, read_recording);
	nl_cb_put(cb);
	return 0;
}

nl_msg *unl_genl_msg(unl *u, int cmd, bool dump)
{
	nl_msg *msg = nlmsg_alloc();
	if (msg && !genlmsg_put(msg, 0, 0, u->family_id, 0, dump ? NLM_F_DUMP : 0,
	                        static_cast<uint8_t>(cmd), 0)) {
		nlmsg_free(msg);
		return nullptr;
	}
	return msg;
}

int unl_request(unl *u, nl_msg *msg, int (*handler)(nl_msg *, void *), void *arg)
{
	if (!msg) return -1;
	nl_socket_modify_cb(u->sock, NL_CB_VALID, NL_CB_CUSTOM, handler, arg);
	int status = 0;
	if (u->recording.empty()) {
		status = nl_send_auto(u->sock, msg) >= 0 ? 0 : -1;
	} else {
		unread = u->recording;
	}
	if (status == 0) status = nl_recvmsgs_default(u->sock) >= 0 ? 0 : -1;
	unread = {};
	nlmsg_free(msg);
	return status;
}

void unl_free(unl *u)
{
	if (u->sock) nl_socket_free(u->sock);
	*u = {};
}

// ---- survey and scan dumps ---------------------------------------------------------------------
namespace
{

// What an attribute must hold: libnl refuses a message whose attribute is shorter than its type
// (or minlen), so that nothing is read past one.
struct attribute_rule {
	int attribute;
	uint16_t type;
	uint16_t minlen = 0;
};
template <int max>
std::array<nla_policy, max + 1> policy(std::initializer_list<attribute_rule> rules)
{
	std::array<nla_policy, max + 1> table{};
	for (const auto &rule : rules) {
		table[rule.attribute].type = rule.type;
		table[rule.attribute].minlen = rule.minlen;
	}
	return table;
}

// The attributes of one nl80211 answer; false for a message too short to hold its headers.
bool parse_answer(nl_msg *msg, nlattr **tb, const nla_policy *policy)
{
	nlmsghdr *header = nlmsg_hdr(msg);
	if (!genlmsg_valid_hdr(header, 0)) return false;
	auto *gnlh = static_cast<genlmsghdr *>(nlmsg_data(header));
	return nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0),
	                 policy) == 0;
}

// An unsigned value of up to 8 bytes, zero-extended (host order, as the kernel sends it).
uint64_t widened(const nlattr *a)
{
	uint64_t value = 0;
	size_t n = std::min<size_t>(static_cast<size_t>(nla_len(a)), sizeof value);
	memcpy(&value, nla_data(a), n);
	return value;
}

struct survey_request {
	survey_callback on_channel;
	void *arg;
};

int on_survey(nl_msg *msg, void *arg)
{
	static const auto answer =
	    policy<NL80211_ATTR_MAX>({{NL80211_ATTR_SURVEY_INFO, NLA_NESTED}});
	static const auto info_policy = policy<NL80211_SURVEY_INFO_MAX>(
	    {{NL80211_SURVEY_INFO_FREQUENCY, NLA_U32}, {NL80211_SURVEY_INFO_NOISE, NLA_U8}});
	nlattr *tb[NL80211_ATTR_MAX + 1];
	nlattr *info[NL80211_SURVEY_INFO_MAX + 1];
	if (!parse_answer(msg, tb, answer.data()) || !tb[NL80211_ATTR_SURVEY_INFO] ||
	    nla_parse_nested(info, NL80211_SURVEY_INFO_MAX, tb[NL80211_ATTR_SURVEY_INFO],
	                     info_policy.data()) < 0 ||
	    !info[NL80211_SURVEY_INFO_FREQUENCY])
		return NL_SKIP;
	survey_channel c;
	c.freq = nla_get_u32(info[NL80211_SURVEY_INFO_FREQUENCY]);
	if (info[NL80211_SURVEY_INFO_NOISE]) {
		c.has_noise = true;
		c.noise = static_cast<int8_t>(nla_get_u8(info[NL80211_SURVEY_INFO_NOISE]));
	}
	if (info[NL80211_SURVEY_INFO_TIME] && info[NL80211_SURVEY_INFO_TIME_BUSY]) {
		c.has_times = true;
		c.active = widened(info[NL80211_SURVEY_INFO_TIME]);
		c.busy = widened(info[NL80211_SURVEY_INFO_TIME_BUSY]);
	}
	auto *request = static_cast<survey_request *>(arg);
	request->on_channel(c, request->arg);
	return NL_SKIP;
}

struct scan_request {
	scan_callback on_bss;
	void *arg;
};

int on_scan(nl_msg *msg, void *arg)
{
	static const auto answer = policy<NL80211_ATTR_MAX>({{NL80211_ATTR_BSS, NLA_NESTED}});
	static const auto bss_policy =
	    policy<NL80211_BSS_MAX>({{NL80211_BSS_BSSID, NLA_UNSPEC, 6},
	                             {NL80211_BSS_FREQUENCY, NLA_U32},
	                             {NL80211_BSS_BEACON_INTERVAL, NLA_U16},
	                             {NL80211_BSS_CAPABILITY, NLA_U16},
	                             {NL80211_BSS_SIGNAL_MBM, NLA_U32}});
	nlattr *tb[NL80211_ATTR_MAX + 1];
	nlattr *bss[NL80211_BSS_MAX + 1];
	if (!parse_answer(msg, tb, answer.data()) || !tb[NL80211_ATTR_BSS]) {
		fprintf(stderr, "bss info missing!\n");
		return NL_SKIP;
	}
	if (nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], bss_policy.data()) < 0) {
		fprintf(stderr, "failed to parse nested attributes!\n");
		return NL_SKIP;
	}
	// Frequency 0 marks the end of the survey's list: a network without one is left out.
	if (!bss[NL80211_BSS_FREQUENCY] || nla_get_u32(bss[NL80211_BSS_FREQUENCY]) == 0) {
		fprintf(stderr, "bss info missing!\n");
		return NL_SKIP;
	}
	scanned_bss b;
	b.freq = nla_get_u32(bss[NL80211_BSS_FREQUENCY]);
	if (bss[NL80211_BSS_BSSID])
		b.bssid = static_cast<const unsigned char *>(nla_data(bss[NL80211_BSS_BSSID]));
	if (bss[NL80211_BSS_BEACON_INTERVAL])
		b.beacon_interval = nla_get_u16(bss[NL80211_BSS_BEACON_INTERVAL]);
	if (bss[NL80211_BSS_CAPABILITY]) b.capability = nla_get_u16(bss[NL80211_BSS_CAPABILITY]);
	if (bss[NL80211_BSS_SIGNAL_MBM])
		b.signal_mbm = static_cast<int32_t>(nla_get_u32(bss[NL80211_BSS_SIGNAL_MBM]));
	nlattr *ies = bss[NL80211_BSS_INFORMATION_ELEMENTS] ? bss[NL80211_BSS_INFORMATION_ELEMENTS]
	                                                    : bss[NL80211_BSS_BEACON_IES];
	if (ies)
		b.elements = {static_cast<const unsigned char *>(nla_data(ies)),
		              static_cast<size_t>(nla_len(ies))};
	auto *request = static_cast<scan_request *>(arg);
	request->on_bss(b, request->arg);
	return NL_SKIP;
}

// One nl80211 dump request for the interface: from the recording when one is given or named by
// the environment variable, else from the kernel.
bool dump_request(const char *ifname, int cmd, std::span<const unsigned char> recording,
                  const char *variable, int (*handler)(nl_msg *, void *), void *arg)
{
	if (!ifname || !valid_ifname(ifname)) return false;
	const char *file = getenv(variable);
	std::optional<std::string> recorded;
	if (recording.empty() && file) {
		recorded = read_file(file);
		if (!recorded) return false;
		recording = {reinterpret_cast<const unsigned char *>(recorded->data()),
		             recorded->size()};
	}
	unl u;
	// A recording stands for the kernel's answers; the family number it was made with does not
	// matter to the receive path.
	int started =
	    recording.empty() ? unl_genl_init(&u, "nl80211") : unl_genl_replay(&u, 0x1c, recording);
	if (started < 0) return false;
	nl_msg *msg = unl_genl_msg(&u, cmd, true);
	unsigned ifindex = recording.empty() ? if_nametoindex(ifname) : 1;
	bool asked = false;
	if (msg && ifindex && nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex) == 0)
		asked = unl_request(&u, msg, handler, arg) == 0;
	else if (msg)
		nlmsg_free(msg);
	unl_free(&u);
	return asked;
}

} // namespace

bool nl80211_get_survey(const char *ifname, std::span<const unsigned char> recording,
                        survey_callback on_channel, void *arg)
{
	survey_request request{on_channel, arg};
	return dump_request(ifname, NL80211_CMD_GET_SURVEY, recording, "WIFI_SURVEY_DUMP",
	                    on_survey, &request);
}

bool nl80211_get_scan(const char *ifname, std::span<const unsigned char> recording,
                      scan_callback on_bss, void *arg)
{
	scan_request request{on_bss, arg};
	return dump_request(ifname, NL80211_CMD_GET_SCAN, recording, "WIFI_SCAN_DUMP", on_scan,
	                    &request);
}

// ---- the radio's own scan and the legacy drivers' results ------------------------------------

int wifi_scan_now(const char *ifname, bool legacy)
{
	if (!ifname || !valid_ifname(ifname)) return -1;
	std::vector<std::string> argv = legacy
	                                    ? std::vector<std::string>{"iwlist", ifname, "scan"}
	                                    : std::vector<std::string>{"iw", "dev", ifname, "scan"};
	// Left running, the runner points its output at /dev/null; the survey waits for its end.
	pid_t pid;
	if (_evalpid(argv, nullptr, 0, &pid) != 0) return -1;
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR) return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int do80211priv(const char *ifname, int op, void *data, size_t len)
{
	if (!ifname || !valid_ifname(ifname) || len > UINT16_MAX) return -1;
	iwreq request;
	memset(&request, 0, sizeof request);
	strncpy(request.ifr_name, ifname, IFNAMSIZ - 1);
	request.u.data.pointer = data;
	request.u.data.length = static_cast<uint16_t>(len);
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0) return -1;
	int status = ioctl(s, op, &request);
	close(s);
	if (status < 0) return -1;
	return std::min<int>(request.u.data.length, static_cast<int>(len));
}
