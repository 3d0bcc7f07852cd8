// The portals' files read back line by line in each daemon's format: hostile values add no
// line, the modes' choices of DNS servers and passwords, the hotspot's remote key.
#include "build_settings.h"
#include "platform/crypt.h"
#include "platform/store.h"
#include "platform/sys.h"
#include "services/services.h"
#include "temp_store.h"

#include <gtest/gtest.h>
#include <map>
#include <set>

namespace
{
using keys = std::vector<std::pair<std::string, std::string>>;

// Only the named keys are written. Anything set earlier stays in the store, so a test that changes
// from one base to another calls nvram_clear first.
void set(const keys &settings)
{
	for (const auto &[key, value] : settings) nvram_set(key, value);
}

// Has chilli_macpasswd_default but no chilli_macpasswd, so the password line comes from the
// fallback unless a test sets the key itself. The wan_ keys are here for the address translation
// rule of the ip scripts, which names vlan2 and 10.0.0.2.
const keys chillispot = {
    {"chilli_enable", "1"},
    {"chilli_radius", "10.0.0.5"},
    {"chilli_backup", "10.0.0.6"},
    {"chilli_pass", "radius-secret"},
    {"chilli_interface", "wlan0"},
    {"chilli_url", "https://portal.example/login"},
    {"chilli_uamsecret", "uam"},
    {"chilli_uamanydns", "1"},
    {"chilli_uamallowed", "a,b"},
    {"chilli_uamdomain", "one.example two.example"},
    {"chilli_net", "192.168.182.0/24"},
    {"chilli_macauth", "1"},
    {"chilli_radiusnasid", "nas"},
    {"chilli_dns1", "9.9.9.9"},
    {"fon_userlist", "ann=pw1 bob=pw2"},
    {"chilli_macpasswd_default", CHILLI_MACPASSWD},
    {"lan_ipaddr", "192.168.1.1"},
    {"lan_netmask", "255.255.255.0"},
    {"wan_proto", "dhcp"},
    {"wan_ifname", "vlan2"},
    {"wan_ipaddr", "10.0.0.2"},
};

// Neither hotss_customuam nor hotss_customuamproto is set, so the login address is built from the
// provider's host. hotss_uamallowed and hotss_uamdomain hold one word each, which the line counts
// in HotspotFileOfTheProvider rely on.
const keys hotspot = {
    {"hotss_enable", "1"},
    {"chilli_enable", "1"},
    {"hotss_secret", HOTSPOT_SECRET},
    {"hotss_interface", "wlan0"},
    {"hotss_net", "10.5.0.0/24"},
    {"hotss_operatorid", "op"},
    {"hotss_locationid", "loc"},
    {"hotss_uamenable", "1"},
    {"hotss_uamallowed", "x.example"},
    {"hotss_uamdomain", "d.example"},
    {"wan_get_dns", "1.1.1.1 8.8.8.8 9.9.9.9"},
    {"lan_ipaddr", "192.168.1.1"},
    {"lan_netmask", "255.255.255.0"},
};

// Each key that HostileValuesAddNoLine varies for wifidog.conf has a plain value here, so the
// hostile text replaces a usable value instead of filling a gap.
const keys wifidog = {
    {"wd_enable", "1"},
    {"wd_gwid", "gw"},
    {"wan_proto", "dhcp"},
    {"wan_ifname", "vlan2"},
    {"wd_iface", "br0"},
    {"wd_gwport", "2060"},
    {"wd_httpdcon", "10"},
    {"wd_httpdname", "portal"},
    {"wd_interval", "60"},
    {"wd_timeout", "5"},
    {"wd_maclist", "00:11:22:33:44:55"},
    {"wd_messagefile", "/tmp/m"},
    {"wd_hostname", "auth.example"},
    {"wd_sslavailable", "1"},
    {"wd_sslport", "443"},
    {"wd_httpport", "80"},
    {"wd_auth", "1"},
    {"wd_realm", "realm"},
    {"wd_username", "user"},
    {"wd_password", "pw"},
    {"wd_path", "/"},
};

// The page names, limits and timeouts are left out on purpose of the defaults: those lines are
// still written. ND_ExcludePorts has two words because each port makes a tcp and a udp rule.
const keys splash = {
    {"ND_enable", "1"},
    {"lan_ifname", "br0"},
    {"ND_ifname", "br0"},
    {"ND_ExcludePorts", "25 110"},
    {"ND_GatewayName", "guests"},
    {"ND_GatewayAddr", "192.168.1.1"},
    {"ND_GatewayIPRange", "192.168.1.0"},
    {"ND_GatewayIPRange_mask", "24"},
    {"ND_DocumentRoot", "/www"},
    {"ND_HomePage", "http://home.example/"},
    {"ND_ForcedRedirect", "1"},
    {"ND_MACWhiteList", "00:11:22:33:44:55"},
};

// chilli's format: "directive [value]" lines, the directives the files write.
const std::set<std::string> chilli_directives = {
    "ipup",         "ipdown",    "radiusserver1", "radiusserver2", "radiussecret", "kname",
    "dhcpif",       "uamserver", "conup",         "condown",       "localusers",   "dns1",
    "dns2",         "uamsecret", "uamanydns",     "uamallowed",    "uamdomain",    "net",
    "macauth",      "macpasswd", "eapolenable",   "radiusnasid",   "uamhomepage",  "coaport",
    "coanoipcheck", "domain",    "interval",
};
// wifidog's: "Directive value" lines, blocks opened by "Name {" (or "FirewallRuleSet name {")
// and closed by "}".
const std::set<std::string> wifidog_directives = {
    "GatewayID",
    "ExternalInterface",
    "GatewayInterface",
    "GatewayPort",
    "HTTPDMaxConn",
    "HTTPDName",
    "CheckInterval",
    "ClientTimeout",
    "TrustedMACList",
    "HtmlMessageFile",
    "AuthServer",
    "Hostname",
    "SSLAvailable",
    "SSLPort",
    "HTTPPort",
    "HTTPDRealm",
    "HTTPDUserName",
    "HTTPDPassword",
    "Path",
    "FirewallRuleSet",
    "FirewallRule",
    "}",
};
// nodogsplash's: "Directive<tab>value", rule sets as in wifidog's, "#" comments.
const std::set<std::string> splash_directives = {
    "#",
    "GatewayInterface",
    "FirewallRuleSet",
    "FirewallRule",
    "}",
    "GatewayName",
    "GatewayAddress",
    "GatewayIPRange",
    "WebRoot",
    "StatusPage",
    "SplashPage",
    "RedirectURL",
    "GatewayPort",
    "MaxClients",
    "PreAuthIdleTimeout",
    "AuthIdleTimeout",
    "CheckInterval",
    "TrafficControl",
    "DownloadLimit",
    "UploadLimit",
    "AllowedMACList",
};

// The directives of a file as its daemon reads them, with how often each appears. Every line
// must begin with one of the known directives.
std::map<std::string, int> read_lines(const std::string &text,
                                      const std::set<std::string> &directives,
                                      const std::string &what)
{
	std::map<std::string, int> seen;
	EXPECT_FALSE(text.empty()) << what;
	// EXPECT_FALSE does not stop the function, and back() on an empty string is undefined, so an
	// empty file has to leave here with no counts.
	if (text.empty()) return seen;
	EXPECT_EQ(text.back(), '\n') << what;
	// The split below is at line feeds only, so a carriage return inside a value would otherwise
	// go unnoticed.
	EXPECT_EQ(text.find('\r'), std::string::npos) << what;
	for (const auto &line : words(text, "\n")) {
		// find_first_not_of gives npos for a line of blanks only; std::min turns that into the
		// line's size, so substr yields an empty body instead of throwing. The empty first word is
		// in none of the sets and fails the check.
		std::string body =
		    line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
		// Only the first word counts as the directive: an indented "FirewallRule allow tcp port
		// 110" is counted under FirewallRule.
		std::string first = body.substr(0, body.find_first_of(" \t"));
		EXPECT_TRUE(directives.count(first)) << what << ": " << line;
		// INJECTED may stand inside a value, where the daemon reads it as plain data. It must not
		// be part of the word the daemon acts on.
		EXPECT_EQ(first.find("INJECTED"), std::string::npos) << what << ": " << line;
		seen[first]++;
	}
	return seen;
}

// The lines of text that begin with "directive ".
std::vector<std::string> lines_of(const std::string &text, const std::string &directive)
{
	// The separator after the name keeps one directive from matching a longer one: "FirewallRule"
	// does not find "FirewallRuleSet known-users {". Indented lines are not found, because the
	// match is at the first column.
	std::vector<std::string> out;
	for (const auto &line : words(text, "\n"))
		if (line.rfind(directive + " ", 0) == 0 || line.rfind(directive + "\t", 0) == 0 ||
		    line == directive)
			out.push_back(line);
	return out;
}

class PortalFiles : public temp_store_test
{
};

// Each key the files read, set to each hostile value: no value adds a line, a directive or a
// shell command, and the rest of the file is still written.
TEST_F(PortalFiles, HostileValuesAddNoLine)
{
	// The values try each way out of a line: line feed, carriage return, both, a break at the
	// start, a closing brace for the block formats, shell characters, and a leading dash that
	// could read as an option. The last one adds a directive that chilli knows, so in chilli's
	// files the word check lets it pass and only the count of radiusserver1 shows it.
	const char *hostile[] = {
	    "x\nINJECTED 1", "x\rINJECTED 1",    "x\r\nINJECTED 1",
	    "\nINJECTED",    "x\n}\nINJECTED {", "eth0;INJECTED",
	    "$(INJECTED)",   "-INJECTED",        "x INJECTED\nradiusserver1 INJECTED",
	};
	// One row for each daemon file. build is a plain function pointer, so the two builders that
	// take a bool are wrapped in lambdas without captures, which convert to it.
	struct {
		const char *what;
		const keys &base;
		std::vector<const char *> hostile_keys;
		std::string (*build)();
		const std::set<std::string> &directives;
	} files[] = {
	    {"chilli.conf",
	     chillispot,
	     {"chilli_radius", "chilli_backup", "chilli_pass", "chilli_interface", "chilli_url",
	      "chilli_uamsecret", "chilli_uamallowed", "chilli_uamdomain", "chilli_net",
	      "chilli_macpasswd", "chilli_radiusnasid", "chilli_dns1", "lan_dns", "wan_get_dns",
	      "fon_userlist"},
	     [] { return chilli_config(true); },
	     chilli_directives},
	    {"hotss.conf",
	     hotspot,
	     {"hotss_secret", "hotss_interface", "hotss_net", "hotss_customuam",
	      "hotss_customuamproto", "hotss_operatorid", "hotss_locationid", "hotss_uamallowed",
	      "hotss_uamdomain", "wan_get_dns", "wan_dns", "altdns1"},
	     [] { return hotspot_config(true); },
	     chilli_directives},
	    {"wifidog.conf",
	     wifidog,
	     {"wd_gwid", "wd_iface", "wd_gwport", "wd_httpdcon", "wd_httpdname", "wd_interval",
	      "wd_timeout", "wd_maclist", "wd_messagefile", "wd_hostname", "wd_sslport",
	      "wd_httpport", "wd_realm", "wd_username", "wd_password", "wd_path"},
	     wifidog_config,
	     wifidog_directives},
	    {"nodogsplash.conf",
	     splash,
	     {"ND_ifname", "ND_ExcludePorts", "ND_GatewayName", "ND_GatewayAddr",
	      "ND_GatewayIPRange", "ND_GatewayIPRange_mask", "ND_DocumentRoot", "ND_StatusPage",
	      "ND_SplashPage", "ND_HomePage", "ND_GatewayPort", "ND_MaxClients",
	      "ND_PreAuthIdleTimeout", "ND_LoginTimeout", "ND_CheckInterval", "ND_dl", "ND_ul",
	      "ND_MACWhiteList"},
	     nodogsplash_config,
	     splash_directives},
	};
	for (const auto &f : files) {
		nvram_clear();
		set(f.base);
		// The counts of the undisturbed file are the measure for each hostile value of this row.
		// It is not const, because the lookup below may add entries.
		std::map<std::string, int> clean = read_lines(f.build(), f.directives, f.what);
		for (const char *key : f.hostile_keys)
			for (const char *value : hostile) {
				// Cleared for each value, so that the last hostile value of one key is not still
				// in the store when the next key is tried.
				nvram_clear();
				set(f.base);
				nvram_set(key, value);
				std::string what =
				    std::string(f.what) + " " + key + " '" + value + "'";
				std::map<std::string, int> seen =
				    read_lines(f.build(), f.directives, what);
				// No directive more often than without the value (a list key's
				// words are each a line of their own: one more word, one more
				// line).
				bool list = std::string_view(key).ends_with("uamdomain") ||
				            std::string_view(key) == "ND_ExcludePorts";
				// For a directive the clean file lacks, clean[directive] is 0, so even a known
				// directive may not newly appear unless the key is a list. The lookup leaves a
				// zero entry behind, which the second loop passes without effect. That loop allows
				// for refused values taking their own lines with them: dropping "25 110" from
				// ND_ExcludePorts costs four FirewallRule lines, a tcp and a udp one for each
				// port.
				for (const auto &[directive, n] : seen)
					EXPECT_LE(n, clean[directive] + (list ? 2 : 0))
					    << what << ": " << directive;
				// What the value did not touch is still written.
				for (const auto &[directive, n] : clean)
					EXPECT_GE(seen[directive] + (list ? 4 : 2), n)
					    << what << ": " << directive;
			}
	}
	// The local users: "name:password" lines, a refused entry alone left out.
	for (const char *value : hostile) {
		// The hostile text stands twice: as an entry of its own without "=", and as bob's
		// password. The good entries ann and eve are placed around it to show that reading goes on
		// after a refused one.
		nvram_set("fon_userlist",
		          std::string("ann=pw ") + value + " bob=" + value + " eve=x");
		std::string users = chilli_local_users();
		EXPECT_EQ(users.substr(0, 7), "ann:pw\n") << users;
		EXPECT_NE(users.find("eve:x\n"), std::string::npos) << users;
		// bob's line may be present or missing, since some of the values can serve as a password.
		// What must not appear is a line with a fourth name.
		for (const auto &line : words(users, "\n"))
			EXPECT_TRUE(std::set<std::string>({"ann", "bob", "eve"})
			                .count(line.substr(0, line.find(':'))))
			    << line;
	}
	// The colon separates name and password in the written file, so "a:b=pw" would be read back as
	// user a with the password "b:pw". The entry is left out and the next one kept.
	nvram_set("fon_userlist", "a:b=pw ok=pw");
	EXPECT_EQ(chilli_local_users(), "ok:pw\n");
}

// chilli's scripts are shell lines: a portal interface that is no name adds no line, and the
// others are still written.
TEST_F(PortalFiles, IpScriptsHoldOnlyTheirCommands)
{
	set(chillispot);
	// One real interface name and four that are none, each with the script for both directions.
	for (const char *value :
	     {"wlan0", "eth0;INJECTED", "$(INJECTED)", "w\nINJECTED", "-INJECTED"})
		for (bool up : {true, false}) {
			nvram_set("chilli_interface", value);
			std::string script = chilli_ip_script(up);
			// rfind with position 0 tests for a prefix. The "#!" must be the very first bytes for
			// the system to start the shell.
			EXPECT_EQ(script.rfind("#!/bin/sh\n", 0), 0u);
			for (const auto &line : words(script, "\n")) {
				EXPECT_EQ(line.find("INJECTED"), std::string::npos) << line;
				EXPECT_TRUE(line == "#!/bin/sh" ||
				            line.rfind("iptables ", 0) == 0 ||
				            line.rfind("echo 1 > /proc/sys/net/ipv4/conf/", 0) == 0)
				    << line;
			}
			// This rule uses the WAN interface and address, not the portal's interface, so it is
			// expected in both scripts and for each of the five values.
			EXPECT_NE(script.find("-j SNAT --to-source=10.0.0.2"), std::string::npos);
			// In the up script the first insertion is the INPUT rule for $DEV. The down script
			// must insert nothing, so there the search has to give npos.
			EXPECT_EQ(script.find("-I "),
			          up ? script.find("-I INPUT -i $DEV") : std::string::npos);
		}
	nvram_set("chilli_interface", "wlan0");
	EXPECT_EQ(chilli_ip_script(true),
	          "#!/bin/sh\n"
	          "iptables -D INPUT -i $DEV -j ACCEPT\n"
	          "iptables -D FORWARD -i $DEV -j ACCEPT\n"
	          "iptables -D FORWARD -o $DEV -j ACCEPT\n"
	          "iptables -I INPUT -i $DEV -j ACCEPT\n"
	          "iptables -I FORWARD -i $DEV -j ACCEPT\n"
	          "iptables -I FORWARD -o $DEV -j ACCEPT\n"
	          "iptables -t filter -D INPUT -i wlan0 ! -s $NET/$MASK -j DROP\n"
	          "iptables -t filter -I INPUT -i wlan0 ! -s $NET/$MASK -j DROP\n"
	          "iptables -t nat -D POSTROUTING -o vlan2 -s $NET/$MASK -j SNAT "
	          "--to-source=10.0.0.2\n"
	          "iptables -t nat -I POSTROUTING -o vlan2 -s $NET/$MASK -j SNAT "
	          "--to-source=10.0.0.2\n"
	          "echo 1 > /proc/sys/net/ipv4/conf/wlan0/rp_filter\n");
	// With a WAN address that is no address the whole translation rule is dropped, both the delete
	// and the insert, instead of being written with a part of the value.
	nvram_set("wan_ipaddr", "10.0.0.2\nINJECTED");
	EXPECT_EQ(chilli_ip_script(true).find("POSTROUTING"), std::string::npos);
}

TEST_F(PortalFiles, DnsServersByModeAndWhatIsKnown)
{
	struct {
		bool hotspot;
		keys settings;
		std::vector<std::string> want;
	} cases[] = {
	    {false,
	     {{"chilli_dns1", "9.9.9.9"}, {"lan_dns", "192.168.1.2"}},
	     {"dns1 9.9.9.9", "dns2 192.168.1.2"}},
	    {false,
	     {{"chilli_dns1", "0.0.0.0"}, {"wan_get_dns", "1.1.1.1 8.8.8.8 4.4.4.4"}},
	     {"dns1 1.1.1.1", "dns2 8.8.8.8"}},
	    {true, {{"chilli_dns1", "9.9.9.9"}, {"wan_get_dns", "1.1.1.1"}}, {"dns1 1.1.1.1"}},
	    {true,
	     {{"wan_get_dns", "0.0.0.0"}, {"wan_dns", "5.5.5.5 6.6.6.6"}},
	     {"dns1 5.5.5.5", "dns2 6.6.6.6"}},
	    {true, {{"altdns1", "7.7.7.7"}}, {"dns1 192.168.1.1", "dns2 7.7.7.7"}},
	    {false, {{"wan_get_dns", "1.1.1.1 bad"}}, {"dns1 1.1.1.1"}},
	};
	for (const auto &c : cases) {
		nvram_clear();
		set(c.hotspot ? hotspot : chillispot);
		// Both bases bring servers of their own: chilli_dns1 in one, wan_get_dns in the other.
		// Left in, they would decide the result instead of the row's settings. altdns1 needs no
		// removal, as neither base sets it.
		for (const char *key : {"chilli_dns1", "wan_get_dns", "wan_dns", "lan_dns"})
			nvram_unset(key);
		set(c.settings);
		std::string text = c.hotspot ? hotspot_config(false) : chilli_config(false);
		// The lines are collected by directive, so want lists dns1 before dns2 wherever they stand
		// in the file.
		std::vector<std::string> got = lines_of(text, "dns1");
		for (const auto &line : lines_of(text, "dns2")) got.push_back(line);
		EXPECT_EQ(got, c.want) << text;
	}
}

TEST_F(PortalFiles, SecretsComeFromTheSettingsWithTheBuildsValues)
{
	set(chillispot);
	// An empty value counts as not set and gives way to the build's password; a value of the
	// user's own, set next, wins over it.
	nvram_set("chilli_macpasswd", "");
	EXPECT_EQ(lines_of(chilli_config(false), "macpasswd"),
	          std::vector<std::string>{"macpasswd " CHILLI_MACPASSWD});
	nvram_set("chilli_macpasswd", "own");
	EXPECT_EQ(lines_of(chilli_config(false), "macpasswd"),
	          std::vector<std::string>{"macpasswd own"});
	nvram_set("chilli_macauth", "0");
	EXPECT_TRUE(lines_of(chilli_config(false), "macauth").empty());

	// The hotspot is another mode with its own keys, so nothing of the portal's settings may
	// remain.
	nvram_clear();
	set(hotspot);
	std::string text = hotspot_config(false);
	// hotss_secret feeds both the RADIUS secret and the login page's secret. Changing the key must
	// therefore reach the file, with no copy of the build's value left in uamsecret.
	EXPECT_EQ(lines_of(text, "radiussecret"),
	          std::vector<std::string>{"radiussecret " HOTSPOT_SECRET});
	EXPECT_EQ(lines_of(text, "uamsecret"),
	          std::vector<std::string>{"uamsecret " HOTSPOT_SECRET});
	nvram_set("hotss_secret", "changed");
	EXPECT_EQ(lines_of(hotspot_config(false), "uamsecret"),
	          std::vector<std::string>{"uamsecret changed"});
	// The comparisons above use the same macros on both sides and would follow a value that was
	// cut short in the build. The lengths are stated here independently.
	EXPECT_EQ(std::string_view(HOTSPOT_SECRET).size(), 9u);
	EXPECT_EQ(std::string_view(CHILLI_MACPASSWD).size(), 8u);
}

TEST_F(PortalFiles, HotspotFileOfTheProvider)
{
	set(hotspot);
	// "&" and the space have a meaning in a URL but not in a RADIUS name. The homepage must carry
	// them as %26 and %20, while radiusnasid keeps them as typed.
	nvram_set("hotss_locationid", "a&b c");
	std::string text = hotspot_config(true);
	// The hook scripts open the file in exactly this order when the builder is called with true;
	// with false, further down, there is no conup line.
	EXPECT_EQ(text.rfind("conup /jffs/etc/chilli/con-up.sh\ncondown "
	                     "/jffs/etc/chilli/con-down.sh\nipup /tmp/chilli/ip-up.sh\n",
	                     0),
	          0u);
	EXPECT_EQ(lines_of(text, "uamserver"),
	          std::vector<std::string>{"uamserver https://" HOTSPOT_CUSTOMER_HOST
	                                   "/customer/hotspotlogin.php"});
	// The homepage is a URL: the location is one of its query values.
	EXPECT_EQ(lines_of(text, "uamhomepage"),
	          std::vector<std::string>{"uamhomepage https://" HOTSPOT_CUSTOMER_HOST
	                                   "/customer/index.php?operator=op&location=a%26b%20c"});
	EXPECT_EQ(lines_of(text, "uamallowed").size(), 2u + 5u);
	// One domain from hotss_uamdomain and three that are written in any case: with hotss_uamenable
	// at 0 below, the three remain.
	EXPECT_EQ(lines_of(text, "uamdomain").size(), 1u + 3u);
	EXPECT_EQ(lines_of(text, "radiusnasid"), std::vector<std::string>{"radiusnasid op_a&b c"});
	EXPECT_EQ(words(text, "\n").back(), "interval 300");
	// Several settings change together here: the homepage line goes, the user's own domains go,
	// and the login page moves to another host and protocol.
	nvram_set("hotss_loginonsplash", "1");
	nvram_set("hotss_uamenable", "0");
	nvram_set("hotss_customuam", "own.example:8443");
	nvram_set("hotss_customuamproto", "http");
	text = hotspot_config(false);
	EXPECT_TRUE(lines_of(text, "uamhomepage").empty());
	EXPECT_TRUE(lines_of(text, "conup").empty());
	EXPECT_EQ(lines_of(text, "uamdomain").size(), 3u);
	// The user's own login host has to be among the allowed ones, since clients must reach the
	// login page before they are logged in. Its port is kept as given.
	EXPECT_EQ(lines_of(text, "uamallowed")[0],
	          "uamallowed " HOTSPOT_PAYMENT_HOST ",own.example:8443");
	// Only the protocol and the host are replaced; the path of the login page stays the
	// provider's.
	EXPECT_EQ(lines_of(text, "uamserver")[0],
	          "uamserver http://own.example:8443/customer/hotspotlogin.php");
}

TEST_F(PortalFiles, OwnLinesAreKeptWithBareLineFeeds)
{
	set(chillispot);
	// Browsers send the lines of a text field with carriage return and line feed. The daemon would
	// take the carriage return as part of the value.
	nvram_set("chilli_additional", "uamport 3990\r\nlease 600\r\n");
	std::string text = chilli_config(false);
	EXPECT_NE(text.find("\nuamport 3990\nlease 600\n"), std::string::npos);
	EXPECT_EQ(text.find('\r'), std::string::npos);
	// set(wifidog) has no wd_config among its keys, so this value outlasts it. It also ends
	// without a line break, which the builder has to add.
	nvram_set("wd_config", "FirewallRuleSet known-users {\nFirewallRule allow all\n}");
	set(wifidog);
	text = wifidog_config();
	EXPECT_NE(text.find("}\nFirewallRuleSet known-users {\nFirewallRule allow all\n}\n"),
	          std::string::npos);
	// The user's own rule sets take the place of the built-in ones instead of following them.
	EXPECT_EQ(text.find("locked-users"), std::string::npos);
}

TEST_F(PortalFiles, SplashDefaultsAndOptionalLines)
{
	// The only setting: ND_ifname is missing, so GatewayInterface has to fall back to lan_ifname.
	// The other lines checked first are the defaults.
	nvram_set("lan_ifname", "br0");
	std::string text = nodogsplash_config();
	// Each line is searched with a line break on both sides, so that "MaxClients\t250" is not
	// satisfied by a longer number or by the end of another line.
	for (const char *line :
	     {"GatewayInterface\tbr0", "StatusPage\tstatus.html", "SplashPage\tsplash.html",
	      "GatewayPort\t2050", "MaxClients\t250", "PreAuthIdleTimeout\t30",
	      "AuthIdleTimeout\t120", "CheckInterval\t600", "TrafficControl yes",
	      "DownloadLimit\t0", "UploadLimit\t0"})
		EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
	// These have no sensible default, so without a setting the line is left out instead of being
	// written with an empty value.
	for (const char *directive :
	     {"GatewayAddress", "GatewayIPRange", "RedirectURL", "AllowedMACList"})
		EXPECT_TRUE(lines_of(text, directive).empty()) << directive;
	set(splash);
	text = nodogsplash_config();
	EXPECT_EQ(lines_of(text, "GatewayAddress"),
	          std::vector<std::string>{"GatewayAddress\t192.168.1.1"});
	EXPECT_EQ(lines_of(text, "GatewayIPRange"),
	          std::vector<std::string>{"GatewayIPRange\t192.168.1.0/24"});
	EXPECT_EQ(lines_of(text, "RedirectURL"),
	          std::vector<std::string>{"RedirectURL\thttp://home.example/"});
	// 110 is the last of the two excluded ports, so its pair of rules must stand directly before
	// the brace that closes the set.
	EXPECT_NE(
	    text.find("\tFirewallRule allow tcp port 110\n\tFirewallRule allow udp port 110\n}\n"),
	    std::string::npos);
	// ND_HomePage is still set; the switch alone decides whether the redirect is written.
	nvram_set("ND_ForcedRedirect", "0");
	EXPECT_TRUE(lines_of(nodogsplash_config(), "RedirectURL").empty());
}

// Needs no fixture, since the key depends on the text passed in and not on stored settings.
TEST(HotspotRemoteKey, TwelveDigitsFromTheMacsDigest)
{
	EXPECT_EQ(hotspot_remote_key("00:11:22:33:44:55"), "862820460627");
	EXPECT_EQ(hotspot_remote_key("AA:BB:CC:DD:EE:FF:extra"), "465403678074");
	// The MD5 digest of an empty message is well known, so its first and last bytes check the
	// digest apart from the digits made from it.
	std::array<unsigned char, 16> empty = md5_digest("");
	EXPECT_EQ(empty[0], 0xd4);
	EXPECT_EQ(empty[15], 0x7e);
}

} // namespace
