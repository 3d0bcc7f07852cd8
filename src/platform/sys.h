#pragma once
// The system helper layer: command runner, processes, files, /proc writers, word readers,
// logging and the crash report. Handlers act on the system only through these.
#include "platform/base.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// ---- command runner ----------------------------------------------------------------------
// Runs argv (fork, execvp; never a shell) and waits; returns the exit status (a signal death
// gives 128 + signal, a program that cannot be started 127).
// output: standard output goes to this file (">path" appends), a regular file of ours
// (open_own_file); nullptr keeps ours.
// timeout: seconds after which the program is killed (0: none).
// ppid: when given, the program is left running, its pid stored there and 0 returned.
// env: when given, the program's whole environment ("NAME=value" each) instead of ours, for
// programs that hand their environment on (a DHCP client to its event script).
// secret: indexes of arguments that hold a secret (a password, a key); the command log shows
// each as "***", after the option name before its first ':' or '=' ("0x5a:***").
int _evalpid(const std::vector<std::string> &argv, const char *output, int timeout, pid_t *ppid,
             const std::vector<std::string> *env = nullptr,
             const std::vector<size_t> *secret = nullptr);
// The same, and logs whether the program started ("<name> : started" or the failure).
int _log_evalpid(const std::vector<std::string> &argv, const char *output, int timeout, pid_t *ppid,
                 const std::vector<std::string> *env = nullptr,
                 const std::vector<size_t> *secret = nullptr);
// An argument as the command log shows a secret one.
std::string masked_argument(std::string_view arg);

template <typename... Args>
int eval_va(const Args &...args)
{
	return _evalpid({std::string(args)...}, nullptr, 0, nullptr);
}
// The same for commands whose failure is expected (removing what may not be there): their
// error output goes to the debug log (category DEBUG_COMMANDS), not to ours (capture.cpp).
int _evalpid_quiet(const std::vector<std::string> &argv);
template <typename... Args>
int eval_quiet(const Args &...args)
{
	return _evalpid_quiet({std::string(args)...});
}
template <typename... Args>
int log_eval_va(const Args &...args)
{
	return _log_evalpid({std::string(args)...}, nullptr, 0, nullptr);
}

// A shell line, for the few places that name one. Never built from store values.
int vx_system(const char *line);
int sysprintf(const char *fmt, ...) VX_PRINTF(1, 2);

// ---- processes ---------------------------------------------------------------------------
// A process matches a name when its command name (as the kernel records it) or the base name
// of its argv[0] equals the name. Zombies and the calling process never match.
// pidof gives one such pid, or -1: the daemon's pid file /var/run/<name>.pid when that names a
// match, else the pid the last lookup found (kept in /var/run/pidof/ when run as root), else
// the first match of a scan of /proc. pidsof gives every match, in pid order.
pid_t pidof(std::string_view name);
std::vector<pid_t> pidsof(std::string_view name);
// Signals every process of that name; 0 when one was found, -1 otherwise.
int killall(std::string_view name, int sig);
// Returns when no process of that name is left or `seconds` have passed.
void waitfordead(std::string_view name, int seconds);

// The program the command runner would start for name, as "path size mtime" ("" when none is
// installed): what an answer asked of an installed daemon is cached with.
std::string program_identity(const char *name);
// What an installed program answered to a probe, kept for this process under the question
// (which begins with the program's identity, so that another build is asked again): nullptr
// when it was not asked yet; keep_answer stores an answer and returns it.
const std::vector<std::string> *kept_answer(const std::string &question);
std::vector<std::string> keep_answer(const std::string &question, std::vector<std::string> answer);
// The provider names among `names` that the installed inadyn does not know (it has no plugin
// of that name); empty when it knows them all, when none is installed or its answer cannot be
// read. Asked once per process, binary and names, through a parse of a probe file that also
// names a provider no inadyn has, so that its refusal shows the answer is inadyn's own.
std::vector<std::string> inadyn_lacks(const std::vector<std::string> &names);

// ---- kernel modules ----------------------------------------------------------------------
// One insmod (rmmod) command per blank-separated module name, in order, for the modules
// the kernel does not list as loaded (does list), or for all when it keeps no list.
void insmod(std::string_view modules);
void rmmod(std::string_view modules);

// ---- files -------------------------------------------------------------------------------
// f_exists, write_file and read_file: platform/base.h.
// The configuration file a daemon reads: the owner's own /jffs/etc/<service>/<file> when it
// exists, else the generated /tmp/<file> (defaultconfig.cpp).
std::string getdefaultconfig(const char *service, const char *file);
// The names in a directory that begin with prefix, sorted, without those that begin with "."
// (what the shell's "dir/prefix*" lists). Empty when the directory cannot be read.
std::vector<std::string> dir_names(const char *dir, std::string_view prefix = "");

