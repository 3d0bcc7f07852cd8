// Handing the rule sets to the kernel: extensions the kernel lacks are left out (asked of the
// kernel, one probe per extension, the answers kept for the boot), a failed load leaves the
// safe rule set in place.
#include "firewall/firewall.h"

#include "platform/capture.h"
#include "platform/kernel.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>
#include <unistd.h>

// One family's loader and the files it is handed.
struct rule_family {
	const char *name;    // in the answers file
	const char *restore; // the loader
	const char *reduced; // the rule set less the lines the kernel cannot load
	const char *safe;    // the safe rule set
	const char *probe;   // a one-rule probe
	bool noflush;        // the file holds commands over the tables as they are
};

static const rule_family ipv4{"ipv4",           "iptables-restore", "/tmp/.ipt.kernel",
                              "/tmp/.ipt.safe", "/tmp/.ipt.probe",  false};
// The IPv6 file holds the commands the rule set is made of (flush, create, append), so it
// leaves alone what it does not name, as those commands would.
static const rule_family ipv6{
    "ipv6", "ip6tables-restore", "/tmp/.ipt6.kernel", "/tmp/.ipt6.safe", "/tmp/.ipt6.probe", true};
static const char *ipv6_filter_path = "/tmp/.ipt6.filter";

// The restore's error text reduced to the line that says what failed.
static std::string error_line(const std::string &err)
{
	for (const auto &line : words(err, "\n"))
		if (line.find("Try `") == std::string::npos) return line;
	return err;
}

static int restore(const rule_family &f, const char *path, std::string *err, bool flush_all,
                   bool test = false)
{
	std::vector<std::string> argv{f.restore};
	if (f.noflush && !flush_all) argv.push_back("--noflush");
	if (test) argv.push_back("--test");
	argv.push_back(path);
	return eval_capture_stderr(argv, err);
}

// ---- what the kernel can load ------------------------------------------------------------
// Answers are kept in a file only root can reach (a planted "missing" would open the
// firewall), under the kernel facts they were asked of: a new boot, kernel or module set asks
// again.

struct extension {
	std::string family, table, kind, name; // kind: "-m" or "-j"
	bool operator<(const extension &o) const
	{
		return std::tie(family, table, kind, name) <
		       std::tie(o.family, o.table, o.kind, o.name);
	}
};

static const char *answers_dir = "/tmp/.fw_answers";
static const char *answers_path = "/tmp/.fw_answers/extensions";

static struct {
	bool read, changed;
	std::map<extension, bool> has;
} answers;

static std::map<extension, bool> &known()
{
	if (answers.read) return answers.has;
	answers.read = true;
	if (make_private_dir(answers_dir, 0700) != 0) return answers.has;
	auto lines = words(read_file(answers_path).value_or(""), "\n");
	if (lines.empty() || lines[0] != kernel_facts_key()) return answers.has;
	for (size_t n = 1; n < lines.size(); n++) {
		auto w = words(lines[n]);
		if (w.size() == 5) answers.has[{w[0], w[1], w[2], w[3]}] = w[4] == "1";
	}
	return answers.has;
}

static void keep_answers()
{
	if (!answers.changed || make_private_dir(answers_dir, 0700) != 0) return;
	std::string text = kernel_facts_key() + "\n";
	for (const auto &[ext, has] : answers.has)
		text += ext.family + " " + ext.table + " " + ext.kind + " " + ext.name +
		        (has ? " 1\n" : " 0\n");
	if (write_file(answers_path, text, 0600) == 0) answers.changed = false;
}

static void answer(const extension &ext, bool has)
{
	auto &k = known();
	auto found = k.find(ext);
	if (found != k.end() && found->second == has) return;
	k[ext] = has;
	answers.changed = true;
}

static const char *probe_chain(const std::string &table)
{
	return table == "nat" ? "PREROUTING" : table == "mangle" ? "PREROUTING" : "INPUT";
}

