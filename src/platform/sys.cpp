#include "platform/sys.h"

#include "platform/kernel.h"
#include "platform/store.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

// ---- logging -----------------------------------------------------------------------------

// The mask is read once per process: every invocation is short-lived.
bool vx_debug_enabled(int category)
{
	static int mask = -1;
	if (mask < 0) mask = std::max(nvram_geti("debug_mask"), 0);
	return category >= 0 && category < 31 && (mask >> category) & 1;
}

void vx_debug(int category, const char *fmt, ...)
{
	if (!vx_debug_enabled(category)) return;
	va_list ap;
	va_start(ap, fmt);
	vx_logline(LOG_DEBUG, "debug", vx_snprintf("[%d] ", category) + vx_vsnprintf(fmt, ap));
	va_end(ap);
}

// ---- crash report ------------------------------------------------------------------------

static char airbag_program[32] = "service";
static char airbag_step[64] = "start";

static size_t append(char *buf, size_t at, size_t size, const char *text)
{
	while (*text && at + 1 < size) buf[at++] = *text++;
	buf[at] = '\0';
	return at;
}

// Async-signal-safe: one datagram to the system log socket and one line on standard error.
static void airbag_handler(int sig)
{
	char number[12];
	int n = sig, i = sizeof(number) - 1;
	number[i] = '\0';
	do number[--i] = static_cast<char>('0' + n % 10);
	while ((n /= 10) && i > 0);

	char msg[192];
	size_t at = append(msg, 0, sizeof(msg), "<11>");
	size_t body = at;
	at = append(msg, at, sizeof(msg), airbag_program);
	at = append(msg, at, sizeof(msg), ": crashed with signal ");
	at = append(msg, at, sizeof(msg), number + i);
	at = append(msg, at, sizeof(msg), " during ");
	at = append(msg, at, sizeof(msg), airbag_step);

	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	if (fd >= 0) {
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		memcpy(addr.sun_path, "/dev/log", sizeof("/dev/log"));
		sendto(fd, msg, at, 0, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
		close(fd);
	}
	at = append(msg, at, sizeof(msg), "\n");
	ssize_t ignored = write(STDERR_FILENO, msg + body, at - body);
	(void)ignored;
	raise(sig); // SA_RESETHAND: the default action follows (a core where enabled)
}

void airbag_init(int argc, char **argv)
{
	if (argc > 0 && argv[0]) {
		const char *base = strrchr(argv[0], '/');
		append(airbag_program, 0, sizeof(airbag_program), base ? base + 1 : argv[0]);
	}
	openlog(airbag_program, 0, LOG_DAEMON);
	struct sigaction sa {
	};
	sa.sa_handler = airbag_handler;
	sa.sa_flags = SA_RESETHAND;
	sigemptyset(&sa.sa_mask);
	for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
}

void airbag_setpostinfo(const char *step)
{
	append(airbag_step, 0, sizeof(airbag_step), step);
	vx_debug(DEBUG_STEPS, "step %s", step);
}

// ---- command runner ----------------------------------------------------------------------

static std::string joined(const std::vector<std::string> &argv)
{
	std::string line;
	for (const auto &arg : argv) {
		if (!line.empty()) line += ' ';
		line += arg;
	}
	return line;
}

static int exit_status(int status)
{
	if (WIFEXITED(status)) return WEXITSTATUS(status);
	if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
	return -1;
}

static void redirect(int fd, const char *path, int flags)
{
	int to = open(path, flags | O_CLOEXEC, 0644);
	if (to < 0) return;
	dup2(to, fd);
	close(to);
}

// In the child before exec: nothing of ours but the standard streams reaches the program (the
// store's files, sockets, lock files), whether or not its opener set close-on-exec.
static void close_from(int first)
{
#ifdef SYS_close_range
	if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
	DIR *dir = opendir("/proc/self/fd"); // kernels before close_range
	if (!dir) return;
	int own = dirfd(dir);
	while (dirent *entry = readdir(dir)) {
		auto fd = parse_int(entry->d_name, first, INT_MAX);
		if (fd && *fd != own) close(static_cast<int>(*fd));
	}
	closedir(dir);
}

static int wait_child(pid_t pid, int timeout)
{
	int status = 0;
	if (timeout <= 0) {
		while (waitpid(pid, &status, 0) < 0)
			if (errno != EINTR) return -1;
		return exit_status(status);
	}
	const timespec tick{0, 10 * 1000 * 1000};
	for (long waited = 0; waited < timeout * 100L; waited++) {
		pid_t done = waitpid(pid, &status, WNOHANG);
		if (done == pid) return exit_status(status);
		if (done < 0 && errno != EINTR) return -1;
		nanosleep(&tick, nullptr);
	}
	kill(pid, SIGKILL);
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR) return -1;
	return exit_status(status);
}

