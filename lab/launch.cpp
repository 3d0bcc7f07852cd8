// lab-launch: runs a command as root of its own user, mount, network, PID, UTS and IPC
// namespaces, in a root of its own: the host's /usr read-only, a private copy of /etc, a small
// /dev, fresh /proc and /sys, and empty tmpfs where the router keeps its state.
//
// Root inside is host uid and gid 100000: the kernel refuses it everything host-wide (clock,
// kernel-wide /proc/sys knobs, modules) while mounts, interfaces, routes, netfilter and the host
// name act on the sandbox's own namespaces. The sandbox is PID 1's: when the launcher dies,
// PID 1 gets SIGKILL and the kernel ends every process inside; the namespaces go with them.
//
// Processes: the lab's PID 1 builds the root, makes the peers (--peer) and runs the set-up
// command (--setup), then starts the router's PID 1 in a PID namespace of its own, which runs
// the command. A peer (the LAN client, the virtual ISP) has its own network, PID, mount and UTS
// namespaces beside the router's, so the router, which stops daemons by name, never sees its
// processes. A peer's init runs the commands lab-peer hands it over a socket in /run/lab.
#include "platform/sys.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Root inside is the first id of this host range, for users and groups alike.
constexpr unsigned host_id_base = 100000;
constexpr unsigned id_count = 65536;
// The launcher's own failures, as env(1) and unshare(1) report theirs.
constexpr int launch_failed = 125;