// A one-rule test: the kernel (or the tool) lacks the extension when it cannot load it. Any
// other complaint (a bare probe misses the options) means it is there. 1 when it has it, 0
// when it lacks it, -1 when that is not known and not to be asked (ask false).
static int kernel_has(const rule_family &f, const extension &ext, bool ask)
{
	auto &k = known();
	auto found = k.find(ext);
	if (found != k.end()) return found->second;
	if (!ask) return -1;
	std::string probe = "*" + ext.table + "\n-A " + probe_chain(ext.table) + " " + ext.kind +
	                    " " + ext.name + "\nCOMMIT\n";
	std::string err;
	bool has = true;
	if (write_file(f.probe, probe) == 0) {
		restore(f, f.probe, &err, false, true);
		has = err.find("Couldn't load") == std::string::npos;
		unlink(f.probe);
	}
	answer(ext, has);
	return has;
}

using chain_set = std::set<std::string, std::less<>>;

// Calls use(kind, name) for the extensions one rule line uses: every match ("-m"), and every
// target ("-j") that is no chain.
template <typename Use>
static void each_extension(std::string_view line, const chain_set &chains, Use use)
{
	static const std::set<std::string_view> verdicts{"ACCEPT", "DROP", "RETURN", "QUEUE"};
	std::string_view before;
	for (size_t at = 0; at < line.size();) {
		if (line[at] == '"') { // a quoted word (a string match) names no extension
			for (at++; at < line.size() && line[at] != '"'; at++)
				if (line[at] == '\\') at++;
			at++;
			before = {};
			continue;
		}
		size_t end = std::min(line.find(' ', at), line.size());
		std::string_view t = line.substr(at, end - at);
		at = end + 1;
		if (t.empty()) continue;
		bool match = before == "-m" || before == "--match";
		bool target = before == "-j" || before == "--jump";
		std::string_view name;
		if (match || target)
			name = t;
		else if (t.size() > 2 && t.substr(0, 2) == "-m" && t[2] != '-') // "-mrecent"
			match = true, name = t.substr(2);
		before = t;
		if (name.empty() || (target && (verdicts.count(name) || chains.count(name))))
			continue;
		use(match ? "-m" : "-j", name);
	}
}

// Calls use(line, table, chains) for each rule line of a rule text, in order.
template <typename Use>
static void each_rule(const std::string &rules, Use use)
{
	std::string table;
	chain_set chains;
	for (size_t at = 0; at < rules.size();) {
		size_t end = std::min(rules.find('\n', at), rules.size());
		std::string_view line(rules.data() + at, end - at);
		at = end + 1;
		if (line.empty()) continue;
		if (line[0] == '*') {
			table = line.substr(1);
			chains.clear();
		} else if (line[0] == ':') {
			chains.emplace(line.substr(1, line.find(' ') - 1));
		} else if (line.substr(0, 3) == "-N ") {
			chains.emplace(line.substr(3));
		}
		use(line, table, chains);
	}
}

// A rule set the kernel took whole: every extension it uses is there.
static void answer_present(const rule_family &f, const std::string &rules)
{
	each_rule(
	    rules, [&](std::string_view line, const std::string &table, const chain_set &chains) {
		    if (line[0] != '-') return;
		    each_extension(line, chains, [&](const char *kind, std::string_view name) {
			    answer({f.name, table, kind, std::string(name)}, true);
		    });
	    });
	keep_answers();
}

// The rules without the lines whose extensions the kernel lacks (logged). With ask false
// nothing is probed: an extension without an answer sets *unanswered and keeps its line,
// and nothing is logged then.
static std::string supported(const rule_family &f, const std::string &rules, bool ask,
                             bool *unanswered = nullptr)
{
	std::string out, key;
	out.reserve(rules.size());
	std::map<std::string, int, std::less<>> seen; // "table kind name": one lookup each
	std::vector<std::pair<std::string_view, std::string_view>> left_out;
	bool open = false;
	each_rule(rules, [&](std::string_view line, const std::string &table,
	                     const chain_set &chains) {
		std::string_view lacking;
		if (line[0] == '-')
			each_extension(line, chains, [&](const char *kind, std::string_view name) {
				key.assign(table).append(" ").append(kind).append(" ").append(name);
				auto found = seen.find(key);
				if (found == seen.end())
					found = seen.emplace(key, kernel_has(f,
					                                     {f.name, table, kind,
					                                      std::string(name)},
					                                     ask))
					            .first;
				if (found->second == 0) lacking = name;
				open = open || found->second < 0;
			});
		if (!lacking.empty()) {
			left_out.emplace_back(lacking, line);
			return;
		}
		out.append(line);
		out += '\n';
	});
	if (unanswered) *unanswered = open;
	if (!open)
		for (const auto &[name, line] : left_out)
			vx_loginfo("firewall", "left out (kernel lacks %.*s): %.*s",
			           static_cast<int>(name.size()), name.data(),
			           static_cast<int>(line.size()), line.data());
	if (ask) keep_answers();
	return out;
}

