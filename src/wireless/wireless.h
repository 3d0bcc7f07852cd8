#pragma once
// The wireless subsystem: radios, access-point files and their daemons.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// Paths of the hostapd files the global hostapd serves, in registration order.
using hostapd_files = std::vector<std::string>;

// The virtual interface position (from 1) whose access point a repeater station's supplicant
// attaches to: the first enabled ap, wdsap or wdsap_mtik, else the last enabled one; 0 for none.
int repeater_position(const char *radio);

// Radio configuration and the vifs service.
void configure_wifi();
void start_configurewifi();
void start_vifs();
void stop_vifs();

// One radio; registers its hostapd file when it wrote one.
void configure_single(int radio, hostapd_files &files);
const char *gethtmode(const char *ifname);
void setRTS(const char *ifname);
std::string read_radio_mac(const char *ifname);

// A radio of the older driver family: its interfaces through wlanconfig, iwpriv and iwconfig, its
// tuning knobs, and per interface a hostapd or the RADIUS MAC authenticator.
void configure_legacy(int radio);
void set_legacy_macfilter(const std::string &ifname);
void setup_legacy_ap(const std::string &ifname);

// An interface of a radio with its own address ("ifconfig" mtu, txqueuelen, address), or as a
// port of its bridge.
void set_address(const std::string &ifname);
void bridge_port(const std::string &ifname);

// The access-point file of a radio: header 1 writes the radio section and the first BSS, header 0
// appends BSS n. false when no section was written (a refused value, "8021X").
bool write_hostapd_config(const char *radio, int header, int n);
int width_code_of(const char *ifname);
void load_crypto_modules(const char *ifname);
int vhtcaps_main(int argc, char **argv);
// The site survey of one radio (wireless/survey.h).
int site_survey_main(int argc, char **argv);

// The security lines of one BSS; false when a value was refused.
bool write_security(std::string &out, const char *bss, int header);
bool write_hostapd_security(std::string &out, const char *bss, int header);
void collect_ciphers(const char *ifname, std::string &pairwise, std::string *group, bool mesh);

// The station file /tmp/<if>_wpa_supplicant.conf (0600) of a client interface; false when none was
// written (a security it cannot use, a refused value: the interface stays unconfigured).
bool write_supplicant_config(const char *ifname, int adhoc);
// Lines of a network block of a station file.
struct hostapd_section;
void write_sta_ht_options(hostapd_section &s, const char *ifname);
void write_bssid_line(hostapd_section &s, const char *ifname);
void write_eap_key_mgmt(hostapd_section &s, const char *ifname);
void write_eap_networks(hostapd_section &s, const char *ifname, const char *ssid, bool ht_options);
// The finished file as the installed wpa_supplicant reads it: what it lacks is left out (logged
// once); a section that cannot work without it is marked bad.
void adapt_to_supplicant(hostapd_section &s);
// How a wpa_supplicant is started: pid file /var/run/<if>_wpa_supplicant.pid, the bridge (-b), the
// driver word, the access point's control socket (-H).
struct supplicant_start {
	bool pidfile = true;
	std::string bridge;
	const char *driver = "-Dnl80211";
	std::string control;
};
std::string supplicant_flags(const char *ifname);
void start_supplicant(const char *ifname, const supplicant_start &how);
// The legacy radios' form: writes the file and starts the daemon with the wext driver.
void setup_supplicant(const char *ifname, const char *ssid);
int supplicant_main(int argc, char **argv);

// Mesh points and ad-hoc cells.
void write_mesh_ibss_network(hostapd_section &s, const char *ifname, bool adhoc, bool mesh);
// The true centre of the 80 or 160 MHz block that holds the control frequency freq.
int mesh_centre_freq(const char *ifname, int freq);
void set_mesh_params(const char *ifname);
int mesh_params_main(int argc, char **argv);

// The radios' switches (all radios, or radio 0, 1, 2) and the scheduled switching daemon.
void start_radio_on();
void start_radio_on_0();
void start_radio_on_1();
void start_radio_on_2();
void start_radio_off();
void start_radio_off_0();
void start_radio_off_1();
void start_radio_off_2();
void start_radio_timer();

// Band steering over the access points that take part.
void start_usteer();

// The radios' LEDs.
void security_led_on(const char *ifname);
void start_ses_led_control();
void start_resetleds();

// Daemons and teardown.
void start_hostapd(const hostapd_files &files, const char *ifname);
void deconfigure_wifi();
void deconfigure_single(int radio);
void start_deconfigurewifi();
// The per-interface daemons of legacy radios: checked (mode 0), restarted (1), restarted when
// dead (2); the number of radios. Also their services checkhostapd, restarthostapd and
// restarthostapd_ifneeded.
void check_wireless_daemon(const std::string &ifname, int mode);
int check_all_wireless_daemons(int mode);
void start_checkhostapd();
void start_restarthostapd();
void start_restarthostapd_ifneeded();

// A section of a hostapd file under construction. A store value enters it only through the readers
// below; a refused value marks the whole section bad (it is then not written).
struct hostapd_section {
	std::string text;
	bool ok = true;
};
void put(hostapd_section &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A one-line text value ("" when unset, or the default, which is then stored).
std::string text_of(hostapd_section &s, const std::string &key, const char *def = nullptr);
// A number: nullopt when empty; a value that is not a number in range is refused.
std::optional<long> number_of(hostapd_section &s, const std::string &key, const char *def, long min,
                              long max);
// The auth_algs and WEP key lines of a BSS.
void wep_key_lines(hostapd_section &s, const char *bss);
