#pragma once
// Helpers for scenario tests. These run inside the sandbox (see tests/CMakeLists.txt), as root
// of their own namespaces, so they may start daemons, write /tmp and /etc and kill by name.
#include <string>
#include <vector>

struct result {
	int status;
	std::string out;
	std::string err;
};

// Runs argv with standard output and error captured; waits for it.
result run(const std::vector<std::string> &argv);
// Runs a shell line (test set-up only).
int sh(const std::string &line);
// The value of a store key as the nvram tool prints it.
std::string stored(const std::string &key);
// Waits up to two seconds for a line containing text in the system log.
bool logged(const std::string &text);
// Where the build put the programs under test.
std::string build_path(const std::string &name);
