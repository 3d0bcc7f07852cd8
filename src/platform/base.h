#pragma once
// The lowest layer: logging, whole-file reads and writes, the integer reader and word lists.
// It uses nothing else of ours, so the store and the system helpers both build on it and
// neither needs the other's inner parts (the system helpers read the store through its API).
#include <cstdarg>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#define VX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// ---- logging -----------------------------------------------------------------------------
// Log lines go to syslog, never to standard output (tools print their answers there).
void vx_loginfo(const char *tag, const char *fmt, ...) VX_PRINTF(2, 3);
// The same at error priority: a fault the owner must see (a lost configuration).
void vx_logerror(const char *tag, const char *fmt, ...) VX_PRINTF(2, 3);
void vx_logstart(const char *tag, int status);
// One line at a syslog priority (LOG_DEBUG ...).
void vx_logline(int priority, const char *tag, std::string_view text);
std::string vx_snprintf(const char *fmt, ...) VX_PRINTF(1, 2);
std::string vx_vsnprintf(const char *fmt, va_list ap);

// ---- files -------------------------------------------------------------------------------
bool f_exists(const char *path);
// The one file writer: the content goes to a new temporary file beside path (path plus "."
// and six characters), created with `mode` (never through a link), synced, then renamed over
// path. 0 on success, -1 on failure.
int write_file(const char *path, std::string_view content, mode_t mode = 0644);
// All of content to fd; false on a failed write.
bool write_all(int fd, std::string_view content);
// Reads a whole regular file of at most max_size bytes; nullopt (errno set) when it cannot be
// read, is no regular file (a FIFO or device is never opened for waiting: EINVAL), or is
// larger (EFBIG).
const size_t read_file_max = 4 << 20;
std::optional<std::string> read_file(const char *path, size_t max_size = read_file_max);

// ---- integers ----------------------------------------------------------------------------
// One rule for every integer this program reads: an optional sign and decimal digits. "010"
// is ten (never octal), "0x10" is 0 followed by text.
// parse_int: the whole text is the number and lies in [min, max]; nullopt otherwise.
std::optional<long long> parse_int(std::string_view text, long long min, long long max);
// leading_int, the store readers' form: blanks before the number and any text after it are
// ignored, 0 when there is no number, and the value is clamped to [min, max].
long long leading_int(std::string_view text, long long min, long long max);

// ---- word lists --------------------------------------------------------------------------
// Every word of a list, in order (words.cpp, with the field readers).
std::vector<std::string> words(std::string_view list, std::string_view seps = " ");
