#include "scenario.h"

#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

result run(const std::vector<std::string> &argv)
{
	char out_path[] = "/tmp/scenario-out.XXXXXX", err_path[] = "/tmp/scenario-err.XXXXXX";
	int out = mkstemp(out_path), err = mkstemp(err_path);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out, 1);
		dup2(err, 2);
		std::vector<char *> args;
		for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execvp(args[0], args.data());
		_exit(127);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	close(out);
	close(err);
	result r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
	         read_file(out_path).value_or(""), read_file(err_path).value_or("")};
	unlink(out_path);
	unlink(err_path);
	return r;
}

int sh(const std::string &line) { return run({"/bin/sh", "-c", line}).status; }

std::string stored(const std::string &key)
{
	std::string value = run({build_path("nvram"), "get", key}).out;
	if (!value.empty() && value.back() == '\n') value.pop_back();
	return value;
}

bool logged(const std::string &text)
{
	for (int i = 0; i < 500; i++) {
		if (read_file("/tmp/messages").value_or("").find(text) != std::string::npos)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

std::string build_path(const std::string &name) { return std::string(BUILD_DIR) + "/" + name; }

result on_peer(const std::string &peer, const std::vector<std::string> &argv)
{
	std::vector<std::string> full{"lab-peer", peer};
	full.insert(full.end(), argv.begin(), argv.end());
	return run(full);
}

std::string traced() { return read_file("/lab/trace").value_or(""); }

std::string lan_lease(int seconds) { return run({"lab-lease", std::to_string(seconds)}).out; }

// Debian's pppd parses a file whole in its dry run. It wants /dev/ppp (an empty file in the
// lab's own /dev serves), runs as root (its set-user-id copy cannot run here: an ordinary copy
// does; lab/setup keeps it at /run/lab/pppd beneath the lab's stub), and knows none of the
// compression and server options of the router's pppd: those lines are set aside by their
// first word. Demand files
// without "+ipv6" get "noipv6" (Debian's turns IPv6 on).
result pppd_dryrun(const std::string &text, const std::vector<std::string> &arguments)
{
	sh("[ -e /dev/ppp ] || : > /dev/ppp; [ -x /tmp/pppd-check ] || cp /run/lab/pppd "
	   "/tmp/pppd-check");
	std::string kept;
	bool demand = false, ipv6 = false;
	for (const auto &line : words(text, "\n")) {
		std::string first = line.substr(0, line.find(' '));
		if (one_of(first, {"mppc", "nomppc", "lzs", "nolzs", "mppe", "chap-secrets",
		                   "ms-ignore-domain"}))
			continue;
		demand |= line == "demand";
		ipv6 |= line == "+ipv6";
		kept += line + "\n";
	}
	if (demand && !ipv6) kept += "noipv6\n";
	write_file("/tmp/check.options", kept, 0600);
	std::vector<std::string> argv = {"/tmp/pppd-check"};
	argv.insert(argv.end(), arguments.begin(), arguments.end());
	argv.insert(argv.end(), {"file", "/tmp/check.options", "dryrun"});
	return run(argv);
}

bool eventually(const std::function<bool()> &done, int seconds)
{
	for (int i = 0; i < seconds * 50; i++) {
		if (done()) return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

void seed_store(const store_keys &base, const store_keys &extra)
{
	nvram_clear();
	for (const auto *list : {&base, &extra})
		for (const auto &[key, value] : *list) nvram_set(key, value);
	sh(": > /tmp/messages; : > /lab/trace");
}
