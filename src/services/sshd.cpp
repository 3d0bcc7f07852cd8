// The SSH server (dropbear) with its host key kept in the store, in OpenSSH's text form.
#include "services/services.h"

#include "core/core.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

static const char host_key_path[] = "/tmp/root/.ssh/ssh_host_ed25519_key";
static const char public_key_path[] = "/tmp/root/.ssh/ssh_host_ed25519_key.pub";
static const char authorized_keys_path[] = "/tmp/root/.ssh/authorized_keys";
// What a key file of the store may hold (a key is some hundred bytes).
static const size_t key_file_max = 4095;

// dropbearkey prints a key's public half, as an authorized_keys line, among other lines (it
// writes no .pub file): run it with that output into dir and take the line. "" when none.
static std::string public_key(const std::vector<std::string> &argv, const std::string &dir)
{
	std::string listing = dir + "/listing";
	_evalpid(argv, listing.c_str(), 0, nullptr);
	std::string text = read_file(listing.c_str(), key_file_max).value_or("");
	for (const std::string &line : words(text, "\n"))
		if (line.starts_with("ssh-")) return line + "\n";
	return "";
}

// A directory nobody else can have made or entered, for the private key on its way to the
// store (mkdtemp creates it exclusively, mode 0700); removed with what it holds.
static bool in_private_dir(bool (*step)(const std::string &dir))
{
	char dir[] = "/tmp/sshkey.XXXXXX";
	if (!mkdtemp(dir)) return false;
	bool done = step(dir);
	for (const char *name : {"/key", "/openssh", "/listing"})
		unlink((dir + std::string(name)).c_str());
	rmdir(dir);
	return done;
}

// A new host key pair into the store. dropbearkey writes no file over an existing one, so the
// key is made under a fresh name and converted to OpenSSH's form beside it.
static bool generate_host_key(const std::string &dir)
{
	std::string key = dir + "/key", openssh = dir + "/openssh";
	std::string public_text = public_key({"dropbearkey", "-t", "ed25519", "-f", key}, dir);
	eval_quiet("dropbearconvert", "dropbear", "openssh", key, openssh);
	std::string private_text = read_file(openssh.c_str(), key_file_max).value_or("");
	if (private_text.empty() || public_text.empty()) return false;
	nvram_set("sshd_ed25519_host_key", private_text);
	nvram_set("sshd_ed25519_pub_key", public_text);
	return true;
}

// The public half of the host key in place, for a store that holds only the private key: a
// new pair would change the router's identity to every client that knows it.
static bool derive_public_key(const std::string &dir)
{
	std::string public_text = public_key({"dropbearkey", "-y", "-f", host_key_path}, dir);
	if (public_text.empty()) return false;
	nvram_set("sshd_ed25519_pub_key", public_text);
	return true;
}

// dropbear's arguments from the store; an unusable value is left to dropbear's default.
static std::vector<std::string> dropbear_argv()
{
	std::string port = nvram_safe_get("sshd_port");
	if (port.empty() || !parse_port(port)) {
		if (!port.empty()) refused("sshd_port", "a port");
		port = "22";
	}
	std::vector<std::string> argv = {"dropbear"};
	// dropbear will not start without the banner it is given: a missing one is left out.
	if (f_exists("/tmp/loginprompt")) argv.insert(argv.end(), {"-b", "/tmp/loginprompt"});
	argv.insert(argv.end(), {"-r", host_key_path, "-p", port});
	std::string window = nvram_safe_get("sshd_rw");
	if (parse_int(window, 1, 10 * 1024 * 1024))
		argv.insert(argv.end(), {"-W", window});
	else if (!window.empty())
		refused("sshd_rw", "a receive window");
	if (!nvram_matchi("sshd_passwd_auth", 1)) argv.push_back("-s");
	if (nvram_matchi("sshd_forwarding", 1)) argv.push_back("-a");
	return argv;
}

void start_sshd()
{
	nvram_safe_unset("sshd_rsa_host_key");
	stop_sshd();
	if (nvram_matchi("sshd_enable", 0) || factory_login()) return;

	for (const char *dir : {"/tmp/root", "/tmp/root/.ssh"})
		if (!f_exists(dir)) mkdir(dir, 0700);
	if (!nvram_matchi("sshd_keyready", 1)) unlink("/tmp/id_ed25519_ssh");

	bool generated = false;
	if (write_key_file("sshd_ed25519_host_key", host_key_path) < 0) {
		generated = in_private_dir(generate_host_key);
		write_key_file("sshd_ed25519_host_key", host_key_path);
	}
	eval_quiet("dropbearconvert", "openssh", "dropbear", host_key_path, host_key_path);
	if (nvram_empty("sshd_ed25519_pub_key") && in_private_dir(derive_public_key))
		generated = true;
	write_key_file("sshd_ed25519_pub_key", public_key_path);
	nvram_safe_unset("sshd_dss_host_key");
	if (generated) nvram_commit();

	// Keys the owner removed must not keep their way in.
	if (write_key_file("sshd_authorized_keys", authorized_keys_path) < 0)
		unlink(authorized_keys_path);
	stop_sshd();
	_log_evalpid(dropbear_argv(), nullptr, 0, nullptr);
}
