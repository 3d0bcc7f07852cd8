// Times two commands as whole processes, interleaved so that both see the same machine,
// and prints the cost of the first as a ratio to the second (the median over the rounds); with a
// goal, whether the ratio holds it. A preparation (a shell line) runs untimed before each run of
// CMD.
//   process_ratio [-n RUNS] [-l LABEL] [-g GOAL] [-p PREPARATION] CMD [ARGS...] --
//                 BASELINE [ARGS...]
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
	const char *label = nullptr, *preparation = nullptr;
	double goal = 0;
	for (; i + 1 < argc && argv[i][0] == '-' && argv[i][2] == '\0'; i += 2) {
		if (argv[i][1] == 'n')
			runs = atoi(argv[i + 1]);
		else if (argv[i][1] == 'l')
			label = argv[i + 1];
		else if (argv[i][1] == 'g')
			goal = atof(argv[i + 1]);
		else if (argv[i][1] == 'p')
			preparation = argv[i + 1];
		else
			break;
	}
	std::vector<char *> measured, baseline;
	for (; i < argc && strcmp(argv[i], "--") != 0; i++) measured.push_back(argv[i]);
	for (i++; i < argc; i++) baseline.push_back(argv[i]);
	if (measured.empty() || baseline.empty() || runs < 1) {
		fprintf(stderr,
		        "usage: process_ratio [-n RUNS] [-l LABEL] [-g GOAL] [-p PREPARATION] CMD "
		        "[ARGS...] -- BASELINE [ARGS...]\n");
		return 2;
	}
	measured.push_back(nullptr);
	baseline.push_back(nullptr);
	std::vector<char *> prepare{const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
	                            const_cast<char *>(preparation), nullptr};
	// A few rounds first, untimed, so that both programs start from a warm page cache.
	for (int r = 0; r < runs / 20 + 1; r++) {
		if (preparation) run_once(prepare);
		run_once(measured);
		run_once(baseline);
	}
	std::vector<double> a, b;
	for (int r = 0; r < runs; r++) {
		if (preparation) run_once(prepare);
		a.push_back(run_once(measured));
		b.push_back(run_once(baseline));
	}
	// Each run is set against the baseline run beside it, which saw the same load on the
	// machine: the ratio is the median of those pairs.
	std::vector<double> pairs;
	for (size_t r = 0; r < a.size(); r++) pairs.push_back(a[r] / b[r]);
	double ma = median(a), mb = median(b), ratio = median(pairs);
	const char *base = strrchr(baseline[0], '/');
	printf("%s: median %.0f us, baseline %s: median %.0f us, ratio %.2f",
	       label ? label : measured[0], ma, base ? base + 1 : baseline[0], mb, ratio);
	if (goal > 0) printf(", goal %.2f: %s", goal, ratio <= goal ? "holds" : "misses");
	printf("\n");
	return 0;
}