const char system_path[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Where the host's root stays visible while the sandbox's root is built.
const char host[] = "/.host";

const char usage[] =
    "usage: lab-launch [options] -- CMD [ARGS...]\n"
    "  --bind SRC[:DST]     bind a host path at DST (default: the same path)\n"
    "  --ro-bind SRC[:DST]  the same, read-only\n"
    "  --state DIR          host directory at /lab, kept across runs (default: a fresh tmpfs)\n"
    "  --hostname NAME      the sandbox's host name (default: lab)\n"
    "  --path DIR           put DIR on PATH before the system directories (repeatable)\n"
    "  --env K=V            set an environment variable for CMD (repeatable)\n"
    "  --peer NAME          make a peer NAME beside the router (repeatable; see lab-peer)\n"
    "  --setup CMD          run CMD NAME=PID... (the peers' inits) before the command\n";

// A detached mount tree the launcher made on the host side, for PID 1 to attach at target.
struct held_tree {
	std::string source, target;
	int fd;
};

struct options {
	std::vector<held_tree> system; // /dev, /usr: attached before /proc and /sys are mounted
	std::vector<held_tree> binds;  // --state (at /lab) and --bind, attached in this order
	std::vector<std::pair<std::string, std::string>> links; // the host's root links into /usr
	bool state = false;                                     // without it /lab is a fresh tmpfs
	std::string hostname = "lab";
	std::vector<std::string> path;
	std::vector<std::string> env;
	std::vector<std::string> peers;
	std::string setup;
	std::string cwd;
	char **command = nullptr;
	int go = -1; // read end: a byte once the id maps are written, end of file when we died
	mode_t umask = 022;    // the caller's, for the command (the tree is built with none)
	bool terminal = false; // we run in the foreground of the terminal on standard input
};

// The root's layout, built in order on the fresh root tmpfs. The router keeps its state in
// the tmpfs; /lab holds the lab's own files, out of reach of the ramfs the router mounts over
// /tmp and the tmpfs over /dev.
enum entry_kind { tmpfs, dir, symlink_to };
struct layout_entry {
	entry_kind kind;
	const char *path;
	mode_t mode = 0;
	const char *target = nullptr;
};
const layout_entry layout[] = {
    {.kind = tmpfs, .path = "/tmp", .mode = 01777},
    {.kind = tmpfs, .path = "/var", .mode = 0755},
    {.kind = tmpfs, .path = "/run", .mode = 0755},
    {.kind = tmpfs, .path = "/jffs", .mode = 0755},
    {.kind = tmpfs, .path = "/opt", .mode = 0755},
    {.kind = tmpfs, .path = "/mmc", .mode = 0755},
    {.kind = tmpfs, .path = "/sd", .mode = 0755},
    {.kind = tmpfs, .path = "/www", .mode = 0755},
    {.kind = tmpfs, .path = "/root", .mode = 0700},
    {.kind = tmpfs, .path = "/etc", .mode = 0755},
    {.kind = dir, .path = "/run/lock", .mode = 01777},
    {.kind = dir, .path = "/run/lab", .mode = 0755},
    {.kind = dir, .path = "/run/lab/dev", .mode = 0755},
    {.kind = dir, .path = "/var/log", .mode = 0755},
    {.kind = dir, .path = "/var/tmp", .mode = 01777},
    {.kind = symlink_to, .path = "/var/run", .target = "/run"},
    {.kind = symlink_to, .path = "/var/lock", .target = "/run/lock"},
    {.kind = dir, .path = "/dev", .mode = 0755},
    {.kind = dir, .path = "/proc", .mode = 0555},
    {.kind = dir, .path = "/sys", .mode = 0555},
    {.kind = dir, .path = "/lab", .mode = 0755},
};

// Host entries of the root that lead into /usr: the same links on a merged-/usr system,
// read-only binds where they are directories. (Installing the router as /sbin/rc wants /sbin
// as a directory of its own.)
const char *const root_entries[] = {"bin", "sbin", "lib", "lib32", "lib64", "libx32", "usr"};

// /dev. A tmpfs mounted from inside a user namespace cannot hold usable device nodes, so the
// launcher makes this one on the host side, detached from every tree, and PID 1 moves it into
// place. The nodes are open to all, as Debian's udev makes them (the host may keep tun 0600).
struct dev_entry {
	const char *path;
	mode_t mode; // its file type says what to make
	unsigned major = 0, minor = 0;
	const char *target = nullptr;
};
const dev_entry dev_entries[] = {
    {.path = "null", .mode = S_IFCHR | 0666, .major = 1, .minor = 3},
    {.path = "zero", .mode = S_IFCHR | 0666, .major = 1, .minor = 5},
    {.path = "full", .mode = S_IFCHR | 0666, .major = 1, .minor = 7},
    {.path = "random", .mode = S_IFCHR | 0666, .major = 1, .minor = 8},
    {.path = "urandom", .mode = S_IFCHR | 0666, .major = 1, .minor = 9},
    {.path = "tty", .mode = S_IFCHR | 0666, .major = 5, .minor = 0},
    {.path = "net", .mode = S_IFDIR | 0755},
    {.path = "net/tun", .mode = S_IFCHR | 0666, .major = 10, .minor = 200},
    {.path = "pts", .mode = S_IFDIR | 0755},
    {.path = "shm", .mode = S_IFDIR | 01777},
    {.path = "ptmx", .mode = S_IFLNK, .target = "pts/ptmx"},
    {.path = "fd", .mode = S_IFLNK, .target = "/proc/self/fd"},
    {.path = "stdin", .mode = S_IFLNK, .target = "/proc/self/fd/0"},
    {.path = "stdout", .mode = S_IFLNK, .target = "/proc/self/fd/1"},
    {.path = "stderr", .mode = S_IFLNK, .target = "/proc/self/fd/2"},
};

// What /etc holds: the part of the host's that the lab's programs read (a program that wants
// more names it here). Copying all of a developer machine's /etc took 35 ms here, most of a
// sandbox's start; this takes 8.
const char *const etc_entries[] = {
    "alternatives", "passwd",      "group",         "hosts",
    "hostname",     "resolv.conf", "nsswitch.conf", "host.conf",
    "gai.conf",     "networks",    "protocols",     "services",
    "ethertypes",   "rpc",         "ld.so.cache",   "ld.so.conf",
    "ld.so.conf.d", "localtime",   "timezone",      "iproute2",
    "xtables",      "ppp",         "profile",       "profile.d",
    "bash.bashrc",  "environment", "shells",        "inputrc",
    "terminfo",     "login.defs",  "os-release",    "debian_version",
    "mtab",         "pam.d",       "pam.conf",      "security",
    "shadow",       "default",
};

// The router calls iptables by these names; in the lab they all act on the legacy tables.
const struct {
	const char *name, *legacy;
} iptables_names[] = {
    {"iptables", "iptables-legacy"},
    {"iptables-restore", "iptables-legacy-restore"},
    {"iptables-save", "iptables-legacy-save"},
    {"ip6tables", "ip6tables-legacy"},
    {"ip6tables-restore", "ip6tables-legacy-restore"},
    {"ip6tables-save", "ip6tables-legacy-save"},
};

[[noreturn]] VX_PRINTF(1, 2) void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("lab-launch: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	exit(launch_failed);
}

// A step the sandbox cannot do without: failure ends the launch with the reason.
void must(int result, const std::string &what)
{
	if (result < 0) fail("%s: %s", what.c_str(), strerror(errno));
}

// ---- on the host ---------------------------------------------------------------------------

// A copy of the mount tree at a host path, detached and private (mounts made inside never
// reach the host). The launcher makes it, so it reaches paths, under /root say, that root
// inside, a stranger to the host's files, could not look up.
held_tree hold(const std::string &path, const std::string &target, bool readonly,
               const std::string &what)
{
	char resolved[PATH_MAX];
	if (!realpath(path.c_str(), resolved)) fail("%s: %s", what.c_str(), strerror(errno));
	int fd = open_tree(AT_FDCWD, resolved, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
	must(fd, what);
	mount_attr attr{};
	attr.propagation = MS_PRIVATE;
	if (readonly) attr.attr_set = MOUNT_ATTR_RDONLY;
	must(mount_setattr(fd, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof(attr)), what);
	return {resolved, target.empty() ? resolved : target, fd};
}

options parse(int argc, char **argv)
{
	options opt;
	int i = 1;
	for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
		std::string name = argv[i];
		if (name == "--help") {
			fputs(usage, stdout);
			exit(0);
		}
		if (i + 1 >= argc) fail("%s needs a value\n%s", name.c_str(), usage);
		std::string value = argv[++i];
		if (name == "--bind" || name == "--ro-bind") {
			size_t colon = value.find(':');
			std::string target =
			    colon == std::string::npos ? "" : value.substr(colon + 1);
			if (colon != std::string::npos && (target.empty() || target[0] != '/'))
				fail("%s %s: the target must be an absolute path", name.c_str(),
				     value.c_str());
			opt.binds.push_back(hold(value.substr(0, colon), target,
			                         name == "--ro-bind", name + " " + value));
		} else if (name == "--state") {
			// Root inside must be able to write there: the directory is given to it.
			if (mkdir(value.c_str(), 0755) < 0 && errno != EEXIST)
				must(-1, "--state " + value);
			must(chown(value.c_str(), host_id_base, host_id_base), "--state " + value);
			opt.binds.insert(opt.binds.begin(),
			                 hold(value, "/lab", false, "--state " + value));
			opt.state = true;
		} else if (name == "--hostname") {
			opt.hostname = value;
		} else if (name == "--path") {
			opt.path.push_back(value);
		} else if (name == "--peer") {
			opt.peers.push_back(value);
		} else if (name == "--setup") {
			opt.setup = value;
		} else if (name == "--env") {
			if (value.find('=') == std::string::npos)
				fail("--env %s: expected K=V", value.c_str());
			opt.env.push_back(value);
		} else {
			fail("unknown option %s\n%s", name.c_str(), usage);
		}
	}
	if (i + 1 >= argc) fail("no command given\n%s", usage);
	opt.command = argv + i + 1;
	char cwd[PATH_MAX];
	if (getcwd(cwd, sizeof(cwd))) opt.cwd = cwd;
	return opt;
}

void write_id_maps(pid_t child)
{
	std::string map = vx_snprintf("0 %u %u\n", host_id_base, id_count);
	for (const char *file : {"uid_map", "gid_map"}) {
		std::string path = vx_snprintf("/proc/%d/%s", child, file);
		if (writeproc(path.c_str(), map) < 0) {
			int error = errno;
			kill(child, SIGKILL);
			fail("cannot write %s: %s", path.c_str(), strerror(error));
		}
	}
}

// Made in memory, never attached to the host's tree.
held_tree make_dev()
{
	std::string id = std::to_string(host_id_base);
	int fs = fsopen("tmpfs", FSOPEN_CLOEXEC);
	must(fs, "fsopen tmpfs");
	must(fsconfig(fs, FSCONFIG_SET_STRING, "mode", "0755", 0), "tmpfs mode");
	must(fsconfig(fs, FSCONFIG_SET_STRING, "uid", id.c_str(), 0), "tmpfs uid");
	must(fsconfig(fs, FSCONFIG_SET_STRING, "gid", id.c_str(), 0), "tmpfs gid");
	must(fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0), "tmpfs for /dev");
	int dev = fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID);
	must(dev, "fsmount /dev");
	close(fs);
	for (const auto &e : dev_entries) {
		std::string what = std::string("/dev/") + e.path;
		switch (e.mode & S_IFMT) {
		case S_IFDIR:
			must(mkdirat(dev, e.path, e.mode & 07777), what);
			break;
		case S_IFLNK:
			must(symlinkat(e.target, dev, e.path), what);
			break;
		default:
			must(mknodat(dev, e.path, e.mode, makedev(e.major, e.minor)), what);
			break;
		}
		must(fchownat(dev, e.path, host_id_base, host_id_base, AT_SYMLINK_NOFOLLOW), what);
	}
	return {"tmpfs", "/dev", dev};
}

