#pragma once
// Helpers for scenario tests. These run inside the sandbox (see tests/CMakeLists.txt), as root
// of their own namespaces, so they may start daemons, write /tmp and /etc and kill by name.
#include <string>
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

// Debian's pppd parses an options file whole in its dry run (pppd file F dryrun), printing the
// options it read. The options of the router's pppd that Debian's lacks are set aside by name
// first: the compression options (mppc, nomppc, lzs, nolzs), the old "mppe ..." form, and the
// server options chap-secrets and ms-ignore-domain. A demand file without "+ipv6" gets
// "noipv6" (Debian's turns IPv6 on).
result pppd_dryrun(const std::string &text);
