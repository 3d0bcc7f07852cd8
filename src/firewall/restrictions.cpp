// Access restrictions: up to 20 rules, each a group chain grp_N that selects its LAN hosts
// (by MAC, address, range or port) and sends them to a verdict, the filter chain advgrp_N
// (services, P2P, web hosts and URL words), and a jump from lan2wan while the rule is in
// force. The firewall start writes the jumps of the rules in force; cron switches them at the
// edges of their windows (filter add|del N) and filtersync repairs them every minute.
#include "firewall/firewall.h"

#include "boot/boot.h"

#include "platform/filters.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <unistd.h>

static constexpr int rule_count = 20;
// Cron reads /etc/cron.d, which leads here; it skips names with a dot, so the file is never
// read while write_file has it under its temporary name.
static const char *cron_dir = "/tmp/cron.d";
static const char *cron_path = "/tmp/cron.d/access_restrictions";
static constexpr std::string_view separator = "<&nbsp;>";
// The kernel's string match takes at most this many bytes.
static constexpr size_t string_match_max = 128;
// The webstr match takes the whole list in at most this many bytes; a longer one would make
// the kernel refuse the whole table.
static constexpr size_t webstr_max = 255;

// ---- schedules ---------------------------------------------------------------------------

// "H:M" as hour * 100 + minute.
static std::optional<int> clock_time(std::string_view text)
{
	size_t colon = text.find(':');
	if (colon == std::string_view::npos) return std::nullopt;
	auto hour = parse_int(text.substr(0, colon), 0, 23),
	     minute = parse_int(text.substr(colon + 1), 0, 59);
	if (!hour || !minute) return std::nullopt;
	return static_cast<int>(*hour * 100 + *minute);
}

// A days field: day numbers and ranges "a-b", comma-separated; days past 6 are ignored.
static std::optional<unsigned> day_set(std::string_view text)
{
	unsigned days = 0;
	for (const auto &item : words(text, ",")) {
		size_t dash = item.find('-');
		auto first = parse_int(item.substr(0, dash), 0, 99);
		auto last =
		    dash == std::string::npos ? first : parse_int(item.substr(dash + 1), 0, 99);
		if (!first || !last || *first > *last) return std::nullopt;
		for (long long d = *first; d <= std::min(*last, 6LL); d++) days |= 1u << d;
	}
	if (days == 0) return std::nullopt;
	return days;
}

std::optional<tod_schedule> parse_schedule(std::string_view text)
{
	auto parts = words(text);
	if (parts.size() != 3) return std::nullopt;
	auto start = clock_time(parts[0]), end = clock_time(parts[1]);
	auto days = day_set(parts[2]);
	if (!start || !end || !days) return std::nullopt;
	return tod_schedule{*start, *end, *days};
}

bool schedule_always(std::string_view text)
{
	return text == "0:0 23:59 0-0" || text == "0:0 23:59 0-6";
}

static bool on_day(unsigned days, int weekday) { return days & (1u << ((weekday + 7) % 7)); }

int schedule_state(std::string_view text, int now, int weekday)
{
	if (text.empty()) return 0;
	if (schedule_always(text)) return 1;
	auto s = parse_schedule(text);
	if (!s) return 0;
	bool in_force;
	if (s->start < s->end)
		in_force = on_day(s->days, weekday) && s->start <= now && now <= s->end;
	else // past midnight: today's window from its start, yesterday's up to its end
		in_force = (on_day(s->days, weekday) && now >= s->start) ||
		           (on_day(s->days, weekday - 1) && now <= s->end);
	return in_force ? 2 : 0;
}

static std::string days_field(unsigned days)
{
	std::string out;
	for (int d = 0; d <= 6; d++)
		if (days & (1u << d)) out += (out.empty() ? "" : ",") + std::to_string(d);
	return out;
}