void hold_system(options &opt)
{
	opt.system.push_back(make_dev());
	for (const char *name : root_entries) {
		std::string path = std::string("/") + name;
		struct stat st;
		if (lstat(path.c_str(), &st) < 0) continue;
		if (S_ISDIR(st.st_mode)) opt.system.push_back(hold(path, path, true, path));
		if (!S_ISLNK(st.st_mode)) continue;
		char link[PATH_MAX];
		ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
		must(static_cast<int>(n), path);
		opt.links.push_back({path, std::string(link, static_cast<size_t>(n))});
	}
}

// ---- building the root, inside -------------------------------------------------------------

void make_parents(const std::string &path)
{
	for (size_t slash = path.find('/', 1); slash != std::string::npos;
	     slash = path.find('/', slash + 1))
		if (mkdir(path.substr(0, slash).c_str(), 0755) < 0 && errno != EEXIST)
			must(-1, "mkdir " + path.substr(0, slash));
}

void mount_tmpfs(const char *path, mode_t mode)
{
	mkdir(path, mode);
	std::string data = vx_snprintf("mode=%o", mode);
	must(mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()),
	     "tmpfs on " + std::string(path));
}

void attach(const held_tree &tree)
{
	struct stat st;
	must(fstat(tree.fd, &st), tree.source);
	make_parents(tree.target);
	if (S_ISDIR(st.st_mode)) {
		if (mkdir(tree.target.c_str(), 0755) < 0 && errno != EEXIST)
			must(-1, "mkdir " + tree.target);
	} else {
		int fd = open(tree.target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
		must(fd, tree.target);
		close(fd);
	}
	must(move_mount(tree.fd, "", AT_FDCWD, tree.target.c_str(), MOVE_MOUNT_F_EMPTY_PATH),
	     tree.source + " on " + tree.target);
	close(tree.fd);
}

void build_layout()
{
	for (const auto &e : layout) {
		switch (e.kind) {
		case tmpfs:
			mount_tmpfs(e.path, e.mode);
			break;
		case dir:
			must(mkdir(e.path, e.mode), std::string("mkdir ") + e.path);
			break;
		case symlink_to:
			must(symlink(e.target, e.path), std::string("symlink ") + e.path);
			break;
		}
	}
}

// A copy of what root inside may read: links stay links, modes stay; what it may not read
// (a shadow file) is left out, and so are device nodes and sockets.
void copy_tree(const std::string &from, const std::string &to);

void copy_entry(const std::string &source, const std::string &target)
{
	struct stat st;
	if (lstat(source.c_str(), &st) < 0) return;
	if (S_ISDIR(st.st_mode)) {
		if (mkdir(target.c_str(), st.st_mode & 07777) == 0) copy_tree(source, target);
	} else if (S_ISLNK(st.st_mode)) {
		char link[PATH_MAX];
		ssize_t n = readlink(source.c_str(), link, sizeof(link) - 1);
		if (n < 0) return;
		link[n] = '\0';
		symlink(link, target.c_str());
	} else if (S_ISREG(st.st_mode)) {
		if (auto content = read_file(source.c_str()))
			write_file(target.c_str(), *content, st.st_mode & 07777);
	}
}

void copy_tree(const std::string &from, const std::string &to)
{
	DIR *dir = opendir(from.c_str());
	if (!dir) return;
	while (dirent *entry = readdir(dir)) {
		std::string name = entry->d_name;
		if (name != "." && name != "..") copy_entry(from + "/" + name, to + "/" + name);
	}
	closedir(dir);
}

void use_legacy_iptables()
{
	for (const auto &n : iptables_names) {
		std::string link = std::string("/etc/alternatives/") + n.name;
		std::string legacy = std::string("/usr/sbin/") + n.legacy;
		if (access(legacy.c_str(), X_OK) < 0) continue;
		unlink(link.c_str());
		must(symlink(legacy.c_str(), link.c_str()), "symlink " + link);
	}
}

// The router's program goes into /sbin (lab/setup installs it): the host's /sbin, or the /usr
// directory it links to, with a writable layer on top.
void writable_sbin(const options &opt)
{
	std::string lower = "/sbin";
	for (const auto &[path, target] : opt.links)
		if (path == "/sbin") lower = target[0] == '/' ? target : "/" + target;
	if (lower != "/sbin") must(mkdir("/sbin", 0755), "mkdir /sbin");
	for (const char *dir : {"/run/lab/sbin", "/run/lab/sbin/upper", "/run/lab/sbin/work"})
		must(mkdir(dir, 0755), std::string("mkdir ") + dir);
	std::string data =
	    "lowerdir=" + lower + ",upperdir=/run/lab/sbin/upper,workdir=/run/lab/sbin/work";
	must(mount("overlay", "/sbin", "overlay", 0, data.c_str()), "overlay on /sbin");
}

// Runs in the new mount namespace: the host's root becomes /.host under a fresh tmpfs, the
// tree is built from it, then it is let go.
void build_root(const options &opt)
{
	must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "private /");
	// Any host directory serves as a mount point: pivot_root takes the tmpfs off it again.
	must(mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), "root tmpfs");
	std::string put_old = std::string("/tmp") + host;
	must(mkdir(put_old.c_str(), 0700), "mkdir " + put_old);
	must(static_cast<int>(syscall(SYS_pivot_root, "/tmp", put_old.c_str())), "pivot_root");
	must(chdir("/"), "chdir /");

	build_layout();
	for (const auto &[path, target] : opt.links)
		if (path != "/sbin") must(symlink(target.c_str(), path.c_str()), "symlink " + path);
	for (const auto &tree : opt.system) attach(tree);
	writable_sbin(opt);
	for (const char *name : etc_entries)
		copy_entry(std::string(host) + "/etc/" + name, std::string("/etc/") + name);
	use_legacy_iptables();
	// The store image at its default path, in /lab: event scripts run with a clean
	// environment, and /etc/nvram survives the router's own mounts and the next boot.
	must(symlink("/lab/nvram", "/etc/nvram"), "symlink /etc/nvram");
	must(mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
	           "newinstance,ptmxmode=0666,mode=0620,gid=5"),
	     "devpts on /dev/pts");
	// devinit mounts a tmpfs over /dev, where root here cannot make nodes: lab-devices binds
	// the nodes back from this copy.
	must(mount("/dev", "/run/lab/dev", nullptr, MS_BIND | MS_REC, nullptr), "/run/lab/dev");
	// A fresh /proc and sysfs may be mounted only while the host's are in sight.
	must(mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), "proc");
	must(mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), "sysfs");
	if (!opt.state) mount_tmpfs("/lab", 0755);
	for (const auto &tree : opt.binds) attach(tree);
	if (mkdir("/lab/nvram", 0700) < 0 && errno != EEXIST) must(-1, "mkdir /lab/nvram");

	must(umount2(host, MNT_DETACH), "umount /.host");
	must(rmdir(host), "rmdir /.host");
}

