#include "platform/sys.h"

#include "platform/kernel.h"
#include "platform/store.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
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

// An exception that nobody catches ends here. The stock handler prints the exception's type,
// demangled, and the demangler costs some 50 KB of flash; the crash report (SIGABRT) names
// the step under way instead.
namespace __gnu_cxx
{
void __verbose_terminate_handler() { abort(); }
} // namespace __gnu_cxx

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
	std::string line = vx_vsnprintf(fmt, ap);
	va_end(ap);
	return vx_system(line.c_str());
}

// ---- processes ---------------------------------------------------------------------------
// A start with nothing to do is mostly this lookup, so it reads as little of /proc as it can:
// a daemon's pid file first (then one or two reads), else each process's command name (one
// read), and argv[0] only where the command name cannot settle it.

static const size_t command_name_length = 15; // the kernel keeps no more of a name

// Reads /proc/<pid>/<file> with one read: these files are made whole at the first one.
static std::string_view read_proc(int proc, long pid, const char *file, char *buf, size_t size)
{
	char path[48];
	snprintf(path, sizeof(path), "%ld/%s", pid, file);
	int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) return {};
	ssize_t n = read(fd, buf, size);
	close(fd);
	return n > 0 ? std::string_view(buf, static_cast<size_t>(n)) : std::string_view();
}

// What /proc/<pid>/stat says of a name: -1 no live process (gone, a zombie), 1 a live
// process with that command name, 0 a live process with another.
static int stat_says(int proc, long pid, std::string_view name)
{
	char buf[512];
	std::string_view stat = read_proc(proc, pid, "stat", buf, sizeof(buf));
	size_t open = stat.find('('), close = stat.rfind(')');
	if (open == std::string_view::npos || close == std::string_view::npos ||
	    close + 2 >= stat.size())
		return -1;
	char state = stat[close + 2];
	if (state == 'Z' || state == 'X') return -1;
	return stat.substr(open + 1, close - open - 1) == name ? 1 : 0;
}

// Whether argv[0]'s base name is the name. A zombie or a kernel thread has an empty command
// line, so a match is a live process.
static bool argv0_is(int proc, long pid, std::string_view name)
{
	char buf[4096];
	std::string_view cmdline = read_proc(proc, pid, "cmdline", buf, sizeof(buf));
	std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
	size_t slash = argv0.rfind('/');
	if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
	return !argv0.empty() && argv0 == name;
}

// The full test of one process: its command name, else its argv[0].
static bool process_matches(int proc, long pid, std::string_view name)
{
	int says = stat_says(proc, pid, name);
	return says == 1 || (says == 0 && argv0_is(proc, pid, name));
}

// The pid a pid file holds, when it names a live process of that name; -1 otherwise (no
// file, a stale or reused pid: the scan answers then).
static pid_t checked_pid(int proc, const std::string &path, std::string_view name)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) return -1;
	char buf[24];
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0) return -1;
	buf[n] = '\0';
	char *end;
	long pid = strtol(buf, &end, 10);
	while (*end == '\n' || *end == ' ') end++;
	if (*end || pid <= 0 || pid > INT32_MAX || pid == getpid()) return -1;
	return process_matches(proc, pid, name) ? static_cast<pid_t>(pid) : -1;
}

// Where a scan leaves the pid it found, for the daemons that keep no pid file of their own:
// the next lookup checks that pid as it checks a pid file. On tmpfs, so a boot forgets it.
static const char remembered_dir[] = "/var/run/pidof";

