// L2TP: xl2tpd as the access concentrator's client, pppd over its call. xl2tpd reads
// /etc/xl2tpd/xl2tpd.conf, which the firmware's /etc leads to /tmp/xl2tpd/xl2tpd.conf; the
// call is asked for on its control pipe.
//
// The server's name enters the section header, the control command and the route, so it is a
// host name or an IPv4 address or nothing starts. The user name is a configuration value of
// xl2tpd, which has no quoting: where it would end early (a comment sign), the line is left out
// and pppd's own user option carries the name.
#include "wan/wan.h"

#include "core/core.h"
#include "platform/addresses.h"
#include "platform/net.h"
#include "platform/route.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

static const char conf_path[] = "/tmp/xl2tpd/xl2tpd.conf";
static const char options_path[] = "/tmp/ppp/options.l2tp";
static const char control_pipe[] = "/var/run/xl2tpd/l2tp-control";
static const int control_seconds = 5;

static const char *yes_no(const char *key) { return nvram_matchi(key, 0) ? "no" : "yes"; }

std::optional<std::string> xl2tpd_conf(const std::string &user)
{
	std::string server = nvram_safe_get("l2tp_server_name");
	if (!valid_tunnel_server(server)) {
		refused("l2tp_server_name", "the L2TP server (a host name or an IPv4 address)");
		return std::nullopt;
	}
	// xl2tpd finds the server by name itself when its address is not known.
	std::string lns = nvram_safe_get("l2tp_server_ip");
	if (!valid_ipv4(lns) || lns == "0.0.0.0") lns = server;
	std::string text = "[global]\nport = 1701\ndebug avp = no\ndebug network = no\n"
	                   "debug packet = no\ndebug state = no\ndebug tunnel = no\n";
	text += "[lac " + server + "]\nlns = " + lns + "\n";
	text += std::string("require chap = ") + yes_no("l2tp_req_chap") + "\n";
	text += std::string("refuse pap = ") + yes_no("l2tp_ref_pap") + "\n";
	text += "redial = yes\nredial timeout = 15\n";
	text += std::string("require authentication = ") + yes_no("l2tp_req_auth") + "\n";
	bool plain = single_line(user) && !user.empty() &&
	             user.find_first_of(";#") == std::string::npos && user.front() != ' ' &&
	             user.back() != ' ';
	if (plain)
		text += "name = " + user + "\n";
	else if (!user.empty())
		refused("ppp_username", "xl2tpd's name line (it has no quoting)");
	text += "pppoptfile = /tmp/ppp/options.l2tp\nlength bit = yes\n";
	return text;
}

std::optional<std::string> l2tp_options(const std::string &user)
{
	auto quoted_user = ppp_quoted(user);
	if (!quoted_user) {
		refused("ppp_username", "the PPP options (it holds a line break)");
		return std::nullopt;
	}
	std::string text;
	if (nvram_matchi("mtu_enable", 1)) {
		auto mtu = parse_int(nvram_safe_get("wan_mtu"), 1, 65535);
		if (mtu) text += vx_snprintf("mtu %lld\nmru %lld\n", *mtu, *mtu);
	}
	text += "defaultroute\nusepeerdns\nuser " + *quoted_user + "\n";
	if (nvram_matchi("ppp_demand", 1))
		text +=
		    vx_snprintf("idle %lld\nipcp-accept-remote\nipcp-accept-local\nnoipdefault\n"
		                "connect true\nktune\n",
		                ppp_idle_seconds());
	text += "default-asyncmap\ncrtscts\nnopcomp\nrefuse-eap\nnoaccomp\n";
	text += nvram_matchi("l2tp_encrypt", 0) ? "nomppe\nnoccp\n"
	                                        : "mppe required,stateless\nrequire-mschap-v2\n";
	text += "novj\nnobsdcomp\nnodeflate\nlcp-echo-failure 12\nlcp-echo-interval 30\n"
	        "lcp-echo-adaptive\nlock\nnoauth\n";
	if (nvram_matchi("ipv6_enable", 1)) text += "+ipv6\n";
	return text;
}