void bring_up_loopback()
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	must(fd, "socket");
	ifreq ifr{};
	strcpy(ifr.ifr_name, "lo");
	must(ioctl(fd, SIOCGIFFLAGS, &ifr), "lo");
	ifr.ifr_flags |= IFF_UP;
	must(ioctl(fd, SIOCSIFFLAGS, &ifr), "lo up");
	close(fd);
}

// ---- processes -----------------------------------------------------------------------------

// Blocked from the start and taken with sigwaitinfo: SIGCHLD, and the signals passed on to
// the command. A signal blocked by PID 1 is queued, not dropped as an unhandled one would be.
sigset_t waited_signals()
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
	return set;
}

int exit_status(int status)
{
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Who waits: the launcher on the host, the lab's PID 1, or the router's, which plays the
// router's init.
enum waiter { launcher, lab_init, router_init };

// SIGTERM to init is the router asking for a reboot (the boot-failure reset does it): noted
// for lab/boot, which boots again on the same store. The lab itself carries on.
void record_reboot()
{
	int fd = open("/lab/trace", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd >= 0) {
		if (write(fd, "reboot\n", 7) < 0) perror("lab-launch: /lab/trace");
		close(fd);
	}
	fd = open("/lab/reboot-requested", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (fd >= 0) close(fd);
}

// Waits for child, reaping every other child on the way (an init inherits orphans), and passes
// on the stop signals sent to us. Not those the terminal sent: it sent them to the whole
// process group already. As an init, not those sent from inside the sandbox: a process there
// that signals init must not end the command, as on the router.
int wait_passing_signals(pid_t child, waiter who)
{
	sigset_t set = waited_signals();
	for (;;) {
		siginfo_t info;
		int sig = sigwaitinfo(&set, &info);
		if (sig < 0) continue;
		if (sig != SIGCHLD) {
			bool from_inside = who != launcher && info.si_pid != 0;
			if (who == router_init && from_inside && sig == SIGTERM) record_reboot();
			if (info.si_code != SI_KERNEL && !from_inside) kill(child, sig);
			continue;
		}
		int status;
		pid_t pid;
		while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
			if (pid == child) return exit_status(status);
	}
}

// Makes group the terminal's foreground process group, as a background process may once it
// holds off SIGTTOU.
void take_terminal(pid_t group)
{
	sigset_t ttou;
	sigemptyset(&ttou);
	sigaddset(&ttou, SIGTTOU);
	sigprocmask(SIG_BLOCK, &ttou, nullptr);
	tcsetpgrp(STDIN_FILENO, group);
}

// The environment of everything the lab runs: the caller's is the host's.
void set_lab_env(const options &opt)
{
	std::string path;
	for (const auto &dir : opt.path) path += dir + ":";
	const char *term = getenv("TERM");
	std::string term_value = term ? term : "";
	clearenv();
	setenv("PATH", (path + system_path).c_str(), 1);
	setenv("HOME", "/root", 1);
	if (!term_value.empty()) setenv("TERM", term_value.c_str(), 1);
	for (const auto &kv : opt.env) putenv(const_cast<char *>(kv.c_str()));
}

void unblock_signals()
{
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void exec_command(const options &opt)
{
	// On a terminal the command leads a group of its own in the foreground: a shell with job
	// control needs its group visible in its PID namespace, and ^C is for it alone.
	if (opt.terminal && setpgid(0, 0) == 0) take_terminal(getpid());
	unblock_signals();
	umask(opt.umask);
	if (opt.cwd.empty() || chdir(opt.cwd.c_str()) < 0) must(chdir("/"), "chdir /");
	execvp(opt.command[0], opt.command);
	int error = errno;
	fprintf(stderr, "lab-launch: %s: %s\n", opt.command[0], strerror(error));
	_exit(error == ENOENT ? 127 : 126);
}

// ---- peers ---------------------------------------------------------------------------------

// A child in new namespaces, on a stack of its own (never freed: the lab lives as long).
pid_t clone_child(int (*fn)(void *), void *arg, int flags)
{
	constexpr size_t stack_size = 256 << 10;
	char *stack = static_cast<char *>(aligned_alloc(16, stack_size));
	if (!stack) fail("out of memory");
	return clone(fn, stack + stack_size, flags | SIGCHLD, arg);
}

struct peer_start {
	std::string name;
	int ready; // write end: a byte once the peer serves
};

std::string peer_socket(const std::string &name) { return "/run/lab/" + name + ".sock"; }

// A command lab-peer handed over: its argument vector and its standard streams.
struct peer_job {
	pid_t pid;
	int conn; // -1 once the client is gone
};

pid_t start_job(int conn)
{
	char data[16384];
	char control[CMSG_SPACE(3 * sizeof(int))];
	iovec iov{data, sizeof(data) - 1};
	msghdr msg{};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	ssize_t n = recvmsg(conn, &msg, MSG_CMSG_CLOEXEC);
	cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
	if (n <= 0 || !cmsg || cmsg->cmsg_type != SCM_RIGHTS ||
	    cmsg->cmsg_len != CMSG_LEN(3 * sizeof(int)))
		return -1;
	int fds[3];
	memcpy(fds, CMSG_DATA(cmsg), sizeof(fds));
	data[n] = '\0';
	std::vector<char *> argv;
	for (char *arg = data; arg < data + n; arg += strlen(arg) + 1) argv.push_back(arg);
	argv.push_back(nullptr);
	pid_t pid = argv.size() > 1 ? fork() : -1;
	if (pid == 0) {
		setsid(); // a group to kill with the client, and no terminal to stop it on
		for (int fd = 0; fd < 3; fd++) dup2(fds[fd], fd);
		unblock_signals();
		umask(022);
		if (chdir("/") < 0) _exit(126);
		execvp(argv[0], argv.data());
		fprintf(stderr, "lab-peer: %s: %s\n", argv[0], strerror(errno));
		_exit(errno == ENOENT ? 127 : 126);
	}
	for (int fd : fds) close(fd);
	return pid;
}

// The peer's init: runs the commands handed over, reaps every process, and hears no signal
// (it is PID 1 of its namespace: what the kernel does not deliver, it ignores).
[[noreturn]] void serve(int listener)
{
	sigset_t chld;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	int children = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
	must(children, "signalfd");
	std::vector<peer_job> jobs;
	for (;;) {
		std::vector<pollfd> fds{{listener, POLLIN, 0}, {children, POLLIN, 0}};
		for (const auto &job : jobs)
			if (job.conn >= 0) fds.push_back({job.conn, POLLIN, 0});
		if (poll(fds.data(), fds.size(), -1) < 0) continue;
		if (fds[0].revents & POLLIN) {
			int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
			pid_t pid = conn >= 0 ? start_job(conn) : -1;
			if (pid > 0)
				jobs.push_back({pid, conn});
			else if (conn >= 0) {
				int status = 125; // nothing to run: lab-peer reports the failure
				[[maybe_unused]] ssize_t sent =
				    send(conn, &status, sizeof(status), MSG_NOSIGNAL);
				close(conn);
			}
		}
		// A client that went away takes its command with it.
		for (size_t i = 2; i < fds.size(); i++) {
			if (!fds[i].revents) continue;
			for (auto &job : jobs)
				if (job.conn == fds[i].fd) {
					kill(-job.pid, SIGKILL);
					close(job.conn);
					job.conn = -1;
				}
		}
		if (fds[1].revents & POLLIN) {
			signalfd_siginfo info;
			while (read(children, &info, sizeof(info)) > 0) {
			}
			int status;
			pid_t pid;
			while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
				for (size_t i = 0; i < jobs.size(); i++) {
					if (jobs[i].pid != pid) continue;
					int code = exit_status(status);
					if (jobs[i].conn >= 0) {
						// A client that is gone hears nothing.
						[[maybe_unused]] ssize_t sent =
						    send(jobs[i].conn, &code, sizeof(code),
						         MSG_NOSIGNAL);
						close(jobs[i].conn);
					}
					jobs.erase(jobs.begin() + static_cast<long>(i));
					break;
				}
			}
		}
	}
}

int peer_init(void *arg)
{
	const peer_start &start = *static_cast<const peer_start *>(arg);
	// The socket lives in the router's /run, made before the peer's own /run hides it.
	int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	must(listener, "socket");
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	std::string path = peer_socket(start.name);
	snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
	must(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), "bind " + path);
	must(listen(listener, 16), "listen " + path);

	must(mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr),
	     "peer proc");
	must(mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr),
	     "peer sysfs");
	mount_tmpfs("/tmp", 01777);
	mount_tmpfs("/run", 0755);
	must(sethostname(start.name.c_str(), start.name.size()), "sethostname");
	bring_up_loopback();
	prctl(PR_SET_NAME, ("peer-" + start.name).c_str());
	// Its namespaces open to the lab's root (the set-up joins one peer to another); a process
	// that never ran exec inside is otherwise owned by the host's root.
	must(prctl(PR_SET_DUMPABLE, 1), "PR_SET_DUMPABLE");
	must(static_cast<int>(write(start.ready, "1", 1)), "ready");
	close(start.ready);
	serve(listener);
}