int _evalpid(const std::vector<std::string> &argv, const char *output, int timeout, pid_t *ppid,
             const std::vector<std::string> *env)
{
	if (argv.empty()) return -1;
	std::vector<char *> args;
	for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
	args.push_back(nullptr);

	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid < 0) {
		vx_loginfo("service", "cannot run %s: %s", argv[0].c_str(), strerror(errno));
		return -1;
	}
	if (pid == 0) {
		if (output) {
			bool append_to = output[0] == '>';
			redirect(STDOUT_FILENO, append_to ? output + 1 : output,
			         O_WRONLY | O_CREAT | O_NOFOLLOW |
			             (append_to ? O_APPEND : O_TRUNC));
		} else if (ppid) {
			// A program left running must not hold our caller's terminal or pipes open.
			redirect(STDOUT_FILENO, "/dev/null", O_WRONLY);
			redirect(STDERR_FILENO, "/dev/null", O_WRONLY);
		}
		if (ppid) redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
		close_from(STDERR_FILENO + 1);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		if (env) {
			clearenv();
			for (const auto &variable : *env)
				putenv(const_cast<char *>(variable.c_str()));
		}
		execvp(args[0], args.data());
		_exit(127);
	}
	if (ppid) {
		*ppid = pid;
		vx_debug(DEBUG_COMMANDS, "run %s (pid %d, left running)", joined(argv).c_str(),
		         pid);
		return 0;
	}
	int status = wait_child(pid, timeout);
	vx_debug(DEBUG_COMMANDS, "run %s: status %d", joined(argv).c_str(), status);
	return status;
}

static const char *base_name(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

int _log_evalpid(const std::vector<std::string> &argv, const char *output, int timeout, pid_t *ppid,
                 const std::vector<std::string> *env)
{
	int status = _evalpid(argv, output, timeout, ppid, env);
	if (!argv.empty()) vx_logstart(base_name(argv[0]), status);
	return status;
}

int vx_system(const char *line)
{
	vx_debug(DEBUG_COMMANDS, "shell %s", line);
	return _evalpid({"/bin/sh", "-c", line}, nullptr, 0, nullptr);
}

int sysprintf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string line = vx_vsnprintf(fmt, ap);
	va_end(ap);
	return vx_system(line.c_str());
}

// ---- processes ---------------------------------------------------------------------------

static bool process_matches(long pid, std::string_view name)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
	auto stat = read_file(path);
	if (!stat) return false;
	size_t open = stat->find('('), close = stat->rfind(')');
	if (open == std::string::npos || close == std::string::npos || close + 2 >= stat->size())
		return false;
	char state = (*stat)[close + 2];
	if (state == 'Z' || state == 'X') return false;
	if (std::string_view(*stat).substr(open + 1, close - open - 1) == name) return true;

	snprintf(path, sizeof(path), "/proc/%ld/cmdline", pid);
	auto cmdline = read_file(path);
	if (!cmdline || cmdline->empty()) return false;
	std::string argv0 = cmdline->c_str();
	return base_name(argv0) == name;
}

std::vector<pid_t> pidsof(std::string_view name)
{
	std::vector<pid_t> pids;
	if (name.empty()) return pids;
	DIR *proc = opendir("/proc");
	if (!proc) return pids;
	pid_t self = getpid();
	while (dirent *entry = readdir(proc)) {
		char *end;
		long pid = strtol(entry->d_name, &end, 10);
		if (*end || pid <= 0 || pid == self) continue;
		if (process_matches(pid, name)) pids.push_back(static_cast<pid_t>(pid));
	}
	closedir(proc);
	return pids;
}

pid_t pidof(std::string_view name)
{
	auto pids = pidsof(name);
	return pids.empty() ? -1 : pids.front();
}

int killall(std::string_view name, int sig)
{
	auto pids = pidsof(name);
	for (pid_t pid : pids) kill(pid, sig);
	return pids.empty() ? -1 : 0;
}

void waitfordead(std::string_view name, int seconds)
{
	const timespec tick{0, 20 * 1000 * 1000};
	for (long waited = 0; waited < seconds * 50L && pidof(name) > 0; waited++)
		nanosleep(&tick, nullptr);
}

// ---- kernel modules ----------------------------------------------------------------------

// A module the kernel already lists is not loaded again, one it does not list is not
// removed: each would be a process that can only fail. Without a list (a kernel without
// module support, or none readable) every command is run.
void insmod(std::string_view modules)
{
	auto loaded = loaded_modules();
	for (const auto &module : words(modules))
		if (!loaded || !loaded->count(module_name(module))) eval_va("insmod", module);
}

void rmmod(std::string_view modules)
{
	auto loaded = loaded_modules();
	for (const auto &module : words(modules))
		if (!loaded || loaded->count(module_name(module))) eval_va("rmmod", module);
}

// ---- files -------------------------------------------------------------------------------

int writeproc(const char *path, std::string_view text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0) return -1;
	bool ok = write_all(fd, text);
	return close(fd) == 0 && ok ? 0 : -1;
}

int writestr(const char *path, std::string_view text) { return writeproc(path, text); }

int writeint(const char *path, int value) { return writeproc(path, std::to_string(value)); }

int writeprocsys(const char *path, std::string_view text)
{
	return writeproc(("/proc/sys/" + std::string(path)).c_str(), text);
}

int writeprocsysnet(const char *path, std::string_view text)
{
	return writeproc(("/proc/sys/net/" + std::string(path)).c_str(), text);
}

int writevaproc(std::string_view text, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string path = vx_vsnprintf(fmt, ap);
	va_end(ap);
	return writeproc(path.c_str(), text);
}
