#pragma once
// Traffic shaping: the class tree on the WAN and IMQ devices, and the mark rules and filters
// that sort packets into its classes.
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

// get_nfmark <service> <number>: the mark text of a service mark.
int get_nfmark_main(int argc, char **argv);