// The peers, each ready to serve; returns their "NAME=PID" words for the set-up command.
std::vector<std::string> start_peers(const options &opt)
{
	std::vector<std::string> words;
	for (const auto &name : opt.peers) {
		int ready[2];
		must(pipe2(ready, O_CLOEXEC), "pipe");
		peer_start start{name, ready[1]};
		pid_t pid = clone_child(peer_init, &start,
		                        CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWUTS);
		must(pid, "clone peer " + name);
		close(ready[1]);
		char byte;
		if (read(ready[0], &byte, 1) != 1) fail("peer %s did not start", name.c_str());
		close(ready[0]);
		words.push_back(name + "=" + std::to_string(pid));
	}
	return words;
}

void run_setup(const options &opt, const std::vector<std::string> &peers)
{
	std::vector<std::string> argv{opt.setup};
	argv.insert(argv.end(), peers.begin(), peers.end());
	pid_t pid = fork();
	must(pid, "fork");
	if (pid == 0) {
		unblock_signals();
		std::vector<char *> args;
		for (auto &a : argv) args.push_back(a.data());
		args.push_back(nullptr);
		execvp(args[0], args.data());
		_exit(127);
	}
	int status = wait_passing_signals(pid, lab_init);
	if (status != 0) fail("%s failed with status %d", opt.setup.c_str(), status);
}

