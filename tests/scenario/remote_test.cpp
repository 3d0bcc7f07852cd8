// Remote access against the real daemons: dropbear takes a key (and a password) login from the
// LAN client, snmpd answers the LAN client's snmpget, the shells stay off while the login is
// the factory one; the web server and telnetd are stubs whose calls the trace records.
#include "scenario.h"

#include "build_settings.h"
#include "platform/crypt.h"
#include "platform/store.h"
#include "platform/sys.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
using keys = std::vector<std::pair<std::string, std::string>>;

result service(const std::string &name, const std::string &action = "start")
{
	return run({build_path("service"), name, action});
}

// The factory defaults, then the case's own keys.
void configure(const keys &settings = {})
{
	run({build_path("service"), "defaults", "start"});
	for (const auto &[key, value] : settings) nvram_set(key, value);
}

bool running(const std::string &name) { return run({"pidof", name}).status == 0; }

// The argument vector of the running daemon of that name, words separated by blanks.
std::string command_line(const std::string &name)
{
	std::string pid = run({"pidof", "-s", name}).out;
	while (!pid.empty() && pid.back() == '\n') pid.pop_back();
	std::string line = read_file(("/proc/" + pid + "/cmdline").c_str()).value_or("");
	for (char &c : line)
		if (c == '\0') c = ' ';
	if (!line.empty()) line.pop_back();
	return line;
}

std::string trimmed(std::string text)
{
	while (!text.empty() && text.back() == '\n') text.pop_back();
	return text;
}

// The router's LAN side at 192.168.1.1 and the LAN client at 192.168.1.50.
void lan_with_client()
{
	ASSERT_EQ(service("lan").status, 0);
	ASSERT_EQ(on_peer("lan", {"ip", "addr", "add", "192.168.1.50/24", "dev", "eth0"}).status,
	          0);
}

// ---- the SSH server ------------------------------------------------------------------------

// The LAN client's own key pair, made there; its public line.
std::string client_key()
{
	result made = on_peer(
	    "lan", {"sh", "-c", "ssh-keygen -q -t ed25519 -N '' -f /tmp/id && cat /tmp/id.pub"});
	EXPECT_EQ(made.status, 0) << made.err;
	return made.out;
}

// The LAN client logs in to the router and runs command there. password: log in with it
// instead of the key.
result ssh_from_lan(const std::string &command, const std::string &password = "")
{
	std::vector<std::string> argv = {"ssh",
	                                 "-o",
	                                 "StrictHostKeyChecking=no",
	                                 "-o",
	                                 "UserKnownHostsFile=/dev/null",
	                                 "-o",
	                                 "ConnectTimeout=3"};
	if (password.empty()) {
		argv.insert(argv.end(), {"-o", "BatchMode=yes", "-i", "/tmp/id"});
	} else {
		on_peer("lan", {"sh", "-c",
		                "printf '#!/bin/sh\\necho %s\\n' '" + password +
		                    "' >/tmp/askpass && chmod 700 /tmp/askpass"});
		argv.insert(argv.begin(), {"env", "SSH_ASKPASS=/tmp/askpass",
		                           "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none"});
		argv.insert(argv.end(), {"-o", "PreferredAuthentications=password", "-o",
		                         "NumberOfPasswordPrompts=1"});
	}
	argv.insert(argv.end(), {"root@192.168.1.1", command});
	return on_peer("lan", argv);
}

// dropbear listens once it has forked into the background: the first try may come early.
result ssh_when_listening(const std::string &command)
{
	result r{};
	for (int i = 0; i < 50; i++) {
		r = ssh_from_lan(command);
		if (r.status != 255 || r.err.find("Connection refused") == std::string::npos) break;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	return r;
}

class Sshd : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(sh("lab-accounts"), 0);
		configure({{"telnetd_enable", "1"}});
		ASSERT_EQ(write_file("/tmp/loginprompt", "the lab's banner\n"), 0);
	}
};

