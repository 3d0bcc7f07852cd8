// Handing the rule set to the kernel: extensions the kernel lacks are left out (asked of the
// kernel, one probe per extension), a failed load leaves the safe rule set in place.
#include "firewall/firewall.h"

#include "platform/capture.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <map>
#include <set>
#include <tuple>
#include <unistd.h>

static const char *loaded_rules_path = "/tmp/.ipt.kernel";
static const char *safe_rules_path = "/tmp/.ipt.safe";

// The restore's error text reduced to the line that says what failed.
static std::string error_line(const std::string &err)
{
	for (const auto &line : words(err, "\n"))
		if (line.find("Try `") == std::string::npos) return line;
	return err;
}

static int restore(const char *path, std::string *err, bool test = false)
{
	std::vector<std::string> argv{"iptables-restore"};
	if (test) argv.push_back("--test");
	argv.push_back(path);
	return eval_capture_stderr(argv, err);
}

struct extension {
	std::string table, kind, name; // kind: "-m" or "-j"
	bool operator<(const extension &o) const
	{
		return std::tie(table, kind, name) < std::tie(o.table, o.kind, o.name);
	}
};

static const char *probe_chain(const std::string &table)
{
	return table == "nat" ? "PREROUTING" : table == "mangle" ? "PREROUTING" : "INPUT";
}

// A one-rule test: the kernel (or the tool) lacks the extension when it cannot load it. Any
// other complaint (a bare probe misses the options) means it is there.
static bool kernel_has(const extension &ext)
{
	static std::map<extension, bool> cache;
	auto found = cache.find(ext);
	if (found != cache.end()) return found->second;
	std::string probe = "*" + ext.table + "\n-A " + probe_chain(ext.table) + " " + ext.kind +
	                    " " + ext.name + "\nCOMMIT\n";
	std::string path = "/tmp/.ipt.probe";
	std::string err;
	bool has = true;
	if (write_file(path.c_str(), probe) == 0) {
		restore(path.c_str(), &err, true);
		has = err.find("Couldn't load") == std::string::npos;
		unlink(path.c_str());
	}
	cache[ext] = has;
	return has;
}

// The extensions one rule line uses: every match, and every target that is no chain.
static std::vector<extension> extensions_of(const std::string &line, const std::string &table,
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
		out.push_back({table, match ? "-m" : "-j", name});
	}
	return out;
}

std::string supported_rules(const std::string &rules)
{
	std::string table, out;
	std::set<std::string> chains;
	for (const auto &line : words(rules, "\n")) {
		if (line[0] == '*') {
			table = line.substr(1);
			chains.clear();
		} else if (line[0] == ':') {
			chains.insert(line.substr(1, line.find(' ') - 1));
		} else if (line[0] == '-') {
			std::string lacking;
			for (const auto &ext : extensions_of(line, table, chains))
				if (!kernel_has(ext)) lacking = ext.name;
			if (!lacking.empty()) {
				vx_loginfo("firewall", "left out (kernel lacks %s): %s",
				           lacking.c_str(), line.c_str());
				continue;
			}
		}
		out += line;
		out += '\n';
	}
	return out;
}

bool kernel_has_extension(const std::string &table, const std::string &kind,
                          const std::string &name)
{
	return kernel_has({table, kind, name});
}

// Closed to the WAN, open to the LAN and to what is already established.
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

int load_safe_rule_set(const std::string &lan_ifname)
{
	std::string err;
	if (write_file(safe_rules_path, safe_rules(lan_ifname)) == 0 &&
	    restore(safe_rules_path, &err) == 0)
		return 0;
	vx_loginfo("firewall", "safe rule set failed: %s", error_line(err).c_str());
	return -1;
}

static void load_safe_rules(const fw_inputs &in, const std::string &why)
{
	vx_loginfo("firewall", "FIREWALL NOT LOADED: iptables-restore failed: %s", why.c_str());
	if (load_safe_rule_set(in.lan) == 0)
		vx_loginfo("firewall",
		           "safe rule set in place: WAN closed, LAN and established open");
}

int restore_rules(const std::string &rules, const fw_inputs &in)
{
	std::string err;
	if (restore(rule_set_path, &err) == 0) return 0;
	std::string first_error = error_line(err);
	std::string kept = supported_rules(rules);
	if (kept == rules) {
		load_safe_rules(in, first_error + failed_rule_origin(err, rules));
		return -1;
	}
	if (write_file(loaded_rules_path, kept) != 0 || restore(loaded_rules_path, &err) != 0) {
		load_safe_rules(in, error_line(err) + failed_rule_origin(err, kept));
		return -1;
	}
	return 0;
}