// ---- the inits -----------------------------------------------------------------------------

// PID 1 of the router's own PID namespace.
int router_main(void *arg)
{
	const options &opt = *static_cast<const options *>(arg);
	must(mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), "proc");
	// The legacy radios' driver knobs (/proc/sys/dev/wifi<i>/...) are not this kernel's: a
	// scratch tree takes the router's writes, where the tests read them back.
	mount_tmpfs("/proc/sys/dev", 0755);
	pid_t command = fork();
	must(command, "fork");
	if (command == 0) exec_command(opt);
	return wait_passing_signals(command, router_init);
}

// PID 1 of the lab (the clone child).
int sandbox_init(void *arg)
{
	const options &opt = *static_cast<const options *>(arg);
	char byte;
	if (read(opt.go, &byte, 1) != 1) _exit(launch_failed); // the launcher died first

	// Root of the new user namespace; the parent-death signal must follow the id change,
	// which clears it. A hang-up on the pipe now means the launcher is already gone.
	must(setgroups(0, nullptr), "setgroups");
	must(setresgid(0, 0, 0), "setresgid");
	must(setresuid(0, 0, 0), "setresuid");
	must(prctl(PR_SET_PDEATHSIG, SIGKILL), "PR_SET_PDEATHSIG");
	pollfd launcher{opt.go, POLLIN, 0};
	if (poll(&launcher, 1, 0) > 0 && (launcher.revents & POLLHUP)) _exit(launch_failed);
	// The other namespaces are made now that root has an id: a network namespace gives its
	// /proc/net files to the root its user namespace had when it was made.
	must(unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC), "unshare");

	build_root(opt);
	must(sethostname(opt.hostname.c_str(), opt.hostname.size()), "sethostname");
	bring_up_loopback();
	set_lab_env(opt);
	auto peers = start_peers(opt);
	if (!opt.setup.empty()) run_setup(opt, peers);

	pid_t router = clone_child(router_main, arg, CLONE_NEWPID);
	must(router, "clone router");
	return wait_passing_signals(router, lab_init);
}

} // namespace

