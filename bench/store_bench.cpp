// Store reads and writes, in process and as whole short-lived processes. Read the figures as
// ratios against the baselines of the same run: a std::map lookup of the same keys for the
// calls, a run of the same static tool that never opens the store for the processes.
#include "platform/store.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

extern char **environ;

static const int store_keys = 3000;
static const char state_list[] = "lan_ifname lan_ipaddr lan_netmask lan_proto wan_proto "
                                 "wan_ifname dns_dnsmasq dhcp_start dhcp_num";

static std::string key_name(int i) { return "key_" + std::to_string(i) + "_setting"; }

static std::string key_value(int i)
{
	return "value " + std::to_string(i * 7919) + std::string(static_cast<size_t>(i % 40), 'v');
}

static void fill_store()
{
	for (int i = 0; i < store_keys; i++) nvram_set(key_name(i), key_value(i));
	for (const char *key : {"lan_ifname", "lan_ipaddr", "lan_netmask", "lan_proto", "wan_proto",
	                        "wan_ifname", "dns_dnsmasq", "dhcp_start", "dhcp_num"})
		nvram_set(key, std::string(key) + "_value");
}

static void BM_map_lookup(benchmark::State &state)
{
	std::map<std::string, std::string> map;
	for (int i = 0; i < store_keys; i++) map[key_name(i)] = key_value(i);
	int i = 0;
	for (auto _ : state) {
		std::string value = map.find(key_name(i))->second;
		benchmark::DoNotOptimize(value);
		i = (i + 1) % store_keys;
	}
}
BENCHMARK(BM_map_lookup);

static void BM_nvram_safe_get(benchmark::State &state)
{
	int i = 0;
	for (auto _ : state) {
		std::string value = nvram_safe_get(key_name(i));
		benchmark::DoNotOptimize(value);
		i = (i + 1) % store_keys;
	}
}
BENCHMARK(BM_nvram_safe_get);

static void BM_nvram_set(benchmark::State &state)
{
	int i = 0;
	for (auto _ : state) {
		nvram_set("bench_counter", std::to_string(i++));
	}
}
BENCHMARK(BM_nvram_set);

static void BM_nvram_states_unchanged(benchmark::State &state)
{
	nvram_states(state_list);
	for (auto _ : state) benchmark::DoNotOptimize(nvram_states(state_list));
}
BENCHMARK(BM_nvram_states_unchanged);

// Whole processes of the static tool (run it inside lab/run: it is the router's program),
// standard output discarded, run in turns so that drift
// of the machine touches all alike: --help (the baseline: the same binary, no store), a get of
// one key of the 3000, a set. The label gives the ratios of the medians to the baseline's.
// The built tool (the service executable under the name nvram); NVRAM_TOOL names another
// build of it to compare with.
static const char *tool_path()
{
	const char *tool = getenv("NVRAM_TOOL");
	return tool && *tool ? tool : NVRAM_TOOL;
}

static double run_tool(posix_spawn_file_actions_t *actions, std::vector<std::string> args)
{
	std::vector<char *> argv{const_cast<char *>("nvram")};
	for (std::string &arg : args) argv.push_back(arg.data());
	argv.push_back(nullptr);
	auto start = std::chrono::steady_clock::now();
	pid_t pid;
	int status;
	if (posix_spawn(&pid, tool_path(), actions, nullptr, argv.data(), environ) != 0 ||
	    waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return -1;
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

static double median(std::vector<double> &times)
{
	std::sort(times.begin(), times.end());
	return times[times.size() / 2];
}

static void BM_processes(benchmark::State &state)
{
	const std::vector<std::string> runs[] = {
	    {"--help"}, {"get", key_name(1234)}, {"set", "bench_tool=1"}};
	std::vector<double> times[3];
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	for (auto _ : state) {
		for (int i = 0; i < 3; i++) {
			double time = run_tool(&actions, runs[i]);
			if (time < 0) return state.SkipWithError("the tool failed");
			times[i].push_back(time);
		}
	}
	posix_spawn_file_actions_destroy(&actions);
	// A label rather than counters: every reporter takes it, whatever the other rows hold.
	double baseline = median(times[0]);
	char label[96];
	snprintf(label, sizeof(label), "nothing %.0f us, get %.2fx, set %.2fx", baseline * 1e6,
	         median(times[1]) / baseline, median(times[2]) / baseline);
	state.SetLabel(label);
}
BENCHMARK(BM_processes)->UseRealTime()->MinTime(2);

int main(int argc, char **argv)
{
	std::string root = fs::temp_directory_path() / "store_bench.XXXXXX";
	if (!mkdtemp(root.data())) return 1;
	setenv("NVRAM_DIR", (root + "/nvram").c_str(), 1);
	setenv("NVRAM_IMAGE", (root + "/nvram.image").c_str(), 1);
	fill_store();

	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	nvram_close();
	fs::remove_all(root);
	return 0;
}
