#pragma once
// Record files that several processes change at once (the PPP servers' session and peer
// records, changed by the event scripts of sessions that end together).
#include <functional>
#include <string>

// Changes the text file at path under an exclusive lock (an flock of path plus ".lock"): edit
// gets the whole current text ("" when there is none) and returns the new one, which replaces
// the file in one rename (write_file), so that no change is lost and no reader sees half a
// file. 0 on success, -1 when the lock or the write failed (logged).
int change_records(const char *path, const std::function<std::string(const std::string &)> &edit,
                   mode_t mode = 0644);