int main(int argc, char **argv)
{
	if (getuid() != 0 || geteuid() != 0)
		fail("must be run as root: it maps the sandbox's root to host ids %u-%u",
		     host_id_base, host_id_base + id_count - 1);
	options opt = parse(argc, argv);
	opt.umask = umask(0);
	hold_system(opt);
	opt.terminal = isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();

	int go[2];
	must(pipe2(go, O_CLOEXEC), "pipe");
	opt.go = go[0];
	sigset_t set = waited_signals();
	sigprocmask(SIG_BLOCK, &set, nullptr);

	// PID 1 runs on a stack of its own until it forks the command.
	constexpr size_t stack_size = 1 << 20;
	alignas(16) static char stack[stack_size];
	pid_t child =
	    clone(sandbox_init, stack + stack_size, CLONE_NEWUSER | CLONE_NEWPID | SIGCHLD, &opt);
	must(child, "clone");
	close(go[0]);
	for (const auto *trees : {&opt.system, &opt.binds})
		for (const auto &tree : *trees) close(tree.fd);
	write_id_maps(child);
	must(static_cast<int>(write(go[1], "1", 1)), "pipe");
	// go[1] stays open while we live: PID 1 checks it once it holds the parent-death signal.
	int status = wait_passing_signals(child, launcher);
	if (opt.terminal) take_terminal(getpgrp());
	return status;
}
