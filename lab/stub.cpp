// lab-stub: stands in, under the name it is run by, for a program the lab's kernel or hardware
// cannot serve (module loading, switch and VLAN tools, PPP, radio tools). It appends its
// argument vector to /lab/trace, one line per call (words quoted as a shell reads them back),
// and exits 0; a daemon's stub stays in the background under its name until it is stopped.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace
{

// The daemons among the stubs (lab/stubs.list), as CMake found them.
const char daemon_stubs[] = LAB_DAEMON_STUBS;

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

bool is_daemon(std::string_view name)
{
	std::string_view list = daemon_stubs;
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
	if (!is_daemon(name)) return 0;
	// As a daemon does: the caller gets 0 at once, the process stays under the same name.
	pid_t pid = fork();
	if (pid != 0) return pid < 0;
	setsid();
	int null = open("/dev/null", O_RDWR);
	if (null >= 0)
		for (int i = 0; i < 3; i++) dup2(null, i);
	for (;;) pause();
}
