#pragma once
// The LAN: bring-up of br0 and its ports, further bridges and tagged VLAN interfaces, the
// switch VLANs, the hosts file, static routes and policy rules.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A refused entry of a list, named by its key and position (from 1): logged once per process,
// however often the list is read in it (routes.cpp).
void refused_entry(const char *key, size_t position, const char *place);

// ---- bring-up (lan.cpp) ------------------------------------------------------------------
void start_lan();
void stop_lan();
// Adds one member to its bridge, or gives it an address of its own (<if>_bridged 0).
void configure_lan_port(const char *ifname);
// Settles lan_hwaddr (and et0macaddr) and gives the interface the LAN MAC.
void set_lan_hwaddr(const char *ifname);
// The WAN MAC in station mode, and the WAN-side MAC of the DHCPv6 client and the portals.
std::string get_sta_wan_hwaddr();
std::string get_wan_hwaddr();

// ---- hosts file /tmp/hosts (hosts.cpp) ---------------------------------------------------
// One "address<TAB>name" line, unless a word of the file already equals the name; with_domain
// appends ".<lan_domain>". A name that is no valid host name is skipped (logged).
void add_host(const char *name, const char *address, bool with_domain);
// The file afresh: localhost and the router's own name.
void write_hosts();

// ---- bridges, VLAN tagging, hotplug (bridges.cpp) -----------------------------------------
void start_bridging();
void stop_bridging();
void start_bridgesif();
void stop_bridgesif();
void start_vlantagging();
void stop_vlantagging();
void start_hotplug_net();
int getbridge_main(int argc, char **argv);
int setportprio_main(int argc, char **argv);
// The value written to queue i of a new interface's rps_cpus and xps_cpus with that many
// logical CPUs: one CPU per queue, lower-case hexadecimal.
std::string queue_cpu_mask(int cpus, int queue);

// ---- switch VLANs (switch.cpp) -----------------------------------------------------------
void start_setup_vlans();
void start_config_vlan();
// The link text of a switch port from its option codes (17000 ... 24000).
std::string switch_link_text(bool fixed, bool slow, bool ten, bool half, bool flow);

// ---- routes and policy rules (routes.cpp) --------------------------------------------------
void start_set_routes();
// A gateway of the store; "" when unset, "0.0.0.0" or refused (no route goes through it).
std::string store_gateway(const char *key);
void clear_table10();
void start_duallink();
void start_stabridge();
// The selectors of one pbr_rule entry in ip's order, each value checked for its place;
// nullopt when a value is refused (or the bits are no hexadecimal number), empty when the
// entry selects nothing.
std::optional<std::vector<std::string>> pbr_selectors(std::string_view entry);
// One static_route entry.
struct static_route {
	std::vector<std::string> args; // after "ip route add"; empty: no route is added
	bool replace_default = false;  // the default route goes via gateway first
	std::string gateway;
	bool refused = false;   // a field failed its check: the entry is skipped (to be logged)
	bool host_bits = false; // the destination had host bits: the route is to its network
};
static_route parse_static_route(std::string_view entry);