std::string supported_rules(const std::string &rules) { return supported(ipv4, rules, true); }

bool kernel_has_extension(const std::string &table, const std::string &kind,
                          const std::string &name)
{
	int has = kernel_has(ipv4, {ipv4.name, table, kind, name}, true);
	keep_answers();
	return has != 0;
}

// ---- loading, and the safe rule set ------------------------------------------------------

// Closed to the WAN, open to the LAN and to what is already established (the same words in
// both families).
static std::string safe_rules(const std::string &lan_ifname)
{
	std::string lan = valid_ifname(lan_ifname) ? lan_ifname : "br0";
	return "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
	       "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
	       "-A INPUT -i lo -j ACCEPT\n"
	       "-A INPUT -i " +
	       lan + " -j ACCEPT\n" +
	       "-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
	       "-A FORWARD -i " +
	       lan + " -j ACCEPT\nCOMMIT\n";
}

static int load_safe(const rule_family &f, const std::string &lan_ifname, std::string *err)
{
	return write_file(f.safe, safe_rules(lan_ifname)) == 0 && restore(f, f.safe, err, true) == 0
	           ? 0
	           : -1;
}

int load_safe_rule_set(const std::string &lan_ifname)
{
	std::string err;
	if (load_safe(ipv4, lan_ifname, &err) == 0) return 0;
	vx_loginfo("firewall", "safe rule set failed: %s", error_line(err).c_str());
	return -1;
}

static void load_safe_rules(const rule_family &f, const fw_inputs &in, const std::string &why)
{
	vx_loginfo("firewall", "FIREWALL NOT LOADED: %s failed: %s", f.restore, why.c_str());
	std::string err;
	if (load_safe(f, in.lan, &err) != 0) {
		vx_loginfo("firewall", "safe rule set failed too: %s", error_line(err).c_str());
		return;
	}
	vx_loginfo("firewall", "safe rule set in place: WAN closed, LAN and established open");
}

// Where in /tmp/.ipt (and from which key) the failed line of handed came from; IPv4 only, the
// rule set whose lines are tracked.
static std::string origin(const rule_family &f, const std::string &err, const std::string &handed)
{
	return &f == &ipv4 ? failed_rule_origin(err, handed) : std::string();
}

// Loads rules (already written at path). Once the kept answers show a missing extension the
// whole file, which would fail, is not tried: the reduced one goes first. tried holds the
// error of a whole-file load the caller already saw fail.
static int load_rules(const rule_family &f, const char *path, const std::string &rules,
                      const fw_inputs &in, std::string tried = {})
{
	unlink(f.reduced);
	bool unanswered;
	std::string err, kept = supported(f, rules, false, &unanswered);
	if (tried.empty() && (unanswered || kept == rules)) {
		if (restore(f, path, &err, false) == 0) {
			if (unanswered) answer_present(f, rules);
			return 0;
		}
		tried = error_line(err);
	}
	if (unanswered) kept = supported(f, rules, true);
	if (kept == rules) {
		load_safe_rules(f, in, tried + origin(f, err, rules));
		return -1;
	}
	if (write_file(f.reduced, kept) != 0 || restore(f, f.reduced, &err, false) != 0) {
		load_safe_rules(f, in, error_line(err) + origin(f, err, kept));
		return -1;
	}
	return 0;
}

