// The rule-set file, the forward buffer, the firewall lock and the rule state file.
#include "firewall/firewall.h"

#include "platform/sys.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The file is built in memory and written once, whole: nobody ever reads half a rule set,
// and a link planted at its path is replaced, never followed.
static std::string rules;
static std::string forward_buffer;

void ipt_begin()
{
	unlink(rule_set_path);
	rules.clear();
	rules.reserve(64 * 1024);
	forward_buffer.clear();
}

const std::string &ipt_text() { return rules; }

int ipt_flush() { return write_file(rule_set_path, rules); }

// Formats straight into the rule set: one pass for a line that fits the room reserved.
static void ipt_write(const char *prefix, const char *fmt, va_list ap)
{
	if (prefix) {
		rules += prefix;
		rules += ' ';
	}
	size_t at = rules.size();
	for (size_t room = 256;; room *= 2) {
		rules.resize(at + room);
		va_list copy;
		va_copy(copy, ap);
		int n = vsnprintf(rules.data() + at, room, fmt, copy);
		va_end(copy);
		if (n < 0) n = 0;
		if (static_cast<size_t>(n) < room) {
			rules.resize(at + static_cast<size_t>(n));
			break;
		}
	}
	rules += '\n';
}

#define APPENDER(name, prefix)                                                                     \
	void name(const char *fmt, ...)                                                            \
	{                                                                                          \
		va_list ap;                                                                        \
		va_start(ap, fmt);                                                                 \
		ipt_write(prefix, fmt, ap);                                                        \
		va_end(ap);                                                                        \
	}

APPENDER(ipt_line, nullptr)
APPENDER(ipt_prerouting, "-A PREROUTING")
APPENDER(ipt_postrouting, "-A POSTROUTING")
APPENDER(ipt_forward, "-A FORWARD")
APPENDER(ipt_upnp, "-A upnp")
APPENDER(ipt_security, "-A SECURITY")
APPENDER(ipt_input, "-A INPUT")
APPENDER(ipt_chain, "-A")

void ipt_ttl_first(const char *ifname)
{
	rules += "-I POSTROUTING -o ";
	rules += ifname;
	rules += " -j TTL --ttl-set 65\n";
}

void forward_buffer_new() { forward_buffer.clear(); }

void forward_buffer_add(std::string_view text) { forward_buffer += text; }

void forward_buffer_write()
{
	if (!forward_buffer.empty()) rules += forward_buffer + "\n";
	forward_buffer.clear();
	forward_buffer.shrink_to_fit();
}

// ---- the firewall lock -------------------------------------------------------------------
// Taken atomically (O_EXCL), polled every 20 ms; a holder that keeps it ten seconds is taken
// over. The holder remembers the file it made and removes only that one.

static dev_t held_dev;
static ino_t held_ino;
static bool held;
static timespec held_since;

static long ms_since(const timespec &t)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (now.tv_sec - t.tv_sec) * 1000 + (now.tv_nsec - t.tv_nsec) / 1000000;
}

static bool create_lock()
{
	int fd = open(fw_lock_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0) return false;
	struct stat st;
	bool ok = write(fd, "L", 1) == 1 && fstat(fd, &st) == 0;
	close(fd);
	if (ok) {
		held_dev = st.st_dev;
		held_ino = st.st_ino;
		held = true;
		clock_gettime(CLOCK_MONOTONIC, &held_since);
	}
	return ok;
}

void lock_firewall()
{
	const timespec tick{0, 20 * 1000 * 1000};
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	struct stat seen {
	};
	held = false;
	for (;;) {
		if (create_lock()) return;
		struct stat st;
		if (errno != EEXIST || lstat(fw_lock_path, &st) != 0) {
			if (errno == ENOENT) continue; // released between our two looks
			vx_loginfo("firewall", "cannot take the firewall lock: %s",
			           strerror(errno));
			return;
		}
		if (st.st_ino != seen.st_ino || st.st_dev != seen.st_dev) {
			// A new holder: it gets its own ten seconds.
			seen = st;
			clock_gettime(CLOCK_MONOTONIC, &start);
		} else if (ms_since(start) >= 10000) {
			vx_loginfo("firewall",
			           "firewall lock held for ten seconds, taking it over");
			unlink(fw_lock_path);
			seen = {};
			continue;
		}
		nanosleep(&tick, nullptr);
	}
}

void unlock_firewall()
{
	if (!held) return;
	held = false;
	struct stat st;
	if (lstat(fw_lock_path, &st) == 0 && st.st_dev == held_dev && st.st_ino == held_ino)
		unlink(fw_lock_path);
	vx_loginfo("firewall", "firewall lock held %ld ms", ms_since(held_since));
}

// ---- the rule state file -----------------------------------------------------------------

int update_rule_state(int value, int n)
{
	FILE *in = fopen(rule_state_path, "r");
	if (!in) return -1;
	char line[100] = "";
	if (!fgets(line, sizeof(line), in)) line[0] = '\0';
	fclose(in);
	std::vector<int> flags;
	int below = 0;
	for (const auto &token : words(line, ",\n")) {
		if (token[0] != '0' && token[0] != '1') break;
		flags.push_back(atoi(token.c_str()));
		if (static_cast<int>(flags.size()) < n) below += flags.back();
	}
	if (n >= 1 && n <= static_cast<int>(flags.size())) flags[n - 1] = value;
	std::string out;
	for (int flag : flags) out += std::to_string(flag) + ",";
	if (write_file(rule_state_path, out) != 0) return -1;
	return below;
}
