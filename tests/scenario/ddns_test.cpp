// The dynamic-DNS client: its files as the installed inadyn reads them, its start and stop, the
// cache kept in the store, and an update against a provider stand-in on the virtual ISP when
// the WAN comes up.
#include "scenario.h"

#include "platform/store.h"
#include "platform/sys.h"
#include "services/services.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

// Waits up to 20 s (a loaded machine runs many labs; the client resolves before it updates).
bool until(const std::function<bool()> &done)
{
	for (int i = 0; i < 1000; i++) {
		if (done()) return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

std::string cmdline(pid_t pid)
{
	std::string text =
	    read_file(("/proc/" + std::to_string(pid) + "/cmdline").c_str()).value_or("");
	for (char &c : text)
		if (c == '\0') c = ' ';
	return text;
}

mode_t mode_of(const char *path)
{
	struct stat st {
	};
	return lstat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string suffix(int n) { return n == 1 ? "" : "_" + std::to_string(n); }

// Credentials and host names of provider n, with the characters inadyn's parser treats
// specially.
void provider_store(int n, const std::string &password = "p\"a\\ss${HOME}$#")
{
	nvram_set("ddns_enable", std::to_string(n));
	nvram_set("ddns_username" + suffix(n), "user");
	nvram_set("ddns_passwd" + suffix(n), password);
	nvram_set("ddns_hostname" + suffix(n), "home.example.org");
}

std::string service(const std::vector<std::string> &args)
{
	std::vector<std::string> argv{build_path("service")};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv).out;
}

TEST(DdnsFiles, EveryProviderPassesTheInstalledClientsChecker)
{
	nvram_set("ddns_custom_5", "update.example.net");
	nvram_set("ddns_path_5", "/nic/update?hostname=%h&myip=%i");
	nvram_set("ddns_wan_ip", "1");
	nvram_set("ddns_ssl", "0");
	nvram_set("ipv6_enable", "1");
	for (const char *ipv6 : {"0", "1"}) {
		nvram_set("ddns_ipv6", ipv6);
		for (int n = 1; n <= 65; n++) {
			provider_store(n);
			nvram_set("ddns_wildcard" + suffix(n), n % 2 ? "1" : "0");
			std::vector<std::string> names;
			std::string text = inadyn_config(n, {});
			for (const auto &line : words(text, "\n"))
				if (line.starts_with("provider "))
					names.push_back(line.substr(9, line.find(' ', 9) - 9));
			text = inadyn_config(n, inadyn_lacks(names));
			ASSERT_EQ(write_file("/tmp/probe.conf", text, 0600), 0);
			result check =
			    run({"inadyn", "--check-config", "-n", "-f", "/tmp/probe.conf"});
			EXPECT_EQ(check.status, 0) << n << " ipv6 " << ipv6 << "\n"
			                           << text << check.err;
		}
	}
	// The installed client knows the IPv4 name of provider 1 and none of the IPv6 names.
	EXPECT_EQ(inadyn_lacks({"default@dyndns.org", "ipv6@dyndns.org"}),
	          std::vector<std::string>{"ipv6@dyndns.org"});
}

TEST(Ddns, StartWritesAPrivateFileStartsTheClientAndKeepsItsCache)
{
	// No provider, or one past the table: nothing written, nothing started.
	for (const char *number : {"0", "66"}) {
		nvram_set("ddns_enable", number);
		service({"ddns", "start"});
		EXPECT_FALSE(f_exists("/tmp/ddns/inadyn.conf")) << number;
		EXPECT_EQ(pidof("inadyn"), -1) << number;
	}

	provider_store(3);
	nvram_set("ddns_once", "0");
	service({"ddns", "start"});
	EXPECT_EQ(mode_of("/tmp/ddns"), 0700u);
	EXPECT_EQ(mode_of("/tmp/ddns/inadyn.conf"), 0600u);
	ASSERT_TRUE(until([] { return pidof("inadyn") > 0; }));
	std::string first = cmdline(pidof("inadyn"));
	EXPECT_EQ(first, "inadyn --cache-dir=/tmp/ddns -e ddns_success --exec-mode=compat -f "
	                 "/tmp/ddns/inadyn.conf -P /var/run/inadyn.pid -l notice -t 30 -C ");
	EXPECT_EQ(nvram_safe_get("ddns_once"), "1");
	service({"ddns", "stop"});
	EXPECT_TRUE(until([] { return pidof("inadyn") == -1; }));
	service({"ddns", "start"});
	ASSERT_TRUE(until([] { return pidof("inadyn") > 0; }));
	EXPECT_EQ(cmdline(pidof("inadyn")).find("-t 30"), std::string::npos) << "second start";
	service({"ddns", "stop"});
	EXPECT_TRUE(until([] { return pidof("inadyn") == -1; }));

	// An update as the client reports it: its cache file (the installed client's name), then
	// ddns_success.
	ASSERT_EQ(write_file("/tmp/ddns/home.example.org.cache", "203.0.113.7\n"), 0);
	EXPECT_EQ(run({build_path("service"), "ddns_success", "main"}).status, 0);
	EXPECT_EQ(nvram_safe_get("ddns_cache"), "203.0.113.7");
	EXPECT_EQ(nvram_safe_get("ddns_hostname_buf"), "home.example.org");
	EXPECT_EQ(nvram_safe_get("ddns_enable_buf"), "3");
	std::string copy = nvram_safe_get("ddns_passwd_buf");
	EXPECT_EQ(copy.find("ss"), std::string::npos) << "no clear copy of the password: " << copy;
	EXPECT_TRUE(secret_matches(copy, nvram_safe_get("ddns_passwd_3")));

	// The stop removes the cache files; an unchanged start brings the store's cache back.
	service({"ddns", "stop"});
	EXPECT_FALSE(f_exists("/tmp/ddns/home.example.org.cache"));
	service({"ddns", "start"});
	EXPECT_EQ(read_file("/tmp/ddns/home.example.org.cache").value_or(""), "203.0.113.7\n");
	EXPECT_EQ(read_file("/tmp/ddns/default@zoneedit.com-home.example.org.cache").value_or(""),
	          "203.0.113.7\n");
	// A new password drops the cache, so the client updates at once.
	service({"ddns", "stop"});
	nvram_set("ddns_passwd_3", "new");
	service({"ddns", "start"});
	EXPECT_EQ(nvram_safe_get("ddns_cache"), "");
	EXPECT_FALSE(f_exists("/tmp/ddns/home.example.org.cache"));
	service({"ddns", "stop"});
	// With no provider left the stop removes the file too.
	nvram_set("ddns_enable", "0");
	service({"ddns", "stop"});
	EXPECT_FALSE(f_exists("/tmp/ddns/inadyn.conf"));
}

// The provider stand-in on the ISP (lab/bin/lab-ddns-provider), reached by its own name.
void start_provider(const char *answer)
{
	sh(std::string("lab-peer isp lab-ddns-provider ") + answer + " /tmp/provider.log &");
	ASSERT_TRUE(until([] {
		return on_peer("isp", {"test", "-e", "/tmp/provider.log"}).status == 0;
	}));
}
std::string provider_log() { return on_peer("isp", {"cat", "/tmp/provider.log"}).out; }

TEST(Ddns, WanUpSendsTheUpdateWithTheWanAddressAndRecordsIt)
{
	// The provider's update server is the ISP; the host name resolves at once (no DNS to wait
	// for in the lab).
	ASSERT_EQ(sh("echo '198.51.100.1 members.dyndns.org' >>/tmp/hosts && "
	             "echo '192.0.2.10 home.example.org' >>/tmp/hosts"),
	          0);
	start_provider("good");
	for (const char *kv :
	     {"wan_proto=dhcp", "wan_ifname=vlan2", "lan_ifname=br0", "lan_ipaddr=192.168.1.1",
	      "lan_netmask=255.255.255.0", "ddns_wan_ip=1", "ddns_ssl=0", "ddns_once=1"}) {
		std::string s = kv;
		nvram_set(s.substr(0, s.find('=')), s.substr(s.find('=') + 1));
	}
	provider_store(1);
	service({"wan_boot", "start"});
	ASSERT_TRUE(until([] { return nvram_safe_get("wanup") == "1"; }));
	std::string address = nvram_safe_get("wan_ipaddr");
	ASSERT_TRUE(until([] { return !nvram_safe_get("ddns_cache").empty(); })) << provider_log();
	EXPECT_EQ(nvram_safe_get("ddns_cache"), address);
	EXPECT_EQ(provider_log(), "/nic/update?hostname=home.example.org&myip=" + address +
	                              " user:p\"a\\ss${HOME}$#\n")
	    << "the password reaches the provider as stored";
	EXPECT_TRUE(
	    secret_matches(nvram_safe_get("ddns_passwd_buf"), nvram_safe_get("ddns_passwd")));
	EXPECT_EQ(nvram_safe_get("ddns_username_buf"), "user");

	// A refused update (a wrong password) records nothing: the cache stays cleared.
	on_peer("isp", {"sh", "-c", "kill $(pidof python3); rm -f /tmp/provider.log"});
	start_provider("badauth");
	nvram_set("ddns_passwd", "wrong");
	service({"wan_service", "start"});
	ASSERT_TRUE(until([] { return !provider_log().empty(); }));
	EXPECT_EQ(provider_log(),
	          "/nic/update?hostname=home.example.org&myip=" + address + " user:wrong\n");
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(nvram_safe_get("ddns_cache"), "");
	EXPECT_FALSE(secret_matches(nvram_safe_get("ddns_passwd_buf"), "wrong"));
	service({"ddns", "stop"});
}

} // namespace
