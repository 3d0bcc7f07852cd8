// The rule-set file, the forward buffer, the firewall lock and the rule state file.
#include "firewall/firewall.h"

#include "platform/sys.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The file is built in memory and written once, whole: nobody ever reads half a rule set,
// and a link planted at its path is replaced, never followed.
static std::string rules;
static std::string forward_buffer;
// Marks: from this offset of rules (of the forward buffer) on, lines come from this store key
// ("": from none).
static std::vector<std::pair<size_t, std::string>> line_keys, buffer_keys;

void ipt_begin()
{
	unlink(rule_set_path);
	rules.clear();
	rules.reserve(64 * 1024);
	forward_buffer.clear();
	line_keys.clear();
	buffer_keys.clear();
}

void ipt_from_key(const char *key)
{
	line_keys.emplace_back(rules.size(), key ? key : "");
	buffer_keys.emplace_back(forward_buffer.size(), key ? key : "");
}

// Every line of text, empty ones included: iptables-restore counts those too.
static std::vector<std::string_view> text_lines(std::string_view text)
{
	std::vector<std::string_view> out;
	while (!text.empty()) {
		size_t end = text.find('\n');
		out.push_back(text.substr(0, end));
		if (end == std::string_view::npos) break;
		text.remove_prefix(end + 1);
	}
	return out;
}

// The line a restore error names: "line N failed" or "Error occurred at line: N"; 0 if none.
static size_t error_line_number(std::string_view err)
{
	for (size_t at = err.find("line"); at != std::string_view::npos;
	     at = err.find("line", at + 1)) {
		size_t digits = err.find_first_not_of(": ", at + 4);
		size_t n = 0;
		for (; digits < err.size() && err[digits] >= '0' && err[digits] <= '9'; digits++)
			n = n * 10 + static_cast<size_t>(err[digits] - '0');
		if (n > 0) return n;
	}
	return 0;
}

std::string failed_rule_origin(const std::string &err, const std::string &handed)
{
	size_t n = error_line_number(err);
	auto all = text_lines(rules), given = text_lines(handed);
	if (n == 0 || n > given.size()) return "";
	// handed is the rule set less whole lines, in order: its lines map onto the rule set's.
	size_t at = 0;
	for (size_t i = 0; i < n; i++, at++) {
		while (at < all.size() && all[at] != given[i]) at++;
		if (at == all.size()) return "";
	}
	std::string note = vx_snprintf(" (line %zu of %s", at, rule_set_path);
	if (all[at - 1] == "COMMIT") {
		// The kernel refused the table as a whole: which of its rules, it does not say.
		for (size_t line = at - 1; line-- > 0;)
			if (all[line].starts_with('*'))
				return note + ", committing table " +
				       std::string(all[line].substr(1)) + ")";
	}
	size_t offset = static_cast<size_t>(all[at - 1].data() - rules.data());
	std::string key;
	for (const auto &[begins, from] : line_keys)
		if (begins <= offset) key = from;
	if (!key.empty()) note += ", from " + key;
	return note + ")";
}

const std::string &ipt_text() { return rules; }

int ipt_flush() { return write_file(rule_set_path, rules); }

// The line formatted by vsnprintf into out from at on.
static void append_vsnprintf(std::string &out, size_t at, const char *fmt, va_list ap)
{
	for (size_t room = 256;; room *= 2) {
		out.resize(at + room);
		va_list copy;
		va_copy(copy, ap);
		int n = vsnprintf(out.data() + at, room, fmt, copy);
		va_end(copy);
		if (n < 0) n = 0;
		if (static_cast<size_t>(n) < room) {
			out.resize(at + static_cast<size_t>(n));
			return;
		}
	}
}

// Rule lines use only %s and %d: those are appended as they are, at a fraction of what a
// vsnprintf per line costs. A line with any other conversion is formatted by vsnprintf.
static void append_format(std::string &out, const char *fmt, va_list ap)
{
	size_t at = out.size();
	va_list whole;
	va_copy(whole, ap);
	for (const char *p = fmt;; p += 2) {
		const char *pct = strchr(p, '%');
		if (!pct) {
			out += p;
			break;
		}
		out.append(p, static_cast<size_t>(pct - p));
		p = pct;
		if (p[1] == 's') {
			const char *text = va_arg(ap, const char *);
			out += text ? text : "(null)";
		} else if (p[1] == 'd') {
			char number[16];
			out.append(number,
			           std::to_chars(number, std::end(number), va_arg(ap, int)).ptr);
		} else if (p[1] == '%') {
			out += '%';
		} else {
			append_vsnprintf(out, at, fmt, whole);
			break;
		}
	}
	va_end(whole);
}