TEST_F(Sshd, ShellsStayOffWhileTheFactoryLoginHolds)
{
	service("sshd");
	service("telnetd");
	EXPECT_FALSE(running("dropbear"));
	EXPECT_FALSE(running("telnetd"));

	// The factory login set again gets the factory hash back, not a new salt that would
	// count as changed: no unblock, and the shells stay off.
	ASSERT_EQ(run({"/sbin/setuserpasswd", "admin", "admin"}).status, 0);
	EXPECT_EQ(nvram_safe_get("http_passwd"), WEB_PASSWORD_HASH);
	EXPECT_FALSE(nvram_exists("unblock"));
	EXPECT_FALSE(running("dropbear"));
	EXPECT_FALSE(running("telnetd"));
	service("sshd", "restart");
	EXPECT_FALSE(running("dropbear"));

	// A new login lifts the block: mkfiles starts both and forgets unblock.
	ASSERT_EQ(run({"/sbin/setuserpasswd", "owner", "s3cret-pass"}).status, 0);
	EXPECT_FALSE(nvram_exists("unblock"));
	EXPECT_TRUE(running("dropbear"));
	EXPECT_TRUE(running("telnetd"));
	EXPECT_TRUE(crypt_matches("owner", nvram_safe_get("http_username")));
	EXPECT_TRUE(crypt_matches("s3cret-pass", nvram_safe_get("http_passwd")));
	EXPECT_NE(
	    read_file("/tmp/etc/passwd").value_or("").find("root:" + nvram_safe_get("http_passwd")),
	    std::string::npos);

	// The factory password again, under another user name, turns them off again.
	ASSERT_EQ(run({"/sbin/setuserpasswd", "someone", "admin"}).status, 0);
	EXPECT_EQ(nvram_safe_get("http_passwd"), WEB_PASSWORD_HASH);
	EXPECT_FALSE(running("dropbear"));
	EXPECT_FALSE(running("telnetd"));
}

TEST_F(Sshd, SetuserpasswdNeedsBothAndLogsNeither)
{
	nvram_set("debug_mask", "14");
	for (const std::vector<std::string> &argv :
	     std::vector<std::vector<std::string>>{{"/sbin/setuserpasswd"},
	                                           {"/sbin/setuserpasswd", "owner"},
	                                           {"/sbin/setuserpasswd", "owner", ""}}) {
		result r = run(argv);
		EXPECT_EQ(r.status, 22) << argv.size();
		EXPECT_EQ(r.err, "usage: setuserpasswd [username] [password]\n");
	}
	EXPECT_EQ(nvram_safe_get("http_passwd"), WEB_PASSWORD_HASH);
	ASSERT_EQ(
	    run({build_path("service"), "setuserpasswd", "main", "owner", "Pa55-w0rd"}).status, 0);
	EXPECT_TRUE(running("dropbear"));
	ASSERT_TRUE(logged("dropbear"));
	std::string log = read_file("/tmp/messages").value_or("");
	EXPECT_EQ(log.find("Pa55-w0rd"), std::string::npos);
	EXPECT_EQ(log.find("owner"), std::string::npos);
}

