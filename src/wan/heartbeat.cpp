// The heartbeat login of a cable ISP: bpalogin keeps the login alive on top of a DHCP lease and
// runs hb_connect and hb_disconnect as it logs in and out.
//
// Its configuration takes one "name value" line each: no value may add a line, the names and
// servers are single words, and the file holds the password (0600 from creation).
#include "wan/wan.h"

#include "build_settings.h"
#include "core/core.h"
#include "firewall/firewall.h"
#include "platform/addresses.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <cstdio>
#include <syslog.h>
#include <unistd.h>

static const char conf_path[] = "/tmp/bpalogin.conf";

heartbeat_server choose_heartbeat_server()
{
	std::string server = nvram_safe_get("hb_server_ip");
	std::string domain = nvram_safe_get("wan_get_domain");
	if (single_line(server) && single_line(domain))
		vx_logline(LOG_DEBUG, "heartbeat",
		           vx_snprintf("hb_server_ip[%s] wan_get_domain[%s]", server.c_str(),
		                       domain.c_str()));
	if (!server.empty() && server != "0.0.0.0") return {server, ""};
	for (const auto &known : words(HEARTBEAT_DOMAINS))
		if (domain == known) return {HEARTBEAT_HOST, domain};
	vx_logerror("heartbeat", "Can't find HB server from domain! Use gateway.");
	return {nvram_safe_get("wan_gateway"), ""};
}

std::optional<std::string> bpalogin_conf(const heartbeat_server &login)
{
	auto user = ppp_credential("ppp_username"), password = ppp_credential("ppp_passwd");
	bool ok = user && password;
	ok = ok && (single_word(*user) || refused("ppp_username", "the login (one word)"));
	ok &= valid_tunnel_server(login.server) || refused("hb_server_ip", "the login server");
	ok &= login.domain.empty() || valid_hostname(login.domain) ||
	      refused("wan_get_domain", "the login domain");
	if (!ok) return std::nullopt;
	std::string text = "username " + *user + "\npassword " + *password + "\n";
	text += "authserver " + login.server + "\n";
	if (!login.domain.empty()) text += "authdomain " + login.domain + "\n";
	text += "localport 5050\nlogging syslog\ndebuglevel 2\nminheartbeatinterval 60\n"
	        "maxheartbeatinterval 420\nconnectedprog hb_connect\n"
	        "disconnectedprog hb_disconnect\n";
	return text;
}

void start_heartbeat(int redial)
{
	if (nvram_invmatch("wan_proto", "heartbeat")) return;
	heartbeat_server login = choose_heartbeat_server();
	std::string name = login.server + (login.domain.empty() ? "" : "." + login.domain);
	nvram_set("hb_server_name", name.substr(0, 253));
	if (single_line(name))
		vx_loginfo("heartbeat", "Connecting to HB server [%s]", name.c_str());
	auto text = bpalogin_conf(login);
	if (!text) {
		vx_loginfo("heartbeat", "bpalogin not started");
		return;
	}
	if (write_file(conf_path, *text, 0600) < 0) {
		vx_logerror("heartbeat", "Can't write %s", conf_path);
		perror(conf_path);
		return;
	}
	if (make_private_dir("/tmp/ppp", 0700) < 0) return;
	// After a login this boot, bpalogin is told to take the session up again.
	if (access("/tmp/hb_connect_success", R_OK) == 0)
		log_eval_va("bpalogin", "-c", conf_path, "-t");
	else
		log_eval_va("bpalogin", "-c", conf_path);
	if (nvram_invmatchi("ppp_demand", 1) && redial != 1) start_redial();
}

void start_heartbeat_boot() { start_heartbeat(0); }
void start_heartbeat_redial() { start_heartbeat(1); }

void stop_heartbeat()
{
	stop_process("bpalogin", "bpalogin");
	unlink("/tmp/ppp/link");
}

// bpalogin's arguments: the port its heartbeats come to, the marker word for the link, and the
// server they come from. The rule lets them in, built from checked values only.
int hb_connect_main(int argc, char **argv)
{
	vx_loginfo("heartbeat", "The user has been logged in successfully");
	if (argc < 4) {
		vx_loginfo("heartbeat", "hb_connect: port, link and server expected");
		return -1;
	}
	if (make_private_dir("/tmp/ppp", 0700) < 0) return -1;
	std::string link = argv[2];
	if (!single_word(link) || link.size() > 64) {
		vx_loginfo("heartbeat", "hb_connect: invalid link name dropped");
		link.clear();
	}
	if (int error = mark_ppp_link(link)) return error;
	std::string face = safe_get_wan_face();
	wan_done(face.c_str());
	auto port = parse_port(argv[1]);
	std::string server = argv[3], local = nvram_safe_get("wan_ipaddr");
	bool ok = port || refused("hb_connect", "the heartbeat port");
	ok &= valid_ipv4(server) || refused("hb_connect", "the heartbeat server address");
	ok &= valid_ipv4(local) || refused("wan_ipaddr", "the heartbeat rule");
	ok &= valid_ifname(face) || refused("wan_ifname", "the heartbeat rule");
	if (ok) {
		lock_firewall();
		eval_va("iptables", "-I", "INPUT", "-i", face, "-p", "udp", "-s", server, "-d",
		        local, "--dport", std::to_string(*port), "-j", "ACCEPT");
		unlock_firewall();
	}
	return 1;
}

int hb_disconnect_main(int argc, char **argv)
{
	vx_loginfo("heartbeat", "The user has been logged out");
	if (argc < 2 || std::string_view(argv[1]) != "1") stop_wan();
	unlink("/tmp/ppp/link");
	return 0;
}
