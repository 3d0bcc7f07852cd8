// The DHCP client's event scripts, driven as the client drives them: /tmp/dhcpc (and
// /tmp/dhcpc_tv) run with the event as argument and the lease in a crafted environment.
#include "scenario.h"

#include "platform/store.h"
#include "platform/sys.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Each test starts with links to the service binary under the scripts' names, a new vlan2 and the
// WAN keys in the store. event() runs one script with a lease as its environment and dhcpc() is
// its short form for the main script. The tests then read the outcome from the store, the kernel's
// addresses and routes, the log and the files under /tmp.
class DhcpcEvents : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// symlink fails on a name that exists, so each test needs a /tmp without these two links.
		for (const char *name : {"dhcpc", "dhcpc_tv"})
			ASSERT_EQ(symlink(build_path("service").c_str(),
			                  (std::string("/tmp/") + name).c_str()),
			          0);
		// The WAN link, with a peer so that it can carry addresses and routes.
		ASSERT_EQ(sh("ip link del vlan2 2>/dev/null; ip link add vlan2 type veth peer name "
		             "vlan2peer && "
		             "ip link set vlan2peer up && ip link set vlan2 up"),
		          0);
		// The tests expect a dhcpc lease on vlan2 in wan_ipaddr and one on br0 in lan_dhcpaddr, so
		// the two interface names must differ. The tunnel test overrides wan_proto.
		nvram_set("wan_proto", "dhcp");
		nvram_set("wan_ifname", "vlan2");
		nvram_set("lan_ifname", "br0");
	}

	// The script with exactly this environment (and the store's location), as udhcpc runs it.
	static result event(const char *script, const char *name, std::vector<std::string> lease)
	{
		// env -i empties the environment, so a variable of the test process cannot pass for a part
		// of the lease.
		std::vector<std::string> argv = {"/usr/bin/env", "-i"};
		// Without the store's variables the script could work on another store than the one the
		// tests read back. One that is not set is left out, not passed empty.
		for (const char *variable : {"PATH", "NVRAM_DIR", "NVRAM_IMAGE"})
			if (const char *value = getenv(variable))
				argv.push_back(std::string(variable) + "=" + value);
		// The order matters: env takes NAME=value words as variables up to the first word without
		// '=', which is the command.
		argv.insert(argv.end(), lease.begin(), lease.end());
		argv.push_back(std::string("/tmp/") + script);
		// A null name runs the script with no argument, which is not the same as an empty one.
		if (name) argv.push_back(name);
		return run(argv);
	}
	static result dhcpc(const char *name, std::vector<std::string> lease = {})
	{
		return event("dhcpc", name, lease);
	}
};

const std::vector<std::string> lease = {"interface=vlan2",
                                        "ip=10.64.0.101",
                                        "subnet=255.255.255.0",
                                        "router=10.64.0.1",
                                        "dns=10.64.0.53 10.64.0.54",
                                        "domain=isp.example",
                                        "lease=3600"};

// The lease with some variables replaced (or added).
std::vector<std::string> with(const std::vector<std::string> &change)
{
	// A copy, so the shared lease stays the same for every case and changes do not add up from one
	// call to the next.
	std::vector<std::string> env = lease;
	for (const auto &v : change) {
		auto same = [&](const std::string &e) {
			return e.substr(0, e.find('=')) == v.substr(0, v.find('='));
		};
		auto found = std::find_if(env.begin(), env.end(), same);
		if (found != env.end())
			*found = v;
		else
			env.push_back(v);
	}
	return env;
}

std::string addresses(const char *ifname)
{
	return run({"/bin/sh", "-c",
	            std::string("ip -4 -o addr show dev ") + ifname + " | awk '{print $4}'"})
	    .out;
}