std::string schedule_cron_lines(const tod_schedule &s, int n)
{
	// A window past midnight closes on the day after each day it opens.
	unsigned end_days = s.days;
	if (s.end <= s.start) end_days = ((s.days << 1) | (s.days >> 6)) & 0x7f;
	return vx_snprintf("%02d %2d * * %s root /sbin/filter add %d\n", s.start % 100,
	                   s.start / 100, days_field(s.days).c_str(), n) +
	       vx_snprintf("%02d %2d * * %s root /sbin/filter del %d\n", s.end % 100, s.end / 100,
	                   days_field(end_days).c_str(), n);
}

// The clock values, taken once per run.
struct clock_values {
	int now, weekday;
};

static clock_values clock_now()
{
	time_t t = time(nullptr);
	struct tm tm;
	localtime_r(&t, &tm);
	return {tm.tm_hour * 100 + tm.tm_min, tm.tm_wday};
}

static int rule_state(int n, const clock_values &c)
{
	return schedule_state(nvram_nget("filter_tod%d", n), c.now, c.weekday);
}

int tod_state(int n) { return rule_state(n, clock_now()); }

// ---- quoted words ------------------------------------------------------------------------

std::optional<std::string> restore_quoted(std::string_view text)
{
	std::string out = "\"";
	for (char c : text) {
		if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
		if (c == '"' || c == '\\') out += '\\';
		out += c;
	}
	return out + "\"";
}

// ---- the builder -------------------------------------------------------------------------

static void write_cron(const std::string &lines)
{
	if (lines.empty()) {
		unlink(cron_path);
		return;
	}
	// Cron gives its jobs a PATH without the system directories, where iptables is.
	std::string text = "PATH=/sbin:/bin:/usr/sbin:/usr/bin\n" + lines;
	if (make_private_dir(cron_dir, 0700) != 0 || write_file(cron_path, text) != 0)
		vx_loginfo("firewall", "cannot write %s: the schedules do not switch", cron_path);
}

// The lan2wan jumps of the rules in force, the rule state file and the cron file.
static void schedules_and_jumps()
{
	clock_values c = clock_now();
	std::string flags, cron;
	for (int n = 1; n <= rule_count; n++) {
		int in_force = 0;
		std::string key = fw_key("filter_tod%d", n), tod = nvram_safe_get(key);
		if (nvram_empty(fw_key("filter_rule%d", n))) {
			// no rule
		} else if (tod.empty()) {
			ipt_chain("lan2wan -j grp_%d", n);
		} else if (schedule_always(tod)) {
			ipt_chain("lan2wan -j grp_%d", n);
			in_force = 1;
		} else if (auto s = parse_schedule(tod)) {
			cron += schedule_cron_lines(*s, n);
			if (schedule_state(tod, c.now, c.weekday) == 2) {
				ipt_chain("lan2wan -j grp_%d", n);
				in_force = 1;
			}
		} else {
			refused(key.c_str(), "schedule");
		}
		flags += in_force ? "1," : "0,";
	}
	// The windows' edges switch within a minute, also after a clock change (the time is
	// set after the boot's firewall start).
	if (!cron.empty()) cron += "* * * * * root /sbin/filtersync\n";
	if (write_file(rule_state_path, flags) != 0)
		vx_loginfo("firewall", "cannot write %s: rules cannot be switched",
		           rule_state_path);
	write_cron(cron);
}

// One rule's view of its key: the hosts' interfaces, the verdict, the chain numbers.
struct group {
	int n;
	std::vector<std::string> ifaces; // empty: any
	std::string verdict;
};

// "grp_N [-i J] <match> -j V", once per interface of the rule or once for any.
static void group_rule(const group &g, const std::string &match)
{
	if (g.ifaces.empty()) ipt_chain("grp_%d %s -j %s", g.n, match.c_str(), g.verdict.c_str());
	for (const auto &j : g.ifaces)
		ipt_chain("grp_%d -i %s %s -j %s", g.n, j.c_str(), match.c_str(),
		          g.verdict.c_str());
}

