// The firewall start for a heavy configuration (about 6,000 rule lines, IPv6 on, no daemon
// restarted), against a bare iptables-restore of the text the start hands over, in one run
// and interleaved:
//   generation  the rule-set file built in memory and written (the builders' own commands
//               included); and the text alone: the CPU time this process spends on the
//               generation less the CPU time it spends starting and reaping that command
//               (the interface list it reads from the kernel timed alone as well);
//   start       a whole `service firewall start` process on a loaded kernel: every module
//               the start asks for is listed as loaded, and the kernel's answers about its
//               extensions are kept from an earlier start. Goal: at most 1.5x the restore.
// It also prints the programs one such start runs (from the command log).
// Runs inside the sandbox, in a network namespace of its own (bench/firewall_bench.sh).
//   firewall_bench SERVICE [ROUNDS]
#include "firewall/firewall.h"
#include "platform/net.h"
#include "platform/store.h"
#include "platform/sys.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <unistd.h>
#include <vector>

static double ms_since(std::chrono::steady_clock::time_point t)
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
	    .count();
}

static double cpu_ms()
{
	timespec t;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
	return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

static double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

// Port forwards with sources, UPnP mappings, ranges and triggers (about 6,000 rule lines),
// remote management restricted to a range, IPv6 on; the 12 interfaces come from the script.
static void heavy_configuration(int forwards)
{
	const std::pair<const char *, const char *> keys[] = {
	    {"wk_mode", "gateway"},
	    {"filter", "on"},
	    {"wan_proto", "dhcp"},
	    {"wan_ifname", "vlan2"},
	    {"wan_ipaddr", "10.0.0.2"},
	    {"lan_ifname", "br0"},
	    {"lan_ipaddr", "192.168.1.1"},
	    {"lan_netmask", "255.255.255.0"},
	    {"ipv6_enable", "1"},
	    {"block_loopback", "1"},
	    {"upnp_enable", "1"},
	    {"remote_management", "1"},
	    {"http_wanport", "8081"},
	    {"remote_mgt_ssh", "1"},
	    {"sshd_enable", "1"},
	    {"sshd_wanport", "2200"},
	    {"sshd_port", "22"},
	    {"remote_ip_any", "0"},
	    {"remote_ip", "172.16.3.7 200"},
	    {"block_syncflood", "1"},
	    {"block_portscan", "1"},
	    {"log_enable", "1"},
	    {"log_level", "2"},
	    {"log_dropped", "1"},
	};
	for (const auto &[k, v] : keys) nvram_set(k, v);
	std::string specs, ranges, triggers;
	for (int n = 0; n < forwards; n++)
		specs +=
		    vx_snprintf("fw%d:on:%s:%d:192.168.1.%d:%d:172.16.%d.0/24 ", n,
		                n % 3 ? "tcp" : "both", 10000 + n, 10 + n % 100, 80 + n, n % 250);
	for (int n = 0; n < forwards / 4; n++) {
		ranges += vx_snprintf("r%d:on:both:%d:%d:%d ", n, 20000 + 10 * n, 20009 + 10 * n,
		                      100 + n % 150);
		triggers += vx_snprintf("t%d:on:both:%d:%d:%d:%d ", n, 30000 + n, 30000 + n,
		                        31000 + 10 * n, 31009 + 10 * n);
	}
	nvram_set("forward_spec", specs);
	nvram_set("forward_port", ranges);
	nvram_set("port_trigger", triggers);
	for (int n = 0; n < 50; n++)
		nvram_set(vx_snprintf("forward_port%d", n),
		          vx_snprintf("%d>192.168.1.%d:%d:%s:on:upnp%d", 40000 + n, 120 + n,
		                      40000 + n, n % 2 ? "tcp" : "udp", n));
	// Twenty access restrictions, half of them scheduled, with hosts, ports and web filters.
	for (int n = 1; n <= 20; n++) {
		nvram_set(vx_snprintf("filter_rule%d", n), vx_snprintf("$STAT:%d$$", 1 + n % 2));
		if (n % 2) nvram_set(vx_snprintf("filter_tod%d", n), "22:0 6:0 1-5");
		nvram_set(vx_snprintf("filter_mac_grp%d", n),
		          vx_snprintf("00:11:22:33:44:%02d", n));
		nvram_set(vx_snprintf("filter_ip_grp%d", n),
		          vx_snprintf("%d %d-%d", n, 100 + n, 110 + n));
		nvram_set(vx_snprintf("filter_dport_grp%d", n), "tcp:6000:6010 both:5060:5061");
		nvram_set(vx_snprintf("filter_port_grp%d", n), "HTTP<&nbsp;>DNS<&nbsp;>");
		nvram_set(vx_snprintf("filter_web_host%d", n),
		          "example.com<&nbsp;>example.net<&nbsp;>");
	}
	for (int n = 1; n <= 9; n++) {
		nvram_set(vx_snprintf("veth%d_bridged", n), "0");
		nvram_set(vx_snprintf("veth%d_ipaddr", n), vx_snprintf("192.168.%d.1", 10 + n));
		nvram_set(vx_snprintf("veth%d_netmask", n), "255.255.255.0");
	}
}

static void generate() { build_rule_set(); }

// Every module the first start asked for, listed as a loaded kernel lists it.
static void list_modules_as_loaded(const char *path)
{
	std::string list;
	for (const auto &line : words(read_file("/lab/trace").value_or(""), "\n")) {
		auto w = words(line);
		if (w.size() == 2 && w[0] == "insmod") list += w[1] + " 16384 0 - Live 0x0\n";
	}
	write_file(path, list);
	setenv("PROC_MODULES_FILE", path, 1);
}

// The programs one start runs, from its command log ("[1] run PROGRAM ...: status N").
static std::map<std::string, int> programs_of_one_start(const std::vector<std::string> &start)
{
	const char *log = "/tmp/messages";
	nvram_set("debug_mask", "2");
	truncate(log, 0); // the log daemon keeps its file open
	_evalpid(start, nullptr, 0, nullptr);
	nvram_unset("debug_mask");
	std::map<std::string, int> programs;
	for (const auto &line : words(read_file(log).value_or(""), "\n")) {
		size_t at = line.find("] run ");
		if (at == std::string::npos) continue;
		auto w = words(line.substr(at + 6));
		if (!w.empty()) programs[w[0]]++;
	}
	return programs;
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: firewall_bench SERVICE [ROUNDS [FORWARDS]]\n");
		return 2;
	}
	int rounds = argc > 2 ? atoi(argv[2]) : 30;
	heavy_configuration(argc > 3 ? atoi(argv[3]) : 1400);

	std::vector<std::string> start{argv[1], "firewall", "start"};
	if (_evalpid(start, nullptr, 0, nullptr) != 0) return 1;
	list_modules_as_loaded("/tmp/.bench.modules");
	_evalpid(start, nullptr, 0, nullptr); // the answers, asked again for the new module list
	auto programs = programs_of_one_start(start);
	const char *handed = f_exists("/tmp/.ipt.kernel") ? "/tmp/.ipt.kernel" : rule_set_path;
	std::string text = read_file(handed).value_or("");
	// The builders run one command of their own (the source-NAT builder deletes the raw
	// no-tracking rule): timed alone as well, so that the text's own cost shows.
	std::vector<std::string> raw{"iptables", "-t", "raw", "-D", "PREROUTING", "-j", "NOTRACK"};
	std::vector<double> gen, text_cpu, iflist, restore, full, command;
	for (int r = 0; r < rounds; r++) {
		auto t = std::chrono::steady_clock::now();
		double cpu = cpu_ms();
		generate();
		text_cpu.push_back(cpu_ms() - cpu);
		gen.push_back(ms_since(t));
		t = std::chrono::steady_clock::now();
		if (_evalpid({"iptables-restore", handed}, nullptr, 0, nullptr) != 0) return 1;
		restore.push_back(ms_since(t));
		t = std::chrono::steady_clock::now();
		_evalpid(start, nullptr, 0, nullptr);
		full.push_back(ms_since(t));
		t = std::chrono::steady_clock::now();
		cpu = cpu_ms();
		_evalpid(raw, "/dev/null", 0, nullptr);
		text_cpu.back() -= cpu_ms() - cpu;
		command.push_back(ms_since(t));
		t = std::chrono::steady_clock::now();
		getIfLists();
		iflist.push_back(ms_since(t));
	}
	double base = median(restore);
	printf("rule set: %zu lines of %zu handed to iptables-restore (%zu bytes)\n",
	       static_cast<size_t>(std::count(ipt_text().begin(), ipt_text().end(), '\n')),
	       static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), text.size());
	printf("bare iptables-restore: 1.00 (median of %d; %.2f ms here)\n", rounds, base);
	printf("generation:            %.3f (its iptables command alone: %.3f)\n",
	       median(gen) / base, median(command) / base);
	printf("generation text alone: %.3f (%.2f ms CPU; the interface list alone: %.3f)\n",
	       median(text_cpu) / base, median(text_cpu), median(iflist) / base);
	double ratio = median(full) / base, goal = 1.5;
	printf("service firewall start: %.2f (goal: at most %.1f) %s\n", ratio, goal,
	       ratio <= goal ? "holds" : "misses");
	printf("programs one start runs:");
	for (const auto &[program, count] : programs) printf(" %s %d", program.c_str(), count);
	printf("\n");
	return ratio <= goal ? 0 : 1;
}
