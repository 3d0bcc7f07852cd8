#pragma once
// Traffic shaping: the class tree on the WAN and IMQ devices, and the mark rules and filters
// that sort packets into its classes.
#include "platform/qos.h"

#include <string>
#include <vector>

// Service handlers. Each takes the firewall lock: every writer of the rule set or the class
// tree serialises on it.
void start_qos();
void stop_qos();
// The same for the firewall start and stop, which hold the lock already (it is not
// re-entrant).
void start_qos_locked();
void stop_qos_locked();

// The device the upload is shaped on: the WAN face, "xx" when the WAN is no device of its own.
std::string qos_wan_device();
// Whether any interface runs as a client bridge (its <ifname>_mode is "wet").
bool client_bridge_present();

// The mark rules and tc filters, run after init_qos. Interfaces the classification takes down
// are added to `down` (each once); start_qos brings them up again.
void qos_classify(std::vector<std::string> &down);
// The per-client and per-device class groups of svqos_macs, svqos_ips and svqos_devs, their
// mark rules and the files /tmp/aqos_macs and /tmp/aqos_ips; services are svqos_svcs' entries.
// stand_in: this kernel's u32 ignores marks, so each group leaf is also set by CLASSIFY.
void qos_clients(const std::vector<qos_service> &services, bool stand_in,
                 std::vector<std::string> &down);
// A redirect rule (without its -A) to an IMQ device, deleted then appended; left out (logged)
// on a kernel without the IMQ target.
void qos_redirect(const qos_rule &rule);
void qos_redirect(qos_words rule);
// The companion of a u32 filter on a kernel whose u32 ignores marks: packets of the mark of
// number get their class in FILTER_OUT, before any filter sees them.
void classify_stand_in(long number, const std::string &classid, bool ipv6 = true);

// get_nfmark <service> <number>: the mark text of a service mark.
int get_nfmark_main(int argc, char **argv);