TEST_F(Sshd, KeyAndPasswordLoginsFromTheLan)
{
	lan_with_client();
	nvram_set("sshd_authorized_keys", client_key());
	ASSERT_EQ(run({"/sbin/setuserpasswd", "owner", "s3cret-pass"}).status, 0);

	// The host key was made, stored in OpenSSH's form and committed.
	std::string host_key = nvram_safe_get("sshd_ed25519_host_key");
	std::string public_key = nvram_safe_get("sshd_ed25519_pub_key");
	EXPECT_TRUE(host_key.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----")) << host_key;
	EXPECT_TRUE(public_key.starts_with("ssh-ed25519 ")) << public_key;
	std::string image = read_file("/etc/nvram/nvram.image").value_or("");
	EXPECT_NE(image.find(host_key), std::string::npos) << "committed";
	EXPECT_EQ(read_file("/tmp/root/.ssh/ssh_host_ed25519_key.pub"), public_key);
	struct stat st;
	ASSERT_EQ(stat("/tmp/root/.ssh/ssh_host_ed25519_key", &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(sh("ls -d /tmp/sshkey.* 2>/dev/null"), 2)
	    << "the key's private directory is gone";

	result r = ssh_when_listening("echo in as $(id -un) at $HOME");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "in as root at /tmp/root\n");
	EXPECT_NE(r.err.find("the lab's banner\n"), std::string::npos) << r.err;
	// The host the client sees is the key the store holds.
	result seen = on_peer("lan", {"ssh-keyscan", "-t", "ed25519", "192.168.1.1"});
	EXPECT_NE(seen.out.find(public_key.substr(0, public_key.rfind(' '))), std::string::npos)
	    << seen.out;

	// Password logins are on by default: root's password is the web password.
	result password = ssh_from_lan("true", "s3cret-pass");
	EXPECT_EQ(password.status, 0) << password.err;
	EXPECT_NE(ssh_from_lan("true", "wrong").status, 0);
	nvram_set("sshd_passwd_auth", "0");
	service("sshd");
	EXPECT_EQ(ssh_when_listening("true").status, 0);
	EXPECT_NE(ssh_from_lan("true", "s3cret-pass").status, 0) << "password logins off";

	// The same key after a restart; without its public half, that half is derived from it.
	nvram_unset("sshd_ed25519_pub_key");
	service("sshd", "restart");
	EXPECT_EQ(nvram_safe_get("sshd_ed25519_host_key"), host_key);
	std::string derived = nvram_safe_get("sshd_ed25519_pub_key");
	EXPECT_EQ(derived.substr(0, derived.rfind(' ')),
	          public_key.substr(0, public_key.rfind(' ')));

	// A key the owner removed lets nobody in any more.
	nvram_set("sshd_authorized_keys", "");
	service("sshd");
	EXPECT_FALSE(f_exists("/tmp/root/.ssh/authorized_keys"));
	EXPECT_NE(ssh_when_listening("true").status, 0);
}

TEST_F(Sshd, DropbearArguments)
{
	ASSERT_EQ(run({"/sbin/setuserpasswd", "owner", "s3cret-pass"}).status, 0);
	const std::string fixed =
	    "dropbear -b /tmp/loginprompt -r /tmp/root/.ssh/ssh_host_ed25519_key -p ";
	struct {
		keys settings;
		std::string arguments;
	} cases[] = {
	    {{{"sshd_rw", "24576"}}, "22 -W 24576"},
	    {{{"sshd_port", ""}, {"sshd_rw", ""}}, "22"},
	    {{{"sshd_port", "2222"}, {"sshd_rw", "262144"}, {"sshd_passwd_auth", "0"}},
	     "2222 -W 262144 -s"},
	    {{{"sshd_port", "22 -c /bin/sh"}, {"sshd_rw", "big"}, {"sshd_forwarding", "1"}},
	     "22 -a"},
	    {{{"sshd_port", "0"}, {"sshd_rw", "99999999"}}, "22"},
	};
	for (const auto &c : cases) {
		for (const auto &[key, value] : c.settings) nvram_set(key, value);
		service("sshd");
		ASSERT_TRUE(running("dropbear")) << c.arguments;
		EXPECT_EQ(command_line("dropbear"), fixed + c.arguments);
		for (const auto &[key, value] : c.settings) nvram_unset(key);
		nvram_set("sshd_passwd_auth", "1");
	}
	nvram_set("sshd_rw", "24576");
	unlink("/tmp/loginprompt");
	service("sshd", "restart");
	EXPECT_EQ(command_line("dropbear"),
	          "dropbear -r /tmp/root/.ssh/ssh_host_ed25519_key -p 22 -W 24576")
	    << "no banner file: none";
	nvram_set("sshd_enable", "0");
	service("sshd");
	EXPECT_FALSE(running("dropbear"));
}

// A start with the keys unchanged and the daemon alive starts nothing; a changed key or -f
// starts it again. A start shows in the daemon's pid and in the file it writes anew (snmpd
// stays and rereads its file).
TEST_F(Sshd, UnchangedStartsStartNothing)
{
	ASSERT_EQ(run({"/sbin/setuserpasswd", "owner", "s3cret-pass"}).status, 0);
	nvram_set("snmpd_enable", "1");
	struct {
		const char *service, *process, *file, *key, *value;
	} cases[] = {
	    {"sshd", "dropbear", "/tmp/root/.ssh/ssh_host_ed25519_key", "sshd_port", "2022"},
	    {"telnetd", "telnetd", "/tmp/etc/passwd", "http_username", "x"},
	    {"snmp", "snmpd", "/tmp/snmpd.conf", "snmpd_rocommunity", "other"},
	};
	for (const auto &c : cases) {
		auto started = [&] {
			struct stat st {
			};
			stat(c.file, &st);
			return run({"pidof", c.process}).out + std::to_string(st.st_ino);
		};
		service(c.service);
		ASSERT_TRUE(running(c.process)) << c.service;
		std::string first = started();
		service(c.service);
		EXPECT_EQ(started(), first) << c.service << ": nothing changed";
		run({build_path("service"), c.service, "start", "-f"});
		std::string forced = started();
		EXPECT_NE(forced, first) << c.service << " -f";
		nvram_set(c.key, c.value);
		service(c.service);
		EXPECT_NE(started(), forced) << c.service << ": " << c.key;
	}
}

// mkfiles, and setpasswd through it, start the shells once the login was changed.
TEST_F(Sshd, MkfilesStartsTheShellsOnUnblock)
{
	nvram_set("http_passwd", zencrypt("changed"));
	unlink("/tmp/resolv.dnsmasq");
	for (const std::vector<std::string> &argv : std::vector<std::vector<std::string>>{
	         {build_path("service"), "mkfiles", "start"}, {"/sbin/setpasswd"}}) {
		run({build_path("service"), "telnetd", "stop"});
		run({build_path("service"), "sshd", "stop"});
		nvram_set("unblock", "1");
		EXPECT_EQ(run(argv).status, 0);
		EXPECT_FALSE(nvram_exists("unblock")) << argv[0];
		EXPECT_TRUE(running("telnetd")) << argv[0];
		EXPECT_TRUE(running("dropbear")) << argv[0];
	}
	EXPECT_NE(traced().find("telnetd\n"), std::string::npos);
	EXPECT_TRUE(f_exists("/tmp/resolv.dnsmasq")) << "mkfiles rewrites the resolver files";
}

// ---- the web server ------------------------------------------------------------------------

TEST(Httpd, ServersAndPortsFromTheStore)
{
	configure();
	struct {
		const char *http, *http_port, *https, *https_port;
		const char *call; // nullptr: no start
	} cases[] = {
	    {"1", "80", "0", "443", "httpd -n -p 80"},
	    {"0", "80", "1", "443", "httpd -S -m 443"},
	    {"1", "8080", "1", "8443", "httpd -n -S -p 8080 -m 8443"},
	    {"1", "", "0", "", "httpd -n"},
	    {"1", "80;reboot", "0", "", "httpd -n"},
	    {"0", "80", "0", "443", nullptr},
	};
	for (const auto &c : cases) {
		nvram_set("http_enable", c.http);
		nvram_set("http_lanport", c.http_port);
		nvram_set("https_enable", c.https);
		nvram_set("https_lanport", c.https_port);
		sh(": >/lab/trace");
		service("httpd");
		EXPECT_EQ(trimmed(traced()), c.call ? c.call : "") << c.http_port;
		EXPECT_EQ(running("httpd"), c.call != nullptr) << "the old one stopped first";
	}
}

// ---- the SNMP agent ------------------------------------------------------------------------

// The LAN client asks the router for the values of the numeric OIDs (no MIBs are installed).
// A wrong community gets no answer at all: one try is enough to see that.
result snmpget(const std::vector<std::string> &oids, const std::string &community = "public")
{
	std::vector<std::string> argv = {"env",  "MIBS=", "snmpget",
	                                 "-v2c", "-c",    community,
	                                 "-On",  "-r",    community == "public" ? "2" : "0",
	                                 "-t",   "1",     "192.168.1.1"};
	argv.insert(argv.end(), oids.begin(), oids.end());
	return on_peer("lan", argv);
}

const std::string sys_name = ".1.3.6.1.2.1.1.5.0", sys_location = ".1.3.6.1.2.1.1.6.0",
                  sys_services = ".1.3.6.1.2.1.1.7.0";

TEST(Snmp, TheLanClientReadsTheSystemName)
{
	configure({{"snmpd_enable", "1"}, {"snmpd_sysname", "lab-router"}});
	lan_with_client();
	service("snmp");
	result r = snmpget({sys_name, sys_services});
	EXPECT_EQ(r.out,
	          sys_name + " = STRING: \"lab-router\"\n" + sys_services + " = INTEGER: 9\n")
	    << r.err;
	struct stat st;
	ASSERT_EQ(stat("/tmp/snmpd.conf", &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_NE(snmpget({sys_name}, "private").status, 0) << "no write community by default";

	// A running agent rereads its file.
	std::string pid = run({"pidof", "snmpd"}).out;
	nvram_set("snmpd_sysname", "renamed");
	service("snmp");
	EXPECT_EQ(run({"pidof", "snmpd"}).out, pid);
	r = snmpget({sys_name});
	for (int i = 0; i < 20 && r.out.find("renamed") == std::string::npos; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		r = snmpget({sys_name});
	}
	EXPECT_EQ(r.out, sys_name + " = STRING: \"renamed\"\n");

	nvram_set("snmpd_enable", "0");
	service("snmp");
	EXPECT_FALSE(running("snmpd"));
}

TEST(Snmp, ValuesAddNoDirectives)
{
	configure({{"snmpd_enable", "1"},
	           {"snmpd_sysname", "name\nextend pwned /bin/touch /tmp/pwned"},
	           {"snmpd_syslocation", "cellar\rpass .1.3.6.1.4.1.99 /bin/touch /tmp/pwned"},
	           {"snmpd_rwcommunity", "secret 0.0.0.0/0"}});
	lan_with_client();
	service("snmp");
	std::string conf = read_file("/tmp/snmpd.conf").value_or("");
	EXPECT_EQ(conf, "syscontact root\nrocommunity public\nsysservices 9\n"
	                "pass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n");
	// The agent runs on the lines it was given, nothing else: neither extension answers (a
	// query of either would run its command).
	const std::string extension = ".1.3.6.1.4.1.8072.1.3.2.3.1.1.5.112.119.110.101.100";
	result r = snmpget({extension, ".1.3.6.1.4.1.99.0", ".1.3.6.1.2.1.1.4.0"});
	EXPECT_EQ(r.out,
	          extension + " = No Such Instance currently exists at this OID\n" +
	              ".1.3.6.1.4.1.99.0 = No Such Object available on this agent at this OID\n" +
	              ".1.3.6.1.2.1.1.4.0 = STRING: \"root\"\n")
	    << r.err;
	EXPECT_FALSE(f_exists("/tmp/pwned"));
	EXPECT_TRUE(logged("the value of snmpd_rwcommunity is not valid for a community"));
}

TEST(Snmp, TheOwnersOwnFileIsUsedAndKept)
{
	configure({{"snmpd_enable", "1"}, {"snmpd_sysname", "generated"}});
	lan_with_client();
	const std::string own = "sysname owners-own\nrocommunity public\n";
	ASSERT_EQ(sh("mkdir -p /jffs/etc/snmp && printf '" + own + "' >/jffs/etc/snmp/snmpd.conf"),
	          0);
	service("snmp");
	EXPECT_EQ(read_file("/jffs/etc/snmp/snmpd.conf"), own);
	EXPECT_EQ(snmpget({sys_name}).out, sys_name + " = STRING: \"owners-own\"\n");
}

} // namespace