static void mac_hosts(const group &g)
{
	std::string key = fw_key("filter_mac_grp%d", g.n), list = nvram_safe_get(key);
	if (list.empty()) return;
	insmod("ipt_mac xt_mac");
	ipt_from_key(key.c_str());
	// A frame's destination MAC is the router's: only the source names a LAN host.
	for (const auto &mac : words(list))
		if (fw_ok(field::mac, mac, key.c_str()))
			group_rule(g, "-m mac --mac-source " + mac);
}

// The blocks of one host entry: a host number, an address, or a range of two of either kind.
static std::vector<std::string> host_blocks(const std::string &entry, const fw_inputs &in,
                                            const char *key)
{
	auto address = [&](const std::string &side, bool numbers) -> std::optional<std::string> {
		if (!numbers) {
			if (!fw_ok(field::addr, side, key)) return std::nullopt;
			return side;
		}
		if (!fw_ok(field::host, side, key) ||
		    !fw_ok(field::addr, in.lan_prefix + side, key))
			return std::nullopt;
		return in.lan_prefix + side;
	};
	size_t dash = entry.find('-');
	if (dash == std::string::npos) {
		if (entry == "0") return {};
		auto host = address(entry, entry.find('.') == std::string::npos);
		if (!host) return {};
		return {*host};
	}
	std::string first = entry.substr(0, dash), last = entry.substr(dash + 1);
	bool numbers = first.find('.') == std::string::npos || last.find('.') == std::string::npos;
	if ((numbers && first == "0" && last == "0") ||
	    (!numbers && first == "0.0.0.0" && last == "0.0.0.0"))
		return {};
	auto a = address(first, numbers), b = address(last, numbers);
	if (!a || !b) return {};
	return words(range_to_cidr(*a, *b));
}

static void address_hosts(const group &g, const fw_inputs &in)
{
	std::string key = fw_key("filter_ip_grp%d", g.n);
	ipt_from_key(key.c_str());
	for (const auto &entry : words(nvram_safe_get(key))) {
		for (const auto &block : host_blocks(entry, in, key.c_str())) {
			group_rule(g, "-s " + block);
			group_rule(g, "-d " + block);
		}
	}
}

static void port_hosts(const group &g)
{
	std::string key = fw_key("filter_dport_grp%d", g.n);
	ipt_from_key(key.c_str());
	for (const auto &entry : words(nvram_safe_get(key))) {
		auto proto = getentrybyidx(entry, 0), first = getentrybyidx(entry, 1),
		     last = getentrybyidx(entry, 2);
		if (!proto || !first || !last || *proto == "disable") continue;
		if (!one_of(*proto, {"tcp", "udp", "both"})) {
			refused(key.c_str(), "firewall rule");
			continue;
		}
		auto span = port_span(*first, *last, key.c_str());
		if (!span) continue;
		if (*proto != "udp") group_rule(g, "-p tcp --dport " + *span);
		if (*proto != "tcp") group_rule(g, "-p udp --dport " + *span);
	}
}

// ---- the filters of advgrp_N -------------------------------------------------------------

static const struct {
	const char *service, *network;
} telemetry[] = {
#include "firewall/telemetry.def"
    {nullptr, nullptr},
};

// The networks of a telemetry service: false when name is none.
static bool telemetry_rules(int n, const std::string &name, const fw_targets &t)
{
	if (name != "windows-telemetry" && name != "ad-telemetry" && name != "ubnt-telemetry")
		return false;
	if (name == "windows-telemetry") nvram_set("dnsmasq_ms_telemetry", "1");
	if (name == "ubnt-telemetry") nvram_set("dnsmasq_ubnt_telemetry", "1");
	for (const auto &row : telemetry)
		if (row.service && name == row.service &&
		    fw_ok(field::net, row.network, row.service))
			ipt_chain("advgrp_%d -d %s -j %s", n, row.network, t.reject.c_str());
	return true;
}

