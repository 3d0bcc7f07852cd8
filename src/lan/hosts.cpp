// The hosts file /tmp/hosts that the DNS server serves: "address<TAB>name" lines.
#include "lan/lan.h"

#include "platform/addresses.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <unistd.h>

// Builds the file one line at a time: write_hosts deletes it, then has add_host enter localhost,
// the bare router name and that name with the LAN domain. add_host reads the whole text back and
// rewrites it with one line more, so the first entry for a name stays. Entries from other callers
// must come after write_hosts, which discards what was there.
static const char hosts_path[] = "/tmp/hosts";

void add_host(const char *name, const char *address, bool with_domain)
{
	if (!name || !*name || !address || !*address) return;
	std::string entry = name;
	std::string domain = nvram_safe_get("lan_domain");
	if (with_domain && !domain.empty() && entry != "localhost") entry += "." + domain;
	// Cut before the check and the search, so the text that is validated and compared is exactly
	// the text written.
	if (entry.size() > 99) entry.resize(99);
	if (!valid_hostname(entry) || !(valid_ipv4(address) || valid_ipv6(address))) {
		vx_loginfo("hosts", "an entry that is no host name and address was skipped");
		return;
	}
	// Only the file we wrote: write_hosts removes it first, and anybody may plant names (or a
	// FIFO) in /tmp meanwhile.
	std::string hosts =
	    trusted_root_file(hosts_path, "hosts") ? read_file(hosts_path).value_or("") : "";
	for (const auto &word : words(hosts, " \t\r\n"))
		if (word == entry) return;
	write_file(hosts_path, hosts + address + "\t" + entry + "\n");
}

void write_hosts()
{
	unlink(hosts_path);
	add_host("localhost", "127.0.0.1", false);
	const char *key = nvram_empty("wan_hostname") ? "router_name" : "wan_hostname";
	std::string name = nvram_safe_get(key);
	if (name.empty()) return;
	if (!valid_hostname(name)) {
		refused(key, "the hosts file");
		return;
	}
	std::string lan = get_lan_ipaddr();
	add_host(name.c_str(), lan.c_str(), false);
	std::string domain = nvram_safe_get("lan_domain");
	// Checked here so that the log names lan_domain; the bare name is already in the file and
	// stays.
	if (!domain.empty() && !valid_hostname(domain)) {
		refused("lan_domain", "the hosts file");
		return;
	}
	add_host(name.c_str(), lan.c_str(), true);
}