int l2tp_control(const char *pipe, const std::string &server, int seconds)
{
	if (!valid_tunnel_server(server)) {
		refused("l2tp_server_name", "the L2TP control command");
		return -1;
	}
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	int fd;
	// No reader yet (ENXIO), or no pipe yet (ENOENT): xl2tpd is still starting.
	while ((fd = open(pipe, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)) < 0 &&
	       (errno == ENXIO || errno == ENOENT) && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	if (fd < 0) {
		vx_loginfo("xl2tpd", "control pipe %s: %s", pipe, strerror(errno));
		return -1;
	}
	struct stat st {
	};
	std::string command = "c " + server + "\n";
	bool ok = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && write_all(fd, command);
	close(fd);
	if (!ok) vx_loginfo("xl2tpd", "control pipe %s: not written", pipe);
	return ok ? 0 : -1;
}

// What the stop ends but the start keeps: the server's route belongs to the physical WAN
// (the lease handler makes it before the start).
static void end_l2tp_session()
{
	unlink("/tmp/ppp/link");
	stop_process("pppd", "daemon");
	stop_process("xl2tpd", "daemon");
	stop_process("listen", "connectivity listener");
}

void stop_l2tp()
{
	std::string server = nvram_safe_get("l2tp_server_ip"),
	            physical = nvram_safe_get("wan_ifname");
	if (valid_ipv4(server) && valid_ifname(physical))
		route_del(physical.c_str(), 0, server.c_str(), nullptr, "255.255.255.255");
	end_l2tp_session();
}

// The files of a first start; false when one cannot be written (nothing is started then).
static bool write_l2tp_files(const std::string &user, const std::string &password)
{
	start_pppmodules();
	insmod("ipv6 udp_tunnel ip6_udp_tunnel l2tp_core l2tp_netlink l2tp_ppp");
	if (make_private_dir("/var/run/xl2tpd", 0755) < 0 ||
	    make_private_dir("/tmp/xl2tpd", 0700) < 0 || ppp_tunnel_links() < 0)
		return false;
	auto conf = xl2tpd_conf(user);
	auto options = l2tp_options(user);
	if (!conf || !options) return false;
	for (const auto &[path, text] : {std::pair{conf_path, &*conf}, {options_path, &*options}}) {
		if (write_file(path, *text, 0600) == 0) continue;
		perror(path);
		return false;
	}
	if (nvram_invmatchi("ppp_demand", 1)) start_redial();
	return write_ppp_secrets(user, password);
}

void start_l2tp(int redial)
{
	std::string server = nvram_safe_get("l2tp_server_name");
	if (!valid_tunnel_server(server)) {
		refused("l2tp_server_name", "the L2TP server (a host name or an IPv4 address)");
		vx_loginfo("xl2tpd", "L2TP not started");
		return;
	}
	std::string physical = ppp_physical();
	stop_pppoe();
	stop_pptp();
	end_l2tp_session();
	insmod("n_hdlc");
	if (nvram_matchi("l2tp_use_dhcp", 0)) {
		static_physical_address(physical);
		tunnel_server_route(physical, "l2tp_wan_gateway", "l2tp_server_name",
		                    "l2tp_server_ip");
	}
	auto user = ppp_credential("ppp_username"), password = ppp_credential("ppp_passwd");
	if (!user || !password) return;
	if (!redial && !write_l2tp_files(*user, *password)) return;
	pid_t pid;
	_log_evalpid({"xl2tpd"}, nullptr, 0, &pid);
	sleep(1);
	if (nvram_invmatchi("ppp_demand", 1))
		l2tp_control(control_pipe, server, control_seconds);
	else
		demand_listener({"start_l2tp"});
}

void start_l2tp_boot() { start_l2tp(0); }
void start_l2tp_redial() { start_l2tp(1); }

// The forced dial of a demand link asks xl2tpd for the call.
void l2tp_dial()
{
	l2tp_control(control_pipe, nvram_safe_get("l2tp_server_name"), control_seconds);
}
