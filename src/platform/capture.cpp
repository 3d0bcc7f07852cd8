/*
 * Runs a program while this process's own standard error points at an unlinked temporary file,
 * then restores it and reads back what was written; the quiet variant sends those lines to the
 * debug log.
 */
#include "platform/capture.h"

#include "platform/sys.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int eval_capture_stderr(const std::vector<std::string> &argv, std::string *err)
{
	// The child inherits our error output: point it at an unlinked temporary file.
	char path[] = "/tmp/.stderr.XXXXXX";
	int fd = mkostemp(path, O_CLOEXEC);
	if (fd < 0) return _evalpid(argv, nullptr, 0, nullptr);
	unlink(path);
	fflush(stderr);
	int saved = dup(STDERR_FILENO);
	dup2(fd, STDERR_FILENO);
	int status = _evalpid(argv, nullptr, 0, nullptr);
	if (saved >= 0) {
		dup2(saved, STDERR_FILENO);
		close(saved);
	}
	char buf[4096];
	// Parent and child share one file offset, left at the end by the writing, so offset 0 is
	// named.
	ssize_t n = pread(fd, buf, sizeof(buf), 0);
	close(fd);
	err->assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
	return status;
}

int _evalpid_quiet(const std::vector<std::string> &argv)
{
	std::string err;
	int status = eval_capture_stderr(argv, &err);
	for (const auto &line : words(err, "\n"))
		vx_debug(DEBUG_COMMANDS, "%s (status %d): %s", argv[0].c_str(), status,
		         line.c_str());
	return status;
}