static void ipt_write(const char *prefix, const char *fmt, va_list ap)
{
	if (prefix) {
		rules += prefix;
		rules += ' ';
	}
	append_format(rules, fmt, ap);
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

void forward_buffer_new()
{
	forward_buffer.clear();
	buffer_keys.clear();
}

void forward_buffer_line(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	append_format(forward_buffer, fmt, ap);
	va_end(ap);
	forward_buffer += '\n';
}

void forward_buffer_write()
{
	if (!forward_buffer.empty()) {
		// The buffer's marks move with its lines; the rules' own mark holds after them.
		std::string after = line_keys.empty() ? "" : line_keys.back().second;
		line_keys.emplace_back(rules.size(), "");
		for (const auto &[begins, key] : buffer_keys)
			line_keys.emplace_back(rules.size() + begins, key);
		rules += forward_buffer;
		rules += '\n';
		line_keys.emplace_back(rules.size(), after);
	}
	buffer_keys.clear();
	forward_buffer.clear();
	forward_buffer.shrink_to_fit();
}

// ---- the firewall lock -------------------------------------------------------------------
// Taken atomically (O_EXCL), polled every 20 ms. Ten seconds after this process began waiting
// the lock is taken over, however often its holder changed meanwhile; a lock file root did not
// make is no lock at all (anybody can make files in /tmp). The holder remembers the file it
// made and removes only that one.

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

static bool hold(int fd)
{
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

static bool create_lock()
{
	int fd = open(fw_lock_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
	return fd >= 0 && hold(fd);
}

// Our own lock file renamed over whatever is there: one step, whoever races us.
static void take_over_lock()
{
	std::string temp = std::string(fw_lock_path) + ".XXXXXX";
	int fd = mkostemp(temp.data(), O_CLOEXEC);
	if (fd < 0 || !hold(fd)) {
		if (fd >= 0) unlink(temp.c_str());
		held = false;
		vx_loginfo("firewall", "cannot take the firewall lock: %s", strerror(errno));
		return;
	}
	if (rename(temp.c_str(), fw_lock_path) == 0 ||
	    (move_aside(fw_lock_path, "no lock file") == 0 &&
	     rename(temp.c_str(), fw_lock_path) == 0))
		return;
	held = false;
	unlink(temp.c_str());
	vx_loginfo("firewall", "cannot take the firewall lock: %s", strerror(errno));
}

bool lock_firewall(bool take_over)
{
	const timespec tick{0, 20 * 1000 * 1000};
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	held = false;
	for (;;) {
		if (create_lock()) return true;
		if (errno != EEXIST) {
			vx_loginfo("firewall", "cannot take the firewall lock: %s",
			           strerror(errno));
			return false;
		}
		struct stat st;
		if (lstat(fw_lock_path, &st) < 0) {
			if (errno == ENOENT) continue; // released between our two looks
			vx_loginfo("firewall", "cannot take the firewall lock: %s",
			           strerror(errno));
			return false;
		}
		if (!made_by_root(fw_lock_path)) {
			vx_loginfo("firewall", "%s is not root's: no lock, taken", fw_lock_path);
			take_over_lock();
			return held;
		}
		if (ms_since(start) >= 10000) {
			if (!take_over) {
				vx_loginfo("firewall",
				           "firewall lock held for ten seconds, not taken");
				return false;
			}
			vx_loginfo("firewall",
			           "firewall lock held for ten seconds, taking it over");
			take_over_lock();
			return held;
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
	// Only the file the builder wrote: a planted one would switch rules, a FIFO block here.
	if (!trusted_root_file(rule_state_path, "firewall")) return -1;
	auto text = read_file(rule_state_path);
	if (!text) return -1;
	std::string line = text->substr(0, std::min(text->find('\n'), size_t{99}));
	std::vector<int> flags;
	int below = 0;
	for (const auto &token : words(line, ",\n")) {
		if (token[0] != '0' && token[0] != '1') break;
		flags.push_back(static_cast<int>(leading_int(token, 0, 1)));
		if (static_cast<int>(flags.size()) < n) below += flags.back();
	}
	if (n >= 1 && n <= static_cast<int>(flags.size())) flags[n - 1] = value;
	std::string out;
	for (int flag : flags) out += std::to_string(flag) + ",";
	if (write_file(rule_state_path, out) != 0) return -1;
	return below;
}
