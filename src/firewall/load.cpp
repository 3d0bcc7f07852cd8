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
	if (private_dir(answers_dir) != 0) return answers.has;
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
	if (!answers.changed || private_dir(answers_dir) != 0) return;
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
// other complaint (a bare probe misses the options) means it is there.
static bool kernel_has(const rule_family &f, const extension &ext)
{
	auto &k = known();
	auto found = k.find(ext);
	if (found != k.end()) return found->second;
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

// The extensions one rule line uses: every match, and every target that is no chain.
static std::vector<extension> extensions_of(const rule_family &f, const std::string &line,
                                            const std::string &table,
                                            const std::set<std::string> &chains)
{
	static const std::set<std::string> verdicts{"ACCEPT", "DROP", "RETURN", "QUEUE"};
	std::vector<extension> out;
	auto tokens = words(line);
	for (size_t n = 0; n < tokens.size(); n++) {
		const std::string &t = tokens[n];
		bool match = t == "-m" || t == "--match", target = t == "-j" || t == "--jump";
		std::string name;
		if ((match || target) && n + 1 < tokens.size())
			name = tokens[n + 1];
		else if (t.size() > 2 && t.compare(0, 2, "-m") == 0 && t[2] != '-') // "-mrecent"
			match = true, name = t.substr(2);
		if (name.empty()) continue;
		if (target && (verdicts.count(name) || chains.count(name))) continue;
		out.push_back({f.name, table, match ? "-m" : "-j", name});
	}
	return out;
}

// Calls use(line, its extensions) for each line of a rule text, in order.
template <typename Use>
static void each_rule(const rule_family &f, const std::string &rules, Use use)
{
	std::string table;
	std::set<std::string> chains;
	for (const auto &line : words(rules, "\n")) {
		std::vector<extension> used;
		if (line[0] == '*') {
			table = line.substr(1);
			chains.clear();
		} else if (line[0] == ':') {
			chains.insert(line.substr(1, line.find(' ') - 1));
		} else if (line.compare(0, 3, "-N ") == 0) {
			chains.insert(line.substr(3));
		} else if (line[0] == '-') {
			used = extensions_of(f, line, table, chains);
		}
		use(line, used);
	}
}

static bool all_answered(const rule_family &f, const std::string &rules)
{
	bool all = true;
	each_rule(f, rules, [&](const std::string &, const std::vector<extension> &used) {
		for (const auto &ext : used) all = all && known().count(ext);
	});
	return all;
}

// A rule set the kernel took whole: every extension it uses is there.
static void answer_present(const rule_family &f, const std::string &rules)
{
	each_rule(f, rules, [&](const std::string &, const std::vector<extension> &used) {
		for (const auto &ext : used) answer(ext, true);
	});
	keep_answers();
}

static std::string supported(const rule_family &f, const std::string &rules)
{
	std::string out;
	each_rule(f, rules, [&](const std::string &line, const std::vector<extension> &used) {
		std::string lacking;
		for (const auto &ext : used)
			if (!kernel_has(f, ext)) lacking = ext.name;
		if (!lacking.empty()) {
			vx_loginfo("firewall", "left out (kernel lacks %s): %s", lacking.c_str(),
			           line.c_str());
			return;
		}
		out += line;
		out += '\n';
	});
	keep_answers();
	return out;
}

std::string supported_rules(const std::string &rules) { return supported(ipv4, rules); }

// ---- loading, and the safe rule set ------------------------------------------------------

// Closed to the WAN, open to the LAN and to what is already established (the same words in
// both families).
static std::string safe_rules(const fw_inputs &in)
{
	std::string lan = valid_ifname(in.lan) ? in.lan : "br0";
	return "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
	       "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
	       "-A INPUT -i lo -j ACCEPT\n"
	       "-A INPUT -i " +
	       lan + " -j ACCEPT\n" +
	       "-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
	       "-A FORWARD -i " +
	       lan + " -j ACCEPT\nCOMMIT\n";
}

static void load_safe_rules(const rule_family &f, const fw_inputs &in, const std::string &why)
{
	vx_loginfo("firewall", "FIREWALL NOT LOADED: %s failed: %s", f.restore, why.c_str());
	std::string err;
	if (write_file(f.safe, safe_rules(in)) != 0 || restore(f, f.safe, &err, true) != 0) {
		vx_loginfo("firewall", "safe rule set failed too: %s", error_line(err).c_str());
		return;
	}
	vx_loginfo("firewall", "safe rule set in place: WAN closed, LAN and established open");
}

// Loads rules (already written at path). Once the kept answers show a missing extension the
// whole file, which would fail, is not tried: the reduced one goes first. tried holds the
// error of a whole-file load the caller already saw fail.
static int load_rules(const rule_family &f, const char *path, const std::string &rules,
                      const fw_inputs &in, std::string tried = {})
{
	unlink(f.reduced);
	bool answered = all_answered(f, rules);
	std::string kept, err;
	if (answered) kept = supported(f, rules);
	if (tried.empty() && (!answered || kept == rules)) {
		if (restore(f, path, &err, false) == 0) {
			if (!answered) answer_present(f, rules);
			return 0;
		}
		tried = error_line(err);
	}
	if (!answered) kept = supported(f, rules);
	if (kept == rules) {
		load_safe_rules(f, in, tried);
		return -1;
	}
	if (write_file(f.reduced, kept) != 0 || restore(f, f.reduced, &err, false) != 0) {
		load_safe_rules(f, in, error_line(err));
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
			return atoi(err.c_str() + digits);
	}
	return 0;
}

// The mangle section comes first: its rules are deleted, then added again, and on the first
// start after a boot there is nothing to delete, which fails the file before the filter
// table is touched. Then the mangle rules go as single commands (a failed delete is as
// harmless there as the spec of the commands makes it) and the filter table on its own.
int restore_rules6(const std::string &mangle, const std::string &filter, const fw_inputs &in)
{
	std::string mangle_part = section("mangle", mangle),
	            filter_part = section("filter", filter);
	std::string rules = mangle_part + filter_part;
	if (write_file(rule_set6_path, rules) != 0) return -1;
	unlink(ipv6.reduced);
	bool answered = all_answered(ipv6, rules);
	std::string handed = answered ? supported(ipv6, rules) : rules;
	const char *path = handed == rules ? rule_set6_path : ipv6.reduced;
	std::string err;
	if ((handed == rules || write_file(path, handed) == 0) &&
	    restore(ipv6, path, &err, false) == 0) {
		if (!answered) answer_present(ipv6, rules);
		return 0;
	}
	std::string tried = error_line(err);
	int line = failed_line(err);
	int mangle_lines =
	    static_cast<int>(std::count(mangle_part.begin(), mangle_part.end(), '\n'));
	if (line == 0 || line <= mangle_lines) {
		for (const auto &rule : words(supported(ipv6, mangle_part), "\n")) {
			if (rule[0] != '-') continue;
			std::vector<std::string> argv{"ip6tables", "-t", "mangle"};
			for (auto &word : line_words(rule)) argv.push_back(std::move(word));
			_evalpid(argv, nullptr, 0, nullptr);
		}
		tried.clear();
	}
	if (write_file(ipv6_filter_path, filter_part) != 0) {
		load_safe_rules(ipv6, in, "cannot write " + std::string(ipv6_filter_path));
		return -1;
	}
	return load_rules(ipv6, ipv6_filter_path, filter_part, in, tried);
}
