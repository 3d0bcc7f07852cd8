#pragma once
// Helpers for scenario tests. These run inside the sandbox (see tests/CMakeLists.txt), as root
// of their own namespaces, so they may start daemons, write /tmp and /etc and kill by name.
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct result {
	int status;
	std::string out;
	std::string err;
};

// Runs argv with standard output and error captured; waits for it.
result run(const std::vector<std::string> &argv);
// Runs a shell line (test set-up only).
int sh(const std::string &line);
// The value of a store key as the nvram tool prints it.
std::string stored(const std::string &key);
// Waits up to five seconds for a line containing text in the system log.
bool logged(const std::string &text);
// Where the build put the programs under test.
std::string build_path(const std::string &name);

// ---- the lab around the router (lab/run makes it; see lab/setup) ------------------------------
// Runs argv on a peer: "lan" (the LAN client, on vlan1) or "isp" (the virtual ISP, on vlan2).
result on_peer(const std::string &peer, const std::vector<std::string> &argv);
// The stubs' and the outside commands' trace so far (/lab/trace), one call per line.
std::string traced();
// The LAN client asks for a lease (for up to seconds) and takes it: key=value lines (ip, mask,
// router, dns, domain, lease), "" without one.
std::string lan_lease(int seconds = 3);

// Debian's pppd reads an options file whole (pppd [ARGS] file F dryrun): the options of the
// router's pppd that Debian's lacks are set aside by name (the
// compression options, the old "mppe ..." form, the server options chap-secrets and
// ms-ignore-domain), "noipv6" added to demand files without IPv6.
result pppd_dryrun(const std::string &text, const std::vector<std::string> &arguments = {});
// Whether done() holds within seconds (asked every 20 ms).
bool eventually(const std::function<bool()> &done, int seconds = 15);

// A store of these keys only (extra after base), with an empty system log and stub trace.
using store_keys = std::vector<std::pair<std::string, std::string>>;
void seed_store(const store_keys &base, const store_keys &extra);