static void bittorrent_layer7(int n, const fw_targets &t)
{
	ipt_chain("advgrp_%d -m length --length 0:550 -m layer7 --l7proto bt -j %s", n,
	          t.reject.c_str());
	ipt_chain("advgrp_%d -m layer7 --l7proto bt1 -j %s", n, t.reject.c_str());
	ipt_chain("advgrp_%d -m layer7 --l7proto bt2 -j %s", n, t.reject.c_str());
}

static void service_rules(int n, const fw_targets &t)
{
	std::string key = fw_key("filter_port_grp%d", n), names = nvram_safe_get(key);
	if (names.empty()) return;
	ipt_from_key(key.c_str());
	auto services = get_filter_services();
	std::string_view rest = names;
	while (!rest.empty()) {
		std::string_view name = rest.substr(0, rest.find(separator));
		rest.remove_prefix(std::min(rest.size(), name.size() + separator.size()));
		const filter_service *def = nullptr;
		for (const auto &s : services)
			if (s.name == name) def = &s;
		if (!def) {
			if (!name.empty()) refused(key.c_str(), "service name");
			continue;
		}
		const char *port = def->port.c_str();
		if (def->protocol == "tcp" || def->protocol == "both")
			ipt_chain("advgrp_%d -p tcp --dport %s -j %s", n, port,
			          t.tcp_reject.c_str());
		if (def->protocol == "udp" || def->protocol == "both")
			ipt_chain("advgrp_%d -p udp --dport %s -j %s", n, port, t.reject.c_str());
		if (def->protocol == "icmp")
			ipt_chain("advgrp_%d -p icmp -j %s", n, t.reject.c_str());
		nvram_set("dnsmasq_telemetry", "0");
		if (telemetry_rules(n, def->name, t)) continue;
		if (def->protocol == "l7") {
			std::string proto = def->name;
			for (char &c : proto)
				c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
			if (!valid_service_name(proto)) {
				refused(key.c_str(), "layer-7 protocol");
				continue;
			}
			insmod("ipt_layer7 xt_layer7");
			ipt_chain("advgrp_%d -m layer7 --l7proto %s -j %s", n, proto.c_str(),
			          t.reject.c_str());
		}
		const char *option = def->protocol == "p2p" ? p2p_option(def->name) : nullptr;
		if (!option) continue;
		insmod("ipt_ipp2p xt_ipp2p");
		ipt_chain("advgrp_%d -m ipp2p --%s -j %s", n, option, t.reject.c_str());
		if (std::string_view(option) == "bit") {
			insmod("ipt_layer7 xt_layer7");
			bittorrent_layer7(n, t);
		}
	}
}

static void p2p_rules(int n, const fw_targets &t)
{
	static const char *ipp2p[] = {"edk",  "dc",    "gnu",  "kazaa", "bit",   "apple",
	                              "soul", "winmx", "ares", "mute",  "waste", "xdcc"};
	// Protocol, then layer-7 name; the TCP ones are reset.
	static const struct {
		bool tcp;
		const char *proto;
	} layer7[] = {
	    {true, "ares"},         {false, "bt4"},          {false, "bt1"},
	    {false, "bittorrent"},  {false, "bt2"},          {true, "gnutella"},
	    {false, "applejuice"},  {true, "directconnect"}, {true, "soulseek"},
	    {true, "openft"},       {false, "fasttrack"},    {false, "imesh"},
	    {false, "audiogalaxy"}, {true, "bearshare"},     {false, "edonkey"},
	    {false, "freenet"},     {false, "gnucleuslan"},  {false, "goboogy"},
	    {false, "hotline"},     {true, "mute"},          {true, "napster"},
	    {true, "soribada"},     {false, "tesla"},
	};
	if (!nvram_nmatch("1", "filter_p2p_grp%d", n)) return;
	insmod("ipt_layer7 xt_layer7 ipt_ipp2p xt_ipp2p");
	for (const char *option : ipp2p)
		ipt_chain("advgrp_%d -m ipp2p --%s -j %s", n, option, t.reject.c_str());
	ipt_chain("advgrp_%d -m length --length 0:550 -m layer7 --l7proto bt -j %s", n,
	          t.reject.c_str());
	for (const auto &l : layer7)
		ipt_chain("advgrp_%d%s -m layer7 --l7proto %s -j %s", n, l.tcp ? " -p tcp" : "",
		          l.proto, l.tcp ? t.tcp_reject.c_str() : t.reject.c_str());
}