TEST_F(DhcpcEvents, EventNamesAndReturnCodes)
{
	// The cases share one store and run in order. For each script deconfig comes before the events
	// that bring a lease, so the addresses checked after the loop are still stored.
	struct {
		const char *script, *event;
		int status;
	} cases[] = {
	    {"dhcpc", nullptr, 22},     {"dhcpc", "bogus", 22},    {"dhcpc", "deconfig", 0},
	    {"dhcpc", "leasebound", 0}, {"dhcpc", "renew", 0},     {"dhcpc", "update", 0},
	    {"dhcpc_tv", nullptr, 22},  {"dhcpc_tv", "bogus", 22}, {"dhcpc_tv", "deconfig", 0},
	    {"dhcpc_tv", "bound", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(event(c.script, c.event, lease).status, c.status)
		    << c.script << " " << (c.event ? c.event : "(none)");
	EXPECT_EQ(nvram_safe_get("wan_ipaddr"), "10.64.0.101") << "a name holding bound is bound";
	EXPECT_EQ(nvram_safe_get("tvnicaddr"), "10.64.0.101");

	// While the web interface applies a configuration every event is refused (-1).
	write_file("/tmp/.action_pending", "");
	nvram_set("wan_ipaddr", "0.0.0.0");
	// An exit status keeps the low eight bits, so -1 arrives as 255.
	for (const char *script : {"dhcpc", "dhcpc_tv"})
		EXPECT_EQ(event(script, "bound", lease).status, 255) << script;
	EXPECT_EQ(nvram_safe_get("wan_ipaddr"), "0.0.0.0");
}

TEST_F(DhcpcEvents, ChangedLeaseCompletesTheWanUnchangedOneDoesNothing)
{
	EXPECT_EQ(dhcpc("bound", lease).status, 0);
	EXPECT_EQ(nvram_safe_get("dhcpc_done"), "1");
	EXPECT_EQ(nvram_safe_get("wanup"), "1");
	EXPECT_EQ(addresses("vlan2"), "10.64.0.101/24\n");
	EXPECT_EQ(nvram_safe_get("wan_get_dns"), "10.64.0.53 10.64.0.54");

	struct {
		const char *event;
		std::vector<std::string> change; // replaces the variables of the same name
		bool completes;
	} cases[] = {
	    {"renew", {}, false},
	    {"renew", {"dns=10.64.0.55"}, false}, // new servers alone are stored, nothing more
	    {"bound", {"router=10.64.0.2"}, true},
	    {"renew", {"ip=10.64.0.102"}, true},
	};
	for (const auto &c : cases) {
		std::vector<std::string> env = with(c.change);
		// Set to 0 before each event, so a 1 afterwards can only come from this event.
		nvram_set("wanup", "0");
		EXPECT_EQ(dhcpc(c.event, env).status, 0);
		std::string what =
		    std::string(c.event) + (c.change.empty() ? "" : " " + c.change[0]);
		EXPECT_EQ(nvram_safe_get("wanup"), c.completes ? "1" : "0") << what;
		// This key is not reset by the loop. The first bound left it at 1, so the empty value
		// expected after a plain renew shows that the event itself clears it.
		EXPECT_EQ(nvram_safe_get("dhcpc_done"), c.completes ? "1" : "") << what;
		for (const auto &v : c.change) {
			// rfind from position 0 is a prefix test, and substr(4) below cuts off "dns=".
			if (v.rfind("dns=", 0) == 0) {
				// Stored, and the resolver files follow.
				EXPECT_EQ(nvram_safe_get("wan_get_dns"), v.substr(4));
				EXPECT_EQ(read_file("/tmp/resolv.dnsmasq").value_or(""),
				          "nameserver " + v.substr(4) + "\n");
			}
		}
	}
	EXPECT_EQ(run({"ip", "route", "show", "default"}).out,
	          "default via 10.64.0.1 dev vlan2 \n");

	// "update" stores what changed, DNS servers included, and touches no route.
	nvram_set("wanup", "0");
	// No address or mask is given: unlike bound, an update is accepted without them.
	EXPECT_EQ(dhcpc("update", {"interface=vlan2", "dns=10.64.0.56", "router=10.64.0.9"}).status,
	          0);
	EXPECT_EQ(nvram_safe_get("wan_get_dns"), "10.64.0.56");
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq").value_or(""), "nameserver 10.64.0.56\n");
	EXPECT_EQ(nvram_safe_get("wan_gateway"), "10.64.0.9");
	EXPECT_EQ(nvram_safe_get("wanup"), "0");
	EXPECT_EQ(run({"ip", "route", "show", "default"}).out,
	          "default via 10.64.0.1 dev vlan2 \n");

	// "mbim" completes the WAN on wan_ifname.
	EXPECT_EQ(dhcpc("mbim").status, 0);
	// wanup was 0 until now, so this 1 is the work of the mbim event, which got no lease variables
	// at all.
	EXPECT_EQ(nvram_safe_get("wanup"), "1");
	EXPECT_EQ(nvram_safe_get("dhcpc_done"), "1");

	// A lost lease: the keys reset, the address gone, the expiry at the present, the WAN
	// down and the resolver files without the lease's servers.
	EXPECT_EQ(dhcpc("deconfig", {"interface=vlan2"}).status, 0);
	// These three are reset to the zero address, whereas the DNS list becomes empty.
	for (const char *key : {"wan_ipaddr", "wan_netmask", "wan_gateway"}) {
		EXPECT_EQ(nvram_safe_get(key), "0.0.0.0") << key;
	}
	EXPECT_EQ(nvram_safe_get("wan_get_dns"), "");
	EXPECT_EQ(nvram_safe_get("wan_lease"), "0");
	EXPECT_EQ(nvram_safe_get("wanup"), "0");
	// The fallback "(none)" tells a missing file from an empty one: the file must exist and hold
	// nothing.
	EXPECT_EQ(read_file("/tmp/resolv.dnsmasq").value_or("(none)"), "");
	EXPECT_EQ(addresses("vlan2"), "");
}

TEST_F(DhcpcEvents, ALeaseWithoutAddressOrMaskIsNotApplied)
{
	// An address of an earlier lease, and the WAN marked down.
	ASSERT_EQ(sh("ip addr add 10.64.0.77/24 dev vlan2"), 0);
	nvram_set("wanup", "0");
	// Each entry spoils one variable of a good lease: text after the address, a zero, multicast or
	// loopback address, a mask with a gap in its bits, a zero mask. The last entry stands for a
	// lease without both variables.
	const std::vector<std::string> bad[] = {
	    {"ip=10.64.0.1;reboot"}, {"ip=0.0.0.0"},     {"ip=224.0.0.5"},   {"ip=127.0.0.9"},
	    {"subnet=255.0.255.0"},  {"subnet=0.0.0.0"}, {"ip=", "subnet="},
	};
	for (const auto &change : bad) {
		SCOPED_TRACE(change[0]);
		std::vector<std::string> env;
		// with() can replace a variable but not remove it, so the empty markers are filtered out
		// here and the script does not see the names at all.
		for (const auto &e : with(change))
			if (e != "ip=" && e != "subnet=") env.push_back(e);
		// A lease that is not applied is no error to the client: the script still returns 0.
		EXPECT_EQ(dhcpc("bound", env).status, 0);
		EXPECT_EQ(nvram_safe_get("wanup"), "0");
		EXPECT_EQ(nvram_safe_get("dhcpc_done"), "");
		EXPECT_EQ(nvram_safe_get("wan_gateway"), "") << "nothing of it is stored";
		// The earlier address is still there and alone, so the interface was neither cleared nor
		// given a second address.
		EXPECT_EQ(addresses("vlan2"), "10.64.0.77/24\n");
	}
	EXPECT_TRUE(logged("dhcpc : a lease without a usable interface, address and netmask"));
}

TEST_F(DhcpcEvents, LeaseTimesAreStoredAsTheNumberTheyAre)
{
	// The sign and leading zeros go, and the number is read as decimal: "0010" is stored as 10,
	// not as octal 8. "-0" counts as 0, while the "-5" of a later test is dropped.
	struct {
		const char *given, *stored;
	} cases[] = {{"+1", "1"}, {"-0", "0"}, {"+00007", "7"}, {"0010", "10"}, {"3600", "3600"}};
	for (const auto &c : cases) {
		EXPECT_EQ(dhcpc("renew", with({std::string("lease=") + c.given})).status, 0);
		EXPECT_EQ(nvram_safe_get("wan_lease"), c.stored) << c.given;
		// The same time must come out through update too. Its own DNS server makes it differ from
		// the renew before it, which put the lease's servers back.
		EXPECT_EQ(dhcpc("update", with({std::string("lease=") + c.given, "dns=10.64.0.59"}))
		              .status,
		          0);
		EXPECT_EQ(nvram_safe_get("wan_lease"), c.stored) << c.given;
	}
}

TEST_F(DhcpcEvents, ClasslessRoutesAreCheckedAndInstalled)
{
	// Option 121 over 249; a pair that is none is dropped, the rest is installed.
	EXPECT_EQ(dhcpc("bound", with({"staticroutes=10.99.0.0/16 10.64.0.254 10.98.1.1/16 "
	                               "10.64.0.254 10.97.0.0/40 10.64.0.254 10.96.0.0/16 x;y "
	                               "0.0.0.0/0 10.64.0.200 10.95.0.0/16 0.0.0.0 10.94.0.0/16",
	                               "msstaticroutes=10.93.0.0/16 10.64.0.254"}))
	              .status,
	          0);
	std::string routes = run({"ip", "route", "show"}).out;
	EXPECT_NE(routes.find("10.99.0.0/16 via 10.64.0.254 dev vlan2"), std::string::npos)
	    << routes;
	EXPECT_NE(routes.find("10.95.0.0/16 dev vlan2"), std::string::npos) << routes;
	// 10.93. is a valid route, but it came in msstaticroutes, which is ignored when staticroutes
	// is present.
	for (const char *dropped : {"10.98.", "10.97.", "10.96.", "10.94.", "10.93."})
		EXPECT_EQ(routes.find(dropped), std::string::npos) << dropped << "\n" << routes;
	EXPECT_EQ(run({"ip", "route", "show", "default"}).out, "default via 10.64.0.1 dev vlan2 \n")
	    << "the default route is the router option's";
	// Numbers count the pairs from 1. Pair 5, the default route, is not in this list because it is
	// well formed, though it does not replace the router option's route.
	for (const char *route : {"route 2", "route 3", "route 4", "route 7"})
		EXPECT_TRUE(logged(std::string("invalid ") + route + " in staticroutes")) << route;

	// The older option alone, on a renewal that changes nothing else.
	EXPECT_EQ(dhcpc("renew", with({"msstaticroutes=10.93.0.0/16 10.64.0.254"})).status, 0);
	EXPECT_NE(run({"ip", "route", "show"}).out.find("10.93.0.0/16 via 10.64.0.254"),
	          std::string::npos);
	EXPECT_FALSE(f_exists("/tmp/udhcpstaticroutes"));
}

TEST_F(DhcpcEvents, ServerValuesAreParsedAndBadOnesDropped)
{
	// Two leases with the same bad extras follow. The first also has a bad address and mask, so
	// nothing reaches the interface; the second has good ones, so the extras are judged one by
	// one.
	EXPECT_EQ(dhcpc("bound", {"interface=vlan2", "ip=10.64.0.1;reboot", "subnet=255.0.255.0",
	                          "router=10.64.0.1\nnameserver 6.6.6.6",
	                          "dns=10.64.0.53 evil.example 10.64.0.54 10.64.0.53 300.1.1.1",
	                          "domain=bad domain\nsearch evil", "lease=-5"})
	              .status,
	          0);
	EXPECT_EQ(nvram_safe_get("wan_ipaddr"), "");
	EXPECT_EQ(nvram_safe_get("wan_netmask"), "");
	EXPECT_TRUE(logged("dhcpc : invalid ip from the DHCP server dropped"));
	EXPECT_EQ(addresses("vlan2"), "");
	// The other values of a lease that has an address.
	EXPECT_EQ(dhcpc("bound", {"interface=vlan2", "ip=10.64.0.101", "subnet=255.255.255.0",
	                          "router=10.64.0.1\nnameserver 6.6.6.6",
	                          "dns=10.64.0.53 evil.example 10.64.0.54 10.64.0.53 300.1.1.1",
	                          "domain=bad domain\nsearch evil", "lease=-5"})
	              .status,
	          0);
	EXPECT_EQ(nvram_safe_get("wan_gateway"), "");
	EXPECT_EQ(nvram_safe_get("wan_get_domain"), "");
	EXPECT_EQ(nvram_safe_get("wan_lease"), "");
	EXPECT_EQ(nvram_safe_get("wan_get_dns"), "10.64.0.53 10.64.0.54")
	    << "one by one, once each";
	EXPECT_TRUE(logged("dhcpc : invalid domain from the DHCP server dropped"));

	// An infinite lease: the expiry is past 32 bits, not wrapped.
	EXPECT_EQ(dhcpc("bound", {"interface=vlan2", "ip=10.64.0.101", "subnet=255.255.255.0",
	                          "router=10.64.0.1", "lease=4294967295"})
	              .status,
	          0);
	// 4294967295 is the largest 32-bit value, so a 32-bit sum would wrap to a small number and
	// fail the lower bound. The upper bound leaves about three years for the clock reading added
	// to the lease, too little for seconds since 1970. A missing file reads as 0 and fails instead
	// of throwing.
	long long expires = std::stoll(read_file("/tmp/udhcpc.expires").value_or("0"));
	EXPECT_GE(expires, 4294967295LL);
	EXPECT_LT(expires, 4294967295LL + 100000000LL);
}

TEST_F(DhcpcEvents, TunnelLeaseKeepsWholeAddresses)
{
	// PPTP over a DHCP address: the interface gets the 15-character address in full.
	nvram_set("wan_proto", "pptp");
	nvram_set("pptp_use_dhcp", "1");
	// An address in place of a name, so the test needs no DNS answer for the server.
	nvram_set("pptp_server_name", "172.16.5.9");
	nvram_set("wan_netmask", "255.255.255.0"); // a tunnel lease leaves the stored mask alone
	EXPECT_EQ(dhcpc("bound", {"interface=vlan2", "ip=192.168.100.200", "subnet=255.255.255.0",
	                          "router=192.168.100.1", "dns=192.168.100.53"})
	              .status,
	          0);
	EXPECT_EQ(addresses("vlan2"), "192.168.100.200/24\n");
	EXPECT_EQ(nvram_safe_get("wan_ipaddr"), "192.168.100.200");
	EXPECT_EQ(nvram_safe_get("pptp_server_ip"), "172.16.5.9");
	EXPECT_EQ(nvram_safe_get("dhcpc_done"), "1");
	std::string routes = run({"ip", "route", "show"}).out;
	EXPECT_NE(routes.find("default via 192.168.100.1 dev vlan2"), std::string::npos) << routes;
	EXPECT_NE(routes.find("192.168.100.53 via 192.168.100.1 dev vlan2"), std::string::npos)
	    << routes;
	// The route to the server under the WAN mask is to its network.
	EXPECT_NE(routes.find("172.16.5.0/24 via 192.168.100.1 dev vlan2"), std::string::npos)
	    << routes;
}

TEST_F(DhcpcEvents, LanClientModeSetsTheLanAddress)
{
	// The fixture creates vlan2 only. br0 is what lan_ifname names, which makes the leases below
	// LAN leases.
	ASSERT_EQ(sh("ip link add br0 type bridge && ip link set br0 up"), 0);
	// Without a netmask the lease is not applied.
	EXPECT_EQ(dhcpc("bound", {"interface=br0", "ip=192.168.1.20", "router=192.168.1.1"}).status,
	          0);
	// The gateway is stored although the lease is not applied, unlike on the WAN side, where a
	// refused lease stores nothing.
	EXPECT_EQ(nvram_safe_get("lan_dhcpgw"), "192.168.1.1");
	// nvram_exists tells a key that was never set from an empty one, which nvram_safe_get cannot.
	EXPECT_FALSE(nvram_exists("lan_dhcpaddr"));
	EXPECT_EQ(nvram_safe_get("dhcpc_done"), "");

	EXPECT_EQ(dhcpc("bound", {"interface=br0", "ip=192.168.1.20", "subnet=255.255.255.0",
	                          "dns=192.168.1.1", "domain=home.example"})
	              .status,
	          0);
	EXPECT_EQ(nvram_safe_get("lan_dhcpaddr"), "192.168.1.20");
	EXPECT_EQ(nvram_safe_get("lan_dhcpmask"), "255.255.255.0");
	EXPECT_EQ(nvram_safe_get("lan_dhcpdns"), "192.168.1.1");
	// The domain and the lease time have no LAN keys of their own here: a lease on br0 uses the
	// wan_ ones.
	EXPECT_EQ(nvram_safe_get("wan_get_domain"), "home.example");
	EXPECT_EQ(nvram_safe_get("dhcpc_done"), "1");
	EXPECT_EQ(addresses("br0"), "192.168.1.20/24\n");
	EXPECT_EQ(nvram_safe_get("wan_ipaddr"), "") << "the WAN keys are not the LAN lease's";

	// Gives the WAN an address first, so the check below can show that losing the LAN lease leaves
	// it alone.
	nvram_set("wan_ipaddr", "10.64.0.101");
	EXPECT_EQ(dhcpc("deconfig", {"interface=br0"}).status, 0);
	EXPECT_FALSE(nvram_exists("lan_dhcpaddr"));
	EXPECT_EQ(nvram_safe_get("wan_lease"), "0");
	EXPECT_EQ(nvram_safe_get("wan_ipaddr"), "10.64.0.101");
}

TEST(DhcpcStop, SignalsOnlyARunningClientFromThePidFile)
{
	pid_t other;
	// A live process that is not udhcpc. It is a child of the test, so waitpid can tell whether a
	// signal ended it.
	_evalpid({"sleep", "60"}, nullptr, 0, &other);
	sh("mkdir -p /var/run");
	// Each text is one that must not be passed on to kill: 1 is init, 0 the caller's own process
	// group and -1 every process it may signal. The sleep's own number is a real process under the
	// wrong name, and "junk" is no number.
	for (const std::string &text : {std::string("1"), std::string("0"), std::string("-1"),
	                                std::to_string(other), std::string("junk")}) {
		write_file("/var/run/udhcpc.pid", text + "\n");
		run({build_path("service"), "dhcpc", "stop"});
		// With WNOHANG, 0 means the child is still running; had it been ended, its pid would come
		// back.
		EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << text << ": no udhcpc, no signal";
	}
	// Ends the sleep before its 60 seconds are over and collects it, so no process is left behind.
	kill(other, SIGKILL);
	waitpid(other, nullptr, 0);
}
} // namespace
