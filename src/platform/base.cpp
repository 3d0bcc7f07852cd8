/*
 * Formats log text for syslog, replaces and reads whole files, and reads decimal integers by one
 * shared scanner. The logging functions all end in vx_logline. write_file logs its own failures
 * and returns -1, while read_file stays silent and leaves the reason in errno. parse_int and
 * leading_int both rest on scan_decimal and differ in how they treat surrounding text and values
 * out of range. No state is kept between calls.
 */
#include "platform/base.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

// ---- logging -----------------------------------------------------------------------------

// One pass for the common short text (rule lines, keys); a second only for a longer one.
std::string vx_vsnprintf(const char *fmt, va_list ap)
{
	char small[256];
	va_list copy;
	// vsnprintf uses up the list it is given, so the first pass works on a copy and ap stays whole
	// for the second.
	va_copy(copy, ap);
	int n = vsnprintf(small, sizeof(small), fmt, copy);
	va_end(copy);
	if (n <= 0) return {};
	// n leaves out the terminator: 255 characters still fit in small, 256 need the second pass.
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
	std::string out = vx_vsnprintf(fmt, ap);
	va_end(ap);
	return out;
}

void vx_logline(int priority, const char *tag, std::string_view text)
{
	while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
	// The text goes in as an argument with an explicit length, so a % in it is harmless and the
	// view needs no terminator.
	syslog(LOG_DAEMON | priority, "%s : %.*s", tag, static_cast<int>(text.size()), text.data());
}

void vx_loginfo(const char *tag, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vx_logline(LOG_INFO, tag, vx_vsnprintf(fmt, ap));
	va_end(ap);
}

void vx_logerror(const char *tag, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vx_logline(LOG_ERR, tag, vx_vsnprintf(fmt, ap));
	va_end(ap);
}

void vx_logstart(const char *tag, int status)
{
	if (status == 0)
		vx_logline(LOG_INFO, tag, "daemon successfully started");
	else
		vx_logline(LOG_ERR, tag, vx_snprintf("daemon failed to start (status %d)", status));
}

// ---- files -------------------------------------------------------------------------------

bool f_exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

bool write_all(int fd, std::string_view content)
{
	while (!content.empty()) {
		ssize_t n = write(fd, content.data(), content.size());
		// A signal before any byte was written is no failure. A short write is handled below by
		// dropping the written part and going round again.
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) return false;
		content.remove_prefix(static_cast<size_t>(n));
	}
	return true;
}

int write_file(const char *path, std::string_view content, mode_t mode)
{
	// The temporary file sits in the same directory because rename cannot cross file systems;
	// readers see the old content or the new, never a half.
	std::string temp = std::string(path) + ".XXXXXX";
	int fd = mkostemp(temp.data(), O_CLOEXEC);
	if (fd < 0) {
		vx_loginfo("service", "cannot create %s: %s", path, strerror(errno));
		return -1;
	}
	// mkostemp creates the file for its owner only, so the mode is set explicitly, which also
	// bypasses the umask. The sync precedes the rename so that the new name does not point at
	// unwritten data.
	bool ok = fchmod(fd, mode) == 0 && write_all(fd, content) && fsync(fd) == 0;
	// close stands first so that the descriptor is released even when an earlier step failed.
	ok = close(fd) == 0 && ok;
	if (ok && rename(temp.c_str(), path) == 0) return 0;
	vx_loginfo("service", "cannot write %s: %s", path, strerror(errno));
	unlink(temp.c_str());
	return -1;
}

// Non-blocking open: a FIFO or device planted where a file is expected is refused at once
// instead of holding the caller. /proc and /sys files are regular files of size 0, so the cap
// is also enforced while reading.
std::optional<std::string> read_file(const char *path, size_t max_size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	if (fd < 0) return std::nullopt;
	struct stat st;
	int error = 0;
	if (fstat(fd, &st) < 0)
		error = errno;
	else if (!S_ISREG(st.st_mode))
		error = EINVAL;
	else if (static_cast<unsigned long long>(st.st_size) > max_size)
		error = EFBIG;
	std::string content;
	char buf[4096];
	while (!error) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) error = errno;
		if (n <= 0) break;
		// Checked before appending, so content never outgrows max_size; a file of exactly that
		// size is accepted.
		if (content.size() + static_cast<size_t>(n) > max_size)
			error = EFBIG;
		else
			content.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	if (!error) return content;
	// Set only after close, which may change errno itself.
	errno = error;
	return std::nullopt;
}

// ---- integers ----------------------------------------------------------------------------

// The sign and digits at the start of text: how many characters they take (0: no number), and
// the value, saturated far outside any range a caller gives.
static size_t scan_decimal(std::string_view text, long long *value)
{
	// Up to this limit, v * 10 + 9 still fits in a long long. Beyond it v falls back to the limit,
	// so further digits keep it huge without overflow, and negating it is fine too.
	const long long limit = LLONG_MAX / 10 - 1;
	size_t i = 0;
	bool negative = false;
	if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
	size_t digits = i;
	long long v = 0;
	for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
		v = v > limit ? limit : v * 10 + (text[i] - '0');
	// A lone sign counts as no number and leaves *value untouched, so callers set it to 0
	// beforehand.
	if (i == digits) return 0;
	*value = negative ? -v : v;
	return i;
}

std::optional<long long> parse_int(std::string_view text, long long min, long long max)
{
	long long value = 0;
	// The scan must use up the whole text: "+7" gives 7, but "7 " and "7s" give nullopt.
	if (text.empty() || scan_decimal(text, &value) != text.size()) return std::nullopt;
	if (value < min || value > max) return std::nullopt;
	return value;
}

long long leading_int(std::string_view text, long long min, long long max)
{
	size_t blanks = 0;
	// strchr also finds the terminator, so a zero byte needs its own test to end the blanks.
	while (blanks < text.size() && strchr(" \t\n\r\f\v", text[blanks]) && text[blanks])
		blanks++;
	long long value = 0;
	// The length is not needed: " 42ms" within [0, 10] gives 10, and "abc" gives 0, which a min of
	// 1 raises to 1.
	scan_decimal(text.substr(blanks), &value);
	return value < min ? min : value > max ? max : value;
}