// The web host (URL word) rules: one webstr rule over the whole list, and a string rule for
// each piece that ends with the separator.
static void web_rules(int n, const char *format, const char *option, const fw_targets &t)
{
	std::string key = fw_key(format, n), list = nvram_safe_get(key);
	if (list.empty()) return;
	ipt_from_key(key.c_str());
	const char *reject = t.tcp_reject.c_str();
	insmod("ipt_webstr");
	auto whole = restore_quoted(list);
	if (!whole)
		refused(key.c_str(), "web filter");
	else if (list.size() > webstr_max)
		vx_loginfo("firewall",
		           "%s: %zu bytes are more than the webstr match takes (%zu): "
		           "its rule left out",
		           key.c_str(), list.size(), webstr_max);
	else
		ipt_chain("advgrp_%d -p tcp -m webstr --%s %s -j %s", n, option, whole->c_str(),
		          reject);
	std::string_view rest = list;
	for (size_t end; (end = rest.find(separator)) != std::string_view::npos;
	     rest.remove_prefix(end + separator.size())) {
		std::string_view piece = rest.substr(0, end);
		for (std::string_view scheme : {"https://", "http://"})
			if (piece.starts_with(scheme)) piece.remove_prefix(scheme.size());
		if (piece.empty()) continue;
		auto quoted = restore_quoted(piece);
		if (!quoted) {
			refused(key.c_str(), "web filter");
		} else if (piece.size() > string_match_max) {
			vx_loginfo("firewall",
			           "%s: a piece of %zu bytes is longer than a string "
			           "match takes (%zu): left out",
			           key.c_str(), piece.size(), string_match_max);
		} else {
			ipt_chain(
			    "advgrp_%d -p tcp -m string --string %s --algo bm --from 1 --to 600 "
			    "-j %s",
			    n, quoted->c_str(), reject);
		}
	}
}

// The verdict of rule n ("" for a rule without a group chain) and its interfaces.
static std::optional<group> rule_group(int n, const std::string &record, const fw_inputs &in)
{
	std::string key = fw_key("filter_rule%d", n);
	std::string status = find_match_pattern(record, "$STAT:", "");
	if (status.empty()) return std::nullopt;
	auto value = parse_int(status, 0, 99);
	if (!value || (*value != 1 && *value != 2)) return std::nullopt;
	group g{n, {}, *value == 1 || n == 14 ? in.target.drop : fw_key("advgrp_%d", n)};
	std::string ifaces = find_match_pattern(record, "$IF:", "");
	if (ifaces.empty() || ifaces == "Any") return g;
	// One bad name and the rule's reach is unknown: without it the rule would hold on
	// other interfaces than its owner chose, so the rule is left out.
	for (const auto &j : words(ifaces, " ,")) {
		if (!fw_ok(field::ifname, j, key.c_str())) return std::nullopt;
		g.ifaces.push_back(j);
	}
	if (g.ifaces.empty()) return std::nullopt;
	return g;
}

