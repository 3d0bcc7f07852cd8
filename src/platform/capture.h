#pragma once
// Running a program whose error output the caller reads (a loader's error line to log).
#include <string>
#include <vector>

// Runs argv like _evalpid and waits; its standard error is returned in err (at most 4 KiB).
int eval_capture_stderr(const std::vector<std::string> &argv, std::string *err);
