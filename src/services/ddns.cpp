// Dynamic DNS: /tmp/ddns/inadyn.conf from the store, the client's start and stop, and the
// client's cache (the last address registered) kept in the store, so that a reboot does not
// cause an update the provider would count against us.
#include "services/services.h"

#include "core/core.h"
#include "platform/kernel.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include "build_settings.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <unistd.h>

namespace
{

struct provider_names {
	const char *ipv4, *ipv6;
};
constexpr provider_names providers[] = {
#include "services/ddns_providers.def"
};
constexpr int last_provider = static_cast<int>(std::size(providers)) - 1;
constexpr int custom_provider = 5;

const char ddns_dir[] = "/tmp/ddns";
const char conf_path[] = "/tmp/ddns/inadyn.conf";
const char log_path[] = "/tmp/ddns/ddns.log";
const char place[] = "inadyn.conf";

// The user-agent line's vendor part and the address-echo server for the IPv6 address: our own
// settings, not the store's.
const char vendor_contact[] = "support@vornix.invalid";
const char ipv6_echo_server[] = "[2606:4700:4700::1111]";

// The provider number of ddns_enable, 0 when it names none.
int provider_number()
{
	int number = nvram_geti("ddns_enable");
	return number >= 1 && number <= last_provider ? number : 0;
}

// ddns_username, ddns_passwd, ddns_hostname, ddns_wildcard: provider 1 has no suffix.
std::string provider_key(const char *base, int number)
{
	return number == 1 ? base : vx_snprintf("%s_%d", base, number);
}

const char *ipv4_name(int number) { return providers[number].ipv4 ? providers[number].ipv4 : ""; }

bool ipv6_wanted(int number)
{
	return providers[number].ipv6 && nvram_matchi("ipv6_enable", 1) &&
	       nvram_matchi("ddns_ipv6", 1);
}

// Provider 16 speaks IPv6 alone; ddns_ipv6_only asks for that of any provider.
bool ipv6_alone(int number) { return number == 16 || nvram_matchi("ddns_ipv6_only", 1); }

// The host names of the provider's key that are host names; the others are left out (and logged
// when the file is written).
std::vector<std::string> host_names(int number, bool log = false)
{
	std::string key = provider_key("ddns_hostname", number);
	std::vector<std::string> names;
	for (const auto &name : words(nvram_safe_get(key)))
		if (valid_hostname(name) || (log && refused(key.c_str(), place)))
			names.push_back(name);
	return names;
}

// The Part's cache files: "<provider name>-<host name value>.cache". The installed client names
// its file after each host name instead ("<host>.cache"); both are kept.
std::string named_cache(const char *provider, int number)
{
	return vx_snprintf("%s/%s-%s.cache", ddns_dir, provider,
	                   nvram_safe_get(provider_key("ddns_hostname", number)).c_str());
}
std::vector<std::string> ipv4_caches(int number)
{
	std::vector<std::string> paths{named_cache(ipv4_name(number), number)};
	for (const auto &name : host_names(number))
		paths.push_back(vx_snprintf("%s/%s.cache", ddns_dir, name.c_str()));
	return paths;
}
std::vector<std::string> ipv6_caches(int number)
{
	if (!providers[number].ipv6) return {};
	return {named_cache(providers[number].ipv6, number)};
}

void remove_caches(int number)
{
	for (const auto &path : ipv4_caches(number)) unlink(path.c_str());
	for (const auto &path : ipv6_caches(number)) unlink(path.c_str());
}

// The settings of an update, as their copies in the *_buf keys hold them (the password as a
// salted digest: its copy must not be a second clear one).
struct setting {
	const char *copy, *key;
	bool per_provider; // the key takes the provider suffix
};
constexpr setting settings[] = {
    {"ddns_enable_buf", "ddns_enable", false},    {"ddns_username_buf", "ddns_username", true},
    {"ddns_passwd_buf", "ddns_passwd", true},     {"ddns_ipv6_buf", "ddns_ipv6", false},
    {"ddns_hostname_buf", "ddns_hostname", true}, {"ddns_wildcard_buf", "ddns_wildcard", true},
    {"ddns_custom_buf", "ddns_custom_5", false},  {"ddns_path_buf", "ddns_path_5", false},
};
bool is_password(const setting &s) { return std::string_view(s.copy) == "ddns_passwd_buf"; }
std::string current(const setting &s, int number)
{
	return nvram_safe_get(s.per_provider ? provider_key(s.key, number) : s.key);
}

bool settings_changed(int number)
{
	for (const auto &s : settings) {
		std::string value = current(s, number), copy = nvram_safe_get(s.copy);
		if (is_password(s) ? !secret_matches(copy, value) : copy != value) return true;
	}
	return false;
}

// The first line of a cache file, at most 79 characters; nullopt when there is none.
std::optional<std::string> first_line(const std::string &path)
{
	auto text = read_file(path.c_str(), 4096);
	if (!text) return std::nullopt;
	std::string line = text->substr(0, text->find('\n'));
	return line.substr(0, 79);
}

// The address of the store's cache into the client's cache files, when it is one.
void restore_cache(const char *key, const std::vector<std::string> &paths)
{
	std::string address = nvram_safe_get(key);
	if (address.empty()) return;
	if (!valid_ipv4(address) && !valid_ipv6(address)) {
		refused(key, "a dynamic-DNS cache file");
		return;
	}
	for (const auto &path : paths) write_file(path.c_str(), address + "\n", 0600);
}

const char *log_level()
{
	std::string level = nvram_safe_get("ddns_loglevel");
	for (const char *known : {"none", "err", "info", "notice", "debug"})
		if (level == known) return known;
	if (!level.empty()) refused("ddns_loglevel", "the dynamic-DNS client's log level");
	return "notice";
}

} // namespace

