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
// output: standard output goes to this file (">path" appends); nullptr keeps ours.
// timeout: seconds after which the program is killed (0: none).
// ppid: when given, the program is left running, its pid stored there and 0 returned.
// env: when given, the program's whole environment ("NAME=value" each) instead of ours, for
// programs that hand their environment on (a DHCP client to its event script).
int _evalpid(const std::vector<std::string> &argv, const char *output, int timeout, pid_t *ppid,
             const std::vector<std::string> *env = nullptr);
// The same, and logs whether the program started ("<name> : started" or the failure).
int _log_evalpid(const std::vector<std::string> &argv, const char *output, int timeout, pid_t *ppid,
                 const std::vector<std::string> *env = nullptr);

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

// A secret that a command takes as an argument (a password on a client's command line): the
// command log shows "******" in its place for the rest of this process.
void mask_in_command_log(std::string_view secret);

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

// ---- logging -----------------------------------------------------------------------------
// vx_loginfo, vx_logerror, vx_logstart and vx_snprintf: platform/base.h.
// Debug categories: a line of category N is logged when bit N of the store key debug_mask
// is set (debug_mask=14 enables all three below).
enum : int { DEBUG_COMMANDS = 1, DEBUG_SERVICE = 2, DEBUG_STEPS = 3 };
void vx_debug(int category, const char *fmt, ...) VX_PRINTF(2, 3);
bool vx_debug_enabled(int category);

// ---- crash report ------------------------------------------------------------------------
// Installs handlers that report the step under way when the process crashes.
void airbag_init(int argc, char **argv);
void airbag_setpostinfo(const char *step);
