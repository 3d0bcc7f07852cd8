#pragma once
// The executable's own run-time links (event scripts of the DHCP and PPP clients) and the
// pending-action flag those scripts obey.
#include <string>

// Where the executable is reached as rc: the build setting RC_PATH (/sbin/rc).
std::string rc_path();
// Makes path a symbolic link to rc_path() (safe_symlink): a link is kept only when it is ours,
// whatever else is there is replaced, never run: /tmp is open to every process.
// 0 on success, -1 on failure. A link in a directory of its own (/tmp/ppp/ip-up) is made after
// make_private_dir of that directory.
int rc_link(const char *path);

// Non-zero while the web interface applies a configuration ("/tmp/.action_pending" exists and
// root made it):
// event scripts then leave the system alone, the pending action rebuilds it.
int check_action();
