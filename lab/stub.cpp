// lab-stub: stands in, under the name it is run by, for a program the lab's kernel or hardware
// cannot serve (module loading, switch and VLAN tools, PPP, radio tools). It appends its
// argument vector to /lab/trace, one line per call (words quoted as a shell reads them back),
// and exits 0; a daemon's stub stays in the background under its name until it is stopped.
// A reload (SIGHUP) does not end a daemon's stub: it adds "NAME: SIGHUP" to the trace.
// A busybox stub records the call and runs busybox's program of its name, under that name (the
// one pidof matches), leaving out the options busybox's program lacks.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace
{

// The daemons and the busybox programs among the stubs (lab/stubs.list), as CMake found them.
const char daemon_stubs[] = LAB_DAEMON_STUBS;
const char busybox_stubs[] = LAB_BUSYBOX_STUBS;

// Options of the router's programs that busybox's programs refuse: dropped (with their
// argument where they take one).
struct missing_option {
	const char *program, *option;
	bool takes_argument;
};
const missing_option missing_options[] = {
    {"syslogd", "-Z", false}, // no time-zone conversion of the timestamps
    {"syslogd", "-b", true},  // rotations of -O's file: the router's log on flash
};

std::string quoted(std::string_view word)
{
	bool plain = !word.empty();
	for (char c : word)
		if (!(isalnum(static_cast<unsigned char>(c)) || strchr("-_./=:,+@%", c)))
			plain = false;
	if (plain) return std::string(word);
	std::string out = "'";
	for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

bool listed(std::string_view list, std::string_view name)
{
	while (!list.empty()) {
		size_t start = list.find_first_not_of(' ');
		if (start == std::string_view::npos) break;
		list.remove_prefix(start);
		size_t end = std::min(list.find(' '), list.size());
		if (list.substr(0, end) == name) return true;
		list.remove_prefix(end);
	}
	return false;
}

// Runs busybox's program of that name with argv, less the options it lacks.
int run_busybox(const std::string &name, int argc, char **argv)
{
	std::vector<char *> args{const_cast<char *>(name.c_str())};
	for (int i = 1; i < argc; i++) {
		const missing_option *missing = nullptr;
		for (const auto &m : missing_options)
			if (name == m.program && strcmp(argv[i], m.option) == 0) missing = &m;
		if (!missing) {
			args.push_back(argv[i]);
			continue;
		}
		if (missing->takes_argument) i++;
	}
	args.push_back(nullptr);
	std::string program = std::string(LAB_BUSYBOX_DIR) + "/" + name; // a link to busybox
	execv(program.c_str(), args.data());
	perror(("lab-stub: " + program).c_str());
	return 127;
}

// The trace line of a reload, made before the signal can come (a handler only writes).
std::string reload_line;

void record_reload(int)
{
	int fd = open("/lab/trace", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0) return;
	// A handler has no one to tell of a failed write.
	if (write(fd, reload_line.data(), reload_line.size()) < 0) {
	}
	close(fd);
}

} // namespace

int main(int argc, char **argv)
{
	std::string name = argv[0];
	name = name.substr(name.rfind('/') + 1);
	std::string line = quoted(name);
	for (int i = 1; i < argc; i++) line.append(" ").append(quoted(argv[i]));
	line += "\n";
	// One write with O_APPEND: lines of stubs running at once never mix.
	int fd = open("/lab/trace", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd >= 0) {
		if (write(fd, line.data(), line.size()) < 0) perror("lab-stub: /lab/trace");
		close(fd);
	}
	if (listed(busybox_stubs, name)) return run_busybox(name, argc, argv);
	if (!listed(daemon_stubs, name)) return 0;
	// As a daemon does: the caller gets 0 at once, the process stays under the same name.
	pid_t pid = fork();
	if (pid != 0) return pid < 0;
	setsid();
	reload_line = name + ": SIGHUP\n";
	signal(SIGHUP, record_reload);
	int null = open("/dev/null", O_RDWR);
	if (null >= 0)
		for (int i = 0; i < 3; i++) dup2(null, i);
	for (;;) pause();
}
