// The router's login: the web login's crypt hashes, which are also root's password, the rule
// that keeps the shells off while that login is the factory one, the telnet server, and the
// routines that set the login.
#include "services/services.h"

#include "boot/boot.h"
#include "build_settings.h"
#include "core/core.h"
#include "platform/crypt.h"
#include "platform/store.h"
#include "platform/sys.h"

#include <cstdio>

// root logs in with the web password alone (the account files carry its hash), so the factory
// password keeps the shells off whatever the user name.
bool factory_login() { return nvram_match("http_passwd", WEB_PASSWORD_HASH); }

void start_telnetd()
{
	stop_telnetd();
	if (nvram_invmatchi("telnetd_enable", 0) && !factory_login()) log_eval_va("telnetd");
}

// Neither argument is ever logged: the password is in the clear here.
int setuserpasswd_main(int argc, char **argv)
{
	if (argc < 3 || !*argv[1] || !*argv[2]) {
		fputs("usage: setuserpasswd [username] [password]\n", stderr);
		return 22;
	}
	// The factory password again, under any salt, is the factory password: it gets the
	// factory hash back, so the shells stay off as they do on a new router.
	bool factory_password = crypt_matches(argv[2], WEB_PASSWORD_HASH);
	std::string username = zencrypt(argv[1]);
	std::string password = factory_password ? WEB_PASSWORD_HASH : zencrypt(argv[2]);
	if (username.empty() || password.empty()) {
		fputs("setuserpasswd: no random bytes for the salt: login unchanged\n", stderr);
		return -1;
	}
	if (!factory_password && factory_login()) nvram_seti("unblock", 1);
	nvram_set("http_username", username);
	nvram_set("http_passwd", password);
	nvram_async_commit();
	start_mkfiles();
	if (factory_password) {
		stop_telnetd();
		stop_sshd();
	}
	return 0;
}

int setpasswd_main(int, char **)
{
	start_mkfiles();
	return 0;
}