// Every process of that name (or the first found, with first_only), in pid order. The first
// pass reads only command names; argv[0] is read in a second pass, and then only of the
// processes whose command name did not already answer.
static std::vector<pid_t> scan(DIR *dir, std::string_view name, bool first_only)
{
	std::vector<pid_t> found;
	std::vector<long> ask_argv0;
	int proc = dirfd(dir);
	pid_t self = getpid();
	bool cut = name.size() > command_name_length; // so no command name equals it
	while (dirent *entry = readdir(dir)) {
		char *end;
		long pid = strtol(entry->d_name, &end, 10);
		if (*end || pid <= 0 || pid == self) continue;
		char buf[64];
		std::string_view command = read_proc(proc, pid, "comm", buf, sizeof(buf));
		if (!command.empty() && command.back() == '\n') command.remove_suffix(1);
		bool match;
		if (command == name)
			match = stat_says(proc, pid, name) == 1;
		else if (cut && command.size() == command_name_length &&
		         name.starts_with(command)) {
			match = argv0_is(proc, pid, name);
		} else {
			ask_argv0.push_back(pid);
			continue;
		}
		if (!match) continue;
		found.push_back(static_cast<pid_t>(pid));
		if (first_only) return found;
	}
	for (long pid : ask_argv0) {
		if (!argv0_is(proc, pid, name)) continue;
		found.push_back(static_cast<pid_t>(pid));
		if (first_only) break;
	}
	std::sort(found.begin(), found.end());
	return found;
}

std::vector<pid_t> pidsof(std::string_view name)
{
	if (name.empty()) return {};
	DIR *dir = opendir("/proc");
	if (!dir) return {};
	std::vector<pid_t> pids = scan(dir, name, false);
	closedir(dir);
	return pids;
}

pid_t pidof(std::string_view name)
{
	if (name.empty()) return -1;
	int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (proc < 0) return -1;
	// Process names that are no file names (kworker/0:1) have no pid file.
	bool file_name = name.find('/') == std::string_view::npos && name != "." && name != "..";
	std::string remembered = std::string(remembered_dir) + "/" + std::string(name);
	pid_t pid = -1;
	if (file_name) pid = checked_pid(proc, "/var/run/" + std::string(name) + ".pid", name);
	if (pid < 0 && file_name) pid = checked_pid(proc, remembered, name);
	if (pid > 0) {
		close(proc);
		return pid;
	}
	DIR *dir = fdopendir(proc);
	if (!dir) {
		close(proc);
		return -1;
	}
	std::vector<pid_t> pids = scan(dir, name, true);
	closedir(dir);
	if (pids.empty()) return -1;
	// Only root keeps the answers (the directory is root's alone).
	if (file_name && (mkdir(remembered_dir, 0700) == 0 || errno == EEXIST) &&
	    access(remembered_dir, W_OK) == 0)
		write_file(remembered.c_str(), std::to_string(pids.front()) + "\n", 0600);
	return pids.front();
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

std::vector<std::string> dir_names(const char *dir, std::string_view prefix)
{
	std::vector<std::string> names;
	DIR *d = opendir(dir);
	if (!d) return names;
	while (dirent *entry = readdir(d)) {
		std::string_view name = entry->d_name;
		if (name[0] != '.' && name.starts_with(prefix)) names.emplace_back(name);
	}
	closedir(d);
	std::sort(names.begin(), names.end());
	return names;
}

std::string program_identity(const char *name)
{
	std::string path = getenv("PATH") ? getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
	for (const auto &dir : words(path, ":")) {
		std::string program = dir + "/" + name;
		struct stat st;
		if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
		    access(program.c_str(), X_OK) != 0)
			continue;
		return vx_snprintf("%s %lld %lld.%09ld", program.c_str(),
		                   static_cast<long long>(st.st_size),
		                   static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
	}
	return "";
}

namespace
{
std::vector<std::pair<std::string, std::vector<std::string>>> &probe_answers()
{
	static std::vector<std::pair<std::string, std::vector<std::string>>> answers;
	return answers;
}
} // namespace

const std::vector<std::string> *kept_answer(const std::string &question)
{
	for (const auto &[asked, answer] : probe_answers())
		if (asked == question) return &answer;
	return nullptr;
}

std::vector<std::string> keep_answer(const std::string &question, std::vector<std::string> answer)
{
	probe_answers().emplace_back(question, answer);
	return answer;
}