int restore_rules(const std::string &rules, const fw_inputs &in)
{
	return load_rules(ipv4, rule_set_path, rules, in);
}

// ---- the IPv6 rule set -------------------------------------------------------------------

static std::string section(const char *table, const std::string &lines)
{
	return lines.empty() ? std::string() : std::string("*") + table + "\n" + lines + "COMMIT\n";
}

// The words of one restore line, a quoted word as one.
static std::vector<std::string> line_words(const std::string &line)
{
	std::vector<std::string> out;
	for (size_t at = line.find_first_not_of(' '); at != std::string::npos;
	     at = line.find_first_not_of(' ', at)) {
		size_t end;
		if (line[at] == '"') {
			end = line.find('"', at + 1);
			out.push_back(line.substr(at + 1, end - at - 1));
			if (end != std::string::npos) end++;
		} else {
			end = line.find(' ', at);
			out.push_back(line.substr(at, end - at));
		}
		at = end;
	}
	return out;
}

// The line number of the restore's complaint ("line N failed", "Error occurred at line: N");
// 0 when it names none.
static int failed_line(const std::string &err)
{
	for (size_t at = err.find("line"); at != std::string::npos; at = err.find("line", at + 1)) {
		size_t digits = err.find_first_not_of(": ", at + 4);
		if (digits != std::string::npos && digits > at + 4 && isdigit(err[digits]))
			return static_cast<int>(
			    leading_int(std::string_view(err).substr(digits), 0, INT32_MAX));
	}
	return 0;
}

// The lines of a restore text up to its first table's COMMIT when that table is mangle.
static int mangle_lines(const std::string &text)
{
	if (text.compare(0, 8, "*mangle\n") != 0) return 0;
	size_t commit = text.find("\nCOMMIT\n");
	return commit == std::string::npos
	           ? 0
	           : static_cast<int>(std::count(text.begin(), text.begin() + commit + 8, '\n'));
}

// The mangle section comes first: its rules are deleted, then added again, and on the first
// start after a boot there is nothing to delete, which fails the file before the filter
// table is touched. Then the mangle rules go as single commands (where a failed delete is
// harmless) and the filter table on its own.
int restore_rules6(const std::string &mangle, const std::string &filter, const fw_inputs &in)
{
	std::string mangle_part = section("mangle", mangle),
	            filter_part = section("filter", filter);
	std::string rules = mangle_part + filter_part;
	if (write_file(rule_set6_path, rules) != 0) return -1;
	unlink(ipv6.reduced);
	bool unanswered;
	std::string handed = supported(ipv6, rules, false, &unanswered);
	if (unanswered) handed = rules;
	const char *path = handed == rules ? rule_set6_path : ipv6.reduced;
	std::string err;
	if ((handed == rules || write_file(path, handed) == 0) &&
	    restore(ipv6, path, &err, false) == 0) {
		if (unanswered) answer_present(ipv6, rules);
		return 0;
	}
	std::string tried = error_line(err);
	int line = failed_line(err);
	if (line == 0 || line <= mangle_lines(handed)) {
		vx_loginfo("firewall", "%s: %s; mangle rules one by one", ipv6.restore,
		           tried.c_str());
		for (const auto &rule : words(supported(ipv6, mangle_part, true), "\n")) {
			if (rule[0] != '-') continue;
			std::vector<std::string> argv{"ip6tables", "-t", "mangle"};
			for (auto &word : line_words(rule)) argv.push_back(std::move(word));
			// A delete that finds nothing is the expected miss of a first start.
			if (rule.starts_with("-D "))
				_evalpid_quiet(argv);
			else
				_evalpid(argv, nullptr, 0, nullptr);
		}
		tried.clear();
	} else {
		answer_present(ipv6, mangle_part); // committed before the filter table failed
	}
	if (write_file(ipv6_filter_path, filter_part) != 0) {
		load_safe_rules(ipv6, in, "cannot write " + std::string(ipv6_filter_path));
		return -1;
	}
	return load_rules(ipv6, ipv6_filter_path, filter_part, in, tried);
}