// ---- files in places other users can write (trust.cpp) ------------------------------------
// /tmp is open to every process: what we run, believe or keep there must be root's.
// Every directory from / down to dir is a real directory owned by root that neither group nor
// others may write, or one with the sticky bit (like /tmp: others add entries there, but they
// can neither rename nor remove ours).
bool trusted_dir(const char *dir);
// A regular file (no link) owned by root.
bool made_by_root(const char *path);
// A file to run or to believe: made_by_root, writable by neither group nor others, in a
// trusted_dir. Otherwise logged under tag ("<path> is not root's: not used") and false.
bool trusted_root_file(const char *path, const char *tag);
// Makes path a directory of ours with exactly this mode. One already there is used only when
// it is a real directory owned by root with that mode; anything else is moved aside (logged)
// and a fresh one made. 0 on success, -1 on failure.
int make_private_dir(const char *path, mode_t mode);
// Moves whatever is at path to a name beside it that nobody can guess (<path>.moved-XXXXXXXX),
// logged with why. 0 when nothing is left at path.
int move_aside(const char *path, const char *why);
// Removes path and, when it is a directory, everything below it, never following a link (a
// link is removed, not what it names). 0 when nothing is left at path.
int remove_tree(const char *path);
// Opens path for writing (appending) as a regular file of ours: never through a link, never a
// FIFO or a device, never another's file (such a thing is removed first). The descriptor, or -1.
int open_own_file(const char *path, bool append);
// Makes path a symbolic link to target. A link kept is ours: owned by root, pointing at target,
// in a trusted_dir. Anything else is replaced in one rename, never followed. 0 on success.
int safe_symlink(const std::string &target, const char *path);

// Writers of existing kernel files (/proc, /sys): open, write, close; -1 on failure.
int writeproc(const char *path, std::string_view text);
int writestr(const char *path, std::string_view text);
int writeint(const char *path, int value);
int writeprocsys(const char *path, std::string_view text);    // below /proc/sys/
int writeprocsysnet(const char *path, std::string_view text); // below /proc/sys/net/
int writevaproc(std::string_view text, const char *fmt, ...) VX_PRINTF(2, 3);

// ---- words and fields --------------------------------------------------------------------
// The first (next) word of the list at *cursor, separated by any of seps; "" at the end.
// The cursor is moved past the word, so the same call gives each next word.
std::string foreach_first(std::string_view *cursor, std::string_view seps = " ");
// words(list, seps): every word of a list, in order (platform/base.h).
// Every field of one list entry, empty ones included; fields are separated by any of seps.
// A loop over the fields of an entry takes them all at once from here.
std::vector<std::string> entry_fields(std::string_view entry, std::string_view seps = "<>:");
// Field number idx (from 0) of one entry, as entry_fields splits it, separated by any of "<>:"
// (getentrybyidx_d: by any of seps). nullopt when there is no such field.
std::optional<std::string> getentrybyidx(std::string_view entry, int idx);
std::optional<std::string> getentrybyidx_d(std::string_view entry, int idx, std::string_view seps);

// Text for a query parameter of a URL: every byte but letters, digits and "-._~" as %XX.
std::string url_encode(std::string_view text);
// A command for a cron job line: cron ends a command at an unescaped "%", so each becomes "\%".
std::string cron_escape(std::string_view command);

// ---- kernel tunables and the clock -------------------------------------------------------
// The kernel tunables the store may set (tuning.cpp: a fixed list of network and memory
// settings that take numbers; nothing that names a program to run). Each comes with the
// directory of its /proc/sys file, its store key ("net.ipv4.tcp_fin_timeout": the path with
// dots) and its file name.
void sysctl_apply(void (*callback)(const char *dir, const char *key, const char *file));
// A value fit for such a tunable: one to three decimal integers separated by single blanks.
bool valid_sysctl_value(std::string_view value);
// Makes the configured time zone (time_zone) the system's: its POSIX form in /tmp/TZ, which
// /etc/TZ names, and in this process's TZ.
void update_timezone();

// ---- logging -----------------------------------------------------------------------------
// vx_loginfo, vx_logerror, vx_logstart and vx_snprintf: platform/base.h.
// Debug categories: a line of category N is logged when bit N of the store key debug_mask
// is set (debug_mask=14 enables all three below).
enum : int { DEBUG_COMMANDS = 1, DEBUG_SERVICE = 2, DEBUG_STEPS = 3 };
void vx_debug(int category, const char *fmt, ...) VX_PRINTF(2, 3);
bool vx_debug_enabled(int category);

// ---- secrets -----------------------------------------------------------------------------
// SHA-256 of data, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);
// A copy of a secret that shows whether it changed without holding it: "salt$digest" with a
// fresh random salt. secret_matches tells whether a secret is the one such a copy was made of.
std::string secret_digest(std::string_view secret);
bool secret_matches(std::string_view digest, std::string_view secret);

// ---- crash report ------------------------------------------------------------------------
// Installs handlers that report the step under way when the process crashes.
void airbag_init(int argc, char **argv);
void airbag_setpostinfo(const char *step);
