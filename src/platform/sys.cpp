#include "platform/sys.h"

#include "platform/store.h"

#include <algorithm>
#include <cerrno>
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
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

// ---- logging -----------------------------------------------------------------------------

// One pass for the common short text (rule lines, keys); a second only for a longer one.
static std::string vformat(const char *fmt, va_list ap)
{
	char small[256];
	va_list copy;
	va_copy(copy, ap);
	int n = vsnprintf(small, sizeof(small), fmt, copy);
	va_end(copy);
	if (n <= 0) return {};
	if (static_cast<size_t>(n) < sizeof(small))
		return std::string(small, static_cast<size_t>(n));
	std::string out(static_cast<size_t>(n), '\0');
	vsnprintf(out.data(), out.size() + 1, fmt, ap);
	return out;
}

std::string vx_snprintf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string out = vformat(fmt, ap);
	va_end(ap);
	return out;
}

static void log_line(int priority, const char *tag, const std::string &text)
{
	std::string line = text;
	while (!line.empty() && line.back() == '\n') line.pop_back();
	syslog(LOG_DAEMON | priority, "%s : %s", tag, line.c_str());
}

void vx_loginfo(const char *tag, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_line(LOG_INFO, tag, vformat(fmt, ap));
	va_end(ap);
}

void vx_logstart(const char *tag, int status)
{
	if (status == 0)
		log_line(LOG_INFO, tag, "daemon successfully started");
	else
		log_line(LOG_ERR, tag, vx_snprintf("daemon failed to start (status %d)", status));
}

// The mask is read once per process: every invocation is short-lived.
bool vx_debug_enabled(int category)
{
	static long mask = -1;
	if (mask < 0) {
		std::string text = nvram_safe_get("debug_mask");
		mask = text.empty() ? 0 : strtol(text.c_str(), nullptr, 0);
		if (mask < 0) mask = 0;
	}
	return category >= 0 && category < 31 && (mask >> category) & 1;
}

void vx_debug(int category, const char *fmt, ...)
{
	if (!vx_debug_enabled(category)) return;
	va_list ap;
	va_start(ap, fmt);
	log_line(LOG_DEBUG, "debug", vx_snprintf("[%d] ", category) + vformat(fmt, ap));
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

std::string masked_argument(std::string_view arg)
{
	size_t name = arg.find_first_of(":=");
	if (name == std::string_view::npos || name > 16) return "***";
	return std::string(arg.substr(0, name + 1)) + "***";
}

// The command as the log shows it: secret arguments masked.
static std::string joined(const std::vector<std::string> &argv, const std::vector<size_t> *secret)
{
	std::string line;
	for (size_t i = 0; i < argv.size(); i++) {
		if (i) line += ' ';
		bool hidden =
		    secret && std::find(secret->begin(), secret->end(), i) != secret->end();
		line += hidden ? masked_argument(argv[i]) : argv[i];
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
             const std::vector<std::string> *env, const std::vector<size_t> *secret)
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
			int to = open_own_file(append_to ? output + 1 : output, append_to);
			if (to >= 0) {
				dup2(to, STDOUT_FILENO);
				close(to);
			}
		} else if (ppid) {
			// A program left running must not hold our caller's terminal or pipes open.
			redirect(STDOUT_FILENO, "/dev/null", O_WRONLY);
			redirect(STDERR_FILENO, "/dev/null", O_WRONLY);
		}
		if (ppid) redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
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
		vx_debug(DEBUG_COMMANDS, "run %s (pid %d, left running)",
		         joined(argv, secret).c_str(), pid);
		return 0;
	}
	int status = wait_child(pid, timeout);
	vx_debug(DEBUG_COMMANDS, "run %s: status %d", joined(argv, secret).c_str(), status);
	return status;
}

static const char *base_name(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

int _log_evalpid(const std::vector<std::string> &argv, const char *output, int timeout, pid_t *ppid,
                 const std::vector<std::string> *env, const std::vector<size_t> *secret)
{
	int status = _evalpid(argv, output, timeout, ppid, env, secret);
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
	std::string line = vformat(fmt, ap);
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

void insmod(std::string_view modules)
{
	for (const auto &module : words(modules)) eval_va("insmod", module);
}

void rmmod(std::string_view modules)
{
	for (const auto &module : words(modules)) eval_va("rmmod", module);
}

// ---- files -------------------------------------------------------------------------------

bool f_exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

static bool write_all(int fd, std::string_view content)
{
	while (!content.empty()) {
		ssize_t n = write(fd, content.data(), content.size());
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) return false;
		content.remove_prefix(static_cast<size_t>(n));
	}
	return true;
}

int write_file(const char *path, std::string_view content, mode_t mode)
{
	std::string temp = std::string(path) + ".XXXXXX";
	int fd = mkostemp(temp.data(), O_CLOEXEC);
	if (fd < 0) {
		vx_loginfo("service", "cannot create %s: %s", path, strerror(errno));
		return -1;
	}
	bool ok = fchmod(fd, mode) == 0 && write_all(fd, content) && fsync(fd) == 0;
	ok = close(fd) == 0 && ok;
	if (ok && rename(temp.c_str(), path) == 0) return 0;
	vx_loginfo("service", "cannot write %s: %s", path, strerror(errno));
	unlink(temp.c_str());
	return -1;
}

std::optional<std::string> read_file(const char *path)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) return std::nullopt;
	std::string content;
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) {
			close(fd);
			return std::nullopt;
		}
		if (n == 0) break;
		content.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	return content;
}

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
	std::string path = vformat(fmt, ap);
	va_end(ap);
	return writeproc(path.c_str(), text);
}
