#include "platform/qos.h"

#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <vector>

bool qos_level_known(long level)
{
	for (const auto &l : qos_levels)
		if (l.level == level) return true;
	return false;
}

static const struct {
	const char *service;
	unsigned long mask;
	int shift;
} mark_fields[] = {
    {"QOS", 0x0000ffff, 0},
    {"FORWARD", 0x000f0000, 16},
    {"HOTSPOT", 0x0f000000, 24},
};

std::string get_NFServiceMark(const char *service, long number)
{
	for (const auto &f : mark_fields) {
		if (strcmp(service, f.service) != 0) continue;
		unsigned long limit = f.mask >> f.shift;
		if (number < 0 || static_cast<unsigned long>(number) > limit) break;
		return vx_snprintf("0x%lx/0x%lx", static_cast<unsigned long>(number) << f.shift,
		                   f.mask);
	}
	return "";
}

std::string qos_nfmark(long level) { return get_NFServiceMark("QOS", level); }

std::string get_tcfmark(long level, int part)
{
	if (level < 0 || level > 0xffff) return "";
	return part == 1 ? vx_snprintf("0x%lx", level) : vx_snprintf("0x%lx", mark_fields[0].mask);
}

int get_mtu_val()
{
	auto mtu = parse_int(nvram_safe_get("wan_mtu"), 576, 9000);
	return mtu ? static_cast<int>(*mtu) : 1500;
}

// The share of the link rate each leaf is guaranteed (it may borrow up to the whole link) and
// its priority among the leaves; the rest of the tree is fixed by qos_levels.
static const struct {
	int level;
	int percent;
	int prio;
} leaf_shares[] = {
    {100, 50, 0}, {10, 25, 1}, {20, 15, 2}, {30, 7, 3}, {40, 3, 4},
};

// Unclassified traffic goes to the standard level (qos_default_classid).
static const char *default_minor = qos_default_classid + 2;

static const struct {
	const char *name;
	std::vector<std::string> args;
} leaf_disciplines[] = {
    {"sfq", {"sfq", "perturb", "10"}},
    {"fq_codel", {"fq_codel"}},
    {"pie", {"pie"}},
    {"codel", {"codel"}},
    {"cake", {"cake"}},
};

// may_miss: a removal of what may not be there (a device without a root discipline), whose
// complaint goes to the debug log.
static int tc(std::vector<std::string> args, bool may_miss = false)
{
	args.insert(args.begin(), "tc");
	return may_miss ? _evalpid_quiet(args) : _evalpid(args, nullptr, 0, nullptr);
}

static const std::vector<std::string> &leaf_discipline(const char *aqd)
{
	for (const auto &d : leaf_disciplines)
		if (aqd && d.name == std::string_view(aqd)) return d.args;
	refused("svqos_aqd", "leaf queue discipline");
	return leaf_disciplines[0].args;
}

static std::string kbit(long rate) { return std::to_string(std::max(rate, 1L)) + "kbit"; }

// The class parameters of one discipline type: guaranteed rate, link rate, priority, quantum.
static std::vector<std::string> class_params(bool hfsc, long rate, long link, int prio, int mtu)
{
	if (hfsc) return {"hfsc", "sc", "rate", kbit(rate), "ul", "rate", kbit(link)};
	return {"htb",
	        "rate",
	        kbit(rate),
	        "ceil",
	        kbit(link),
	        "prio",
	        std::to_string(prio),
	        "quantum",
	        std::to_string(mtu)};
}

static void shape_device(const char *dev, bool hfsc, int rate, int mtu,
                         const std::vector<std::string> &leaf)
{
	if (!dev || !valid_ifname(dev) || !ifexists(dev)) return;
	tc({"qdisc", "del", "dev", dev, "root"}, true);
	tc({"qdisc", "add", "dev", dev, "root", "handle", "1:", hfsc ? "hfsc" : "htb", "default",
	    default_minor});
	std::vector<std::string> root{"class", "add", "dev", dev, "parent", "1:", "classid", "1:1"};
	for (auto &p : class_params(hfsc, rate, rate, 0, mtu)) root.push_back(p);
	tc(root);
	for (const auto &s : leaf_shares) {
		std::string minor = std::to_string(s.level);
		std::vector<std::string> cls{"class",  "add", "dev",     dev,
		                             "parent", "1:1", "classid", "1:" + minor};
		for (auto &p : class_params(hfsc, long(rate) * s.percent / 100, rate, s.prio, mtu))
			cls.push_back(p);
		tc(cls);
		std::vector<std::string> q{"qdisc",  "add",        "dev",    dev,
		                           "parent", "1:" + minor, "handle", minor + ":"};
		q.insert(q.end(), leaf.begin(), leaf.end());
		tc(q);
	}
}

void init_qos(const char *type, int uplink, int downlink, const char *wandev, int mtu,
              const char *imq0, const char *aqd, const char *imq1)
{
	bool hfsc = type && strcmp(type, "hfsc") == 0;
	const auto &leaf = leaf_discipline(aqd);
	shape_device(wandev, hfsc, uplink, mtu, leaf);
	shape_device(imq0, hfsc, downlink, mtu, leaf);
	shape_device(imq1, hfsc, downlink, mtu, leaf);
}

void deinit_qos(const char *wandev, const char *imq0, const char *imq1)
{
	for (const char *dev : {wandev, imq0, imq1})
		if (dev && valid_ifname(dev) && ifexists(dev))
			tc({"qdisc", "del", "dev", dev, "root"}, true);
}

void init_ackprio(const char *wandev)
{
	if (!wandev || !valid_ifname(wandev)) return;
	// IPv4 with a 20-byte header, under 64 bytes in all, TCP, only the ACK flag set.
	tc({"filter", "add",   "dev",   wandev, "parent",   "1:",  "protocol", "ip",     "prio",
	    "1",      "u32",   "match", "ip",   "protocol", "6",   "0xff",     "match",  "u8",
	    "0x05",   "0x0f",  "at",    "0",    "match",    "u16", "0x0000",   "0xffc0", "at",
	    "2",      "match", "u8",    "0x10", "0xff",     "at",  "33",       "flowid", "1:100"});
}

bool u32_matches_marks(const char *dev)
{
	if (!dev || !valid_ifname(dev)) return false;
	const char *listing = "/tmp/.qos_filters";
	_evalpid({"tc", "filter", "show", "dev", dev}, listing, 0, nullptr);
	std::string filters = read_file(listing).value_or("");
	unlink(listing);
	return filters.find(" mark ") != std::string::npos;
}
