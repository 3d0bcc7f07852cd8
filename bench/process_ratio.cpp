// Times two commands as whole processes, interleaved so that both see the same machine,
// and prints the cost of the first as a ratio to the second.
//   process_ratio [-n RUNS] CMD [ARGS...] -- BASELINE [ARGS...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

static double run_once(std::vector<char *> &argv)
{
	auto start = std::chrono::steady_clock::now();
	pid_t pid;
	if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
		fprintf(stderr, "cannot run %s\n", argv[0]);
		exit(1);
	}
	int status;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "%s failed\n", argv[0]);
		exit(1);
	}
	return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
	    .count();
}

static double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

int main(int argc, char **argv)
{
	int runs = 400, i = 1;
	if (argc > 2 && strcmp(argv[1], "-n") == 0) {
		runs = atoi(argv[2]);
		i = 3;
	}
	std::vector<char *> measured, baseline;
	for (; i < argc && strcmp(argv[i], "--") != 0; i++) measured.push_back(argv[i]);
	for (i++; i < argc; i++) baseline.push_back(argv[i]);
	if (measured.empty() || baseline.empty() || runs < 1) {
		fprintf(stderr,
		        "usage: process_ratio [-n RUNS] CMD [ARGS...] -- BASELINE [ARGS...]\n");
		return 2;
	}
	measured.push_back(nullptr);
	baseline.push_back(nullptr);
	std::vector<double> a, b;
	for (int r = 0; r < runs; r++) {
		a.push_back(run_once(measured));
		b.push_back(run_once(baseline));
	}
	double ma = median(a), mb = median(b);
	printf("%s: median %.0f us, baseline %s: median %.0f us, ratio %.2f\n", measured[0], ma,
	       baseline[0], mb, ma / mb);
	return 0;
}