std::optional<std::string> inadyn_quoted(std::string_view text)
{
	if (!single_line(text)) return std::nullopt;
	std::string quoted = "\"";
	for (char c : text) {
		// Its parser reads \", \\ and \$ as the character itself, and expands ${NAME} from
		// the environment: every one of the three is escaped.
		if (c == '"' || c == '\\' || c == '$') quoted += '\\';
		quoted += c;
	}
	return quoted + "\"";
}

namespace
{

// `name = "value"` of a store key's value, "" (and a log line naming the key) when it cannot be
// written as one quoted string.
std::string quoted_line(const char *name, const std::string &key)
{
	auto quoted = inadyn_quoted(nvram_safe_get(key));
	if (!quoted) {
		refused(key.c_str(), place);
		return "";
	}
	return vx_snprintf("%s = %s\n", name, quoted->c_str());
}

// The credentials, host names, wildcard, custom server and ssl lines of one provider block.
std::string block_body(int number, const std::vector<std::string> &hosts)
{
	std::string body;
	if (number == 11 || number == 28) {
		body += quoted_line("password", provider_key("ddns_passwd", number));
	} else {
		body += quoted_line("username", provider_key("ddns_username", number));
		body += number == 27 || number == 32
		            ? "password = \"qmtrvxly\"\n"
		            : quoted_line("password", provider_key("ddns_passwd", number));
	}
	std::string list;
	for (const auto &host : hosts) list += (list.empty() ? "" : ", ") + *inadyn_quoted(host);
	body += "hostname = {" + list + "}\n";
	if (nvram_match(provider_key("ddns_wildcard", number), "1")) body += "wildcard = true\n";
	if (number == custom_provider) {
		body += quoted_line("ddns-server", "ddns_custom_5");
		body += quoted_line("ddns-path", "ddns_path_5");
	}
	// The installed client speaks HTTPS unless told otherwise.
	if (nvram_match("ddns_ssl", "0")) body += "ssl = false\n";
	return body;
}

const char checkip_command[] = "checkip-command = \"/sbin/service checkwanip main\"\n";

} // namespace