void build_access_restrictions(const fw_inputs &in)
{
	schedules_and_jumps();
	nvram_set("dnsmasq_ms_telemetry", "0");
	nvram_set("dnsmasq_ubnt_telemetry", "0");
	for (int n = 1; n <= rule_count; n++) {
		std::string record = nvram_nget("filter_rule%d", n);
		if (record.empty()) continue;
		ipt_from_key(fw_key("filter_rule%d", n).c_str());
		auto g = rule_group(n, record, in);
		if (!g) continue;
		mac_hosts(*g);
		address_hosts(*g, in);
		port_hosts(*g);
		service_rules(n, in.target);
		p2p_rules(n, in.target);
		web_rules(n, "filter_web_host%d", "host", in.target);
		web_rules(n, "filter_web_url%d", "url", in.target);
		ipt_from_key(nullptr);
	}
}

// ---- the toggles -------------------------------------------------------------------------

static bool jump_present(const std::string &chain)
{
	return eval_quiet("iptables", "-C", "lan2wan", "-j", chain) == 0;
}

bool toggle_rule(int value, int n)
{
	if (n < 1 || n > rule_count || nvram_empty(fw_key("filter_rule%d", n))) {
		vx_loginfo("firewall", "access rule %d is not configured: not switched", n);
		return false;
	}
	if (!lock_firewall(false)) {
		vx_loginfo("firewall", "access rule %d not switched: no firewall lock", n);
		return false;
	}
	bool done = false;
	std::string chain = fw_key("grp_%d", n);
	if (update_rule_state(value, n) < 0) {
		vx_loginfo("firewall", "access rule %d not switched: no rule state in %s", n,
		           rule_state_path);
	} else {
		if (value) {
			// Never deleted first: between a delete and an insert its hosts would pass.
			done = jump_present(chain) ||
			       eval_va("iptables", "-I", "lan2wan", "-j", chain) == 0;
		} else {
			for (int k = 0; k < rule_count && jump_present(chain); k++)
				eval_va("iptables", "-D", "lan2wan", "-j", chain);
			done = !jump_present(chain);
		}
		if (!done) {
			update_rule_state(!value, n);
			vx_loginfo("firewall",
			           "access rule %d could not be switched: left as it was", n);
		}
	}
	unlock_firewall();
	return done;
}

int filter_main(int argc, char **argv)
{
	if (argc < 3) {
		fputs("usage: filter [add|del] number\n", stderr);
		return -1;
	}
	auto n = parse_int(argv[2], -1000000, 1000000);
	if (!n) {
		fputs("usage: filter [add|del] number\n", stderr);
		return -1;
	}
	if (*n <= 0) return 0;
	std::string_view action = argv[1];
	if (action == "add") return toggle_rule(1, static_cast<int>(*n)) ? 0 : 1;
	if (action == "del") return toggle_rule(0, static_cast<int>(*n)) ? 0 : 1;
	return 0;
}

int filtersync_main(int, char **)
{
	if (!f_exists(rule_state_path)) return 0;
	clock_values c = clock_now();
	// The fast-path engine would carry flows past a changed jump: off while the jumps change.
	bool engine = !nvram_match("sfe", "0"), engine_stopped = false;
	for (int n = 1; n <= rule_count; n++) {
		// A rule without a schedule is in force from the firewall start on: not ours.
		if (nvram_empty(fw_key("filter_rule%d", n)) ||
		    nvram_empty(fw_key("filter_tod%d", n)))
			continue;
		int state = rule_state(n, c);
		std::string enabled = fw_key("tod%d_enabled", n);
		bool on = nvram_match(enabled, "1");
		if ((state == 2 && on) || (state != 2 && !on) || state == 1) continue;
		if (engine && !engine_stopped) {
			stop_sfe();
			engine_stopped = true;
		}
		// One that cannot be switched (a held lock: ten seconds each) ends this run; the
		// next one, a minute later, tries again.
		if (!toggle_rule(state == 2, n)) break;
		if (state == 2)
			nvram_set(enabled, "1");
		else
			nvram_unset(enabled);
	}
	if (engine_stopped) start_sfe();
	return 0;
}