std::string inadyn_config(int number, const std::vector<std::string> &lacks)
{
	static std::vector<std::string> logged;
	auto known = [&](const char *name) {
		if (std::find(lacks.begin(), lacks.end(), name) == lacks.end()) return true;
		if (std::find(logged.begin(), logged.end(), name) == logged.end()) {
			logged.push_back(name);
			vx_loginfo("ddns",
			           "the installed inadyn does not know the provider %s: left out",
			           name);
		}
		return false;
	};
	std::vector<std::string> hosts = host_names(number, true);
	bool wan_ip = nvram_match("ddns_wan_ip", "1");
	bool ipv6 = ipv6_wanted(number) && known(providers[number].ipv6) && !hosts.empty();
	// Where the IPv6 block cannot be written, the IPv4 one is, even for an IPv6 provider.
	bool ipv4 = !(ipv6 && ipv6_alone(number)) && !hosts.empty() &&
	            (number == custom_provider || known(ipv4_name(number)));
	if (hosts.empty()) vx_loginfo("ddns", "no host name to update: the provider is left out");

	std::string text = vx_snprintf("period = %s\n", number == 7 ? "900" : "600");
	long long days = leading_int(nvram_safe_get("ddns_force"), 0, INT_MAX / 86400);
	text += vx_snprintf("forced-update = %lld\n", days * 86400);
	std::string agent = vx_snprintf("%s %s/%s %s", PRODUCT_NAME, BOARD_NAME,
	                                nvram_safe_get("os_version").c_str(), vendor_contact);
	text += "user-agent = " + inadyn_quoted(agent).value_or("\"\"") + "\n";
	if (ipv6) text += "allow-ipv6 = true\n";
	if (ipv4) {
		text += number == custom_provider
		            ? "custom namecheap {\n"
		            : vx_snprintf("provider %s {\n", ipv4_name(number));
		text += block_body(number, hosts);
		if (wan_ip) text += checkip_command;
		text += "}\n";
	}
	if (ipv6) {
		text += vx_snprintf("provider %s {\n", providers[number].ipv6);
		text += block_body(number, hosts);
		if (wan_ip)
			text += checkip_command;
		else
			text +=
			    vx_snprintf("checkip-server = \"%s\"\ncheckip-path = /cdn-cgi/trace\n",
			                ipv6_echo_server);
		text += "}\n";
	}
	return text + "\n";
}

void start_ddns()
{
	int number = provider_number();
	if (!number) return;
	std::vector<std::string> asked;
	for (const char *name : {providers[number].ipv4, providers[number].ipv6})
		if (name) asked.push_back(name);
	// The file holds the provider's password: a directory of our own, the file ours alone.
	if (make_private_dir(ddns_dir, 0700) != 0 ||
	    write_file(conf_path, inadyn_config(number, inadyn_lacks(asked)), 0600) != 0) {
		perror(conf_path);
		return;
	}
	if (settings_changed(number)) {
		nvram_unset("ddns_cache");
		nvram_unset("ddns_cache_ipv6");
		unlink(log_path);
		remove_caches(number);
	}
	restore_cache("ddns_cache", ipv4_caches(number));
	restore_cache("ddns_cache_ipv6", ipv6_caches(number));

	std::vector<std::string> argv;
	for (const char *word :
	     {"inadyn", "--cache-dir=/tmp/ddns", "-e", "ddns_success", "--exec-mode=compat", "-f",
	      conf_path, "-P", "/var/run/inadyn.pid", "-l", log_level()})
		argv.push_back(word);
	// Only the first start after boot waits for the rest of the boot.
	if (nvram_matchi("ddns_once", 0)) {
		argv.push_back("-t");
		argv.push_back("30");
	}
	argv.push_back("-C");
	vx_logstart("ddns", _evalpid(argv, nullptr, 0, nullptr));
	nvram_seti("ddns_once", 1);
}

void stop_ddns()
{
	stop_process("inadyn", "dynamic dns daemon");
	if (int number = provider_number()) remove_caches(number);
	if (nvram_matchi("ddns_enable", 0)) unlink(conf_path);
	unlink(log_path);
}

int ddns_success_main(int, char **)
{
	int number = provider_number();
	if (!number) return 0;
	// The Part's file name first, then the installed client's (the first host's).
	for (const auto &path : ipv4_caches(number))
		if (auto line = first_line(path)) {
			nvram_set("ddns_cache", *line);
			break;
		}
	for (const auto &path : ipv6_caches(number))
		if (auto line = first_line(path)) nvram_set("ddns_cache_ipv6", *line);
	for (const auto &s : settings) {
		std::string value = current(s, number);
		nvram_set(s.copy, is_password(s) ? secret_digest(value) : value);
	}
	nvram_async_commit();
	return 0;
}
