#pragma once
// The wireless helper layer: what the radios are and what they can do.
//
// Radio i is "wlan<i>"; every query takes an interface name and answers for the radio it
// belongs to ("wlan0.1" asks about wlan0), whether or not its network devices exist (callers
// ask after teardown). The radios come from the radio description file named by the
// environment variable WIFI_RADIOS_FILE when it is set (the lab and the tests, which have no
// wireless hardware), else from the kernel: nl80211 and /sys/class/ieee80211.
//
// The description file: one section per radio, in radio order, "key=value" lines below it,
// '#' starts a comment. Every key may be left out.
//   [wlan0]
//   phy=0                      phy number (default: the radio's index)
//   family=mac80211            mac80211, or legacy for radios of the older drivers
//   chipset=mt7615             ath9k, ath10k, mt7603, mt7615, mt76x0, mt76x2, mt7915, ...
//   bands=2g 5g                2g, 5g, 6g
//   caps=ac qam256 uapsd       ac qam256 uapsd beacon_limit static_smps dynamic_smps
//                              airtime_fairness emp
//   ht_capa=0x19ef             HT capability bits as nl80211 reports them
//   vht_capa=0x339071b2        VHT capability bits (0 or missing: no VHT)
//   antennas=3 3               available transmit and receive antenna masks
//   mac=00:11:22:33:44:55      the hardware address
//   channels=2412 2437 2462    the usable channel frequencies (MHz)
#include <optional>
#include <string>
#include <string_view>
#include <vector>

int wifi_radio_count();

// The client radios (by their modes in the store): the station interface that carries the WAN,
// the client bridge ("" when none), and the default wireless interface.
std::string getSTA();
std::string getWET();
std::string get_wdev();

// Chipset family and capability tests.
bool is_mac80211(const char *ifname);
bool is_ath9k(const char *ifname);
bool is_mt76(const char *ifname);
bool is_mt7603(const char *ifname);
bool is_mt7615(const char *ifname);
bool is_mt76x0(const char *ifname);
bool is_mt76x2(const char *ifname);
bool is_mt7915(const char *ifname);
bool is_mt7921(const char *ifname);
bool isEMP(const char *ifname);
bool has_ac(const char *ifname);
bool has_2ghz(const char *ifname);
bool has_5ghz(const char *ifname);
bool has_6ghz(const char *ifname);
bool has_qam256(const char *ifname);
bool has_uapsd(const char *ifname);
bool has_beacon_limit(const char *ifname);
bool has_static_smps(const char *ifname);
bool has_dynamic_smps(const char *ifname);
bool has_airtime_fairness(const char *ifname);

// The phy number of radio i (i itself for a radio the layer does not know).
// A channel width setting ("20", "40", "2040", "80", "160", "80+80", "5", "10") as its width
// code in MHz (80+80: 8080); anything else is 20.
int width_code(std::string_view bw);

int mac80211_get_phy_idx(int radio);
int mac80211_get_avail_tx_antenna(const char *ifname);
int mac80211_get_avail_rx_antenna(const char *ifname);
void mac80211_set_antennas(const char *ifname, int tx, int rx);

// The sideband of the configured channel (<if>_channel, <if>_channelbw, <if>_nctrlsb):
// "HT40+" or "HT40-", *sign +1 or -1 and, when step is given, the distance of the centre of
// the 80 or 160 MHz block in 5 MHz units (centre = control + sign * step * 5).
const char *get_channeloffset(const char *ifname, int *sign, int *step);

// A channel and its placement flags: bit k set when the block of the width asked for whose
// centre lies (2k - 7) * 10 MHz from the channel is usable.
struct wifi_channel {
	int freq;
	unsigned char flags;
};
// width: 20, 40, 80, 160 or 8080 (as the width code).
std::vector<wifi_channel> mac80211_get_channels_simple(const char *ifname, const char *country,
                                                       int width, int max);
// The automatic channel for a width class (0: 20, 1: 40, 2: 80, 4: 160 MHz): without survey
// data, the lowest channel that has a usable block of that width; nullopt when none has.
std::optional<wifi_channel> mac80211autochannel(const char *ifname, int width_class);
void mac80211autochannel_cleanup();
void invalidate_channelcache();

// hostapd capability texts ("[LDPC][SHORT-GI-20]..."), from what the hardware offers and the
// switches; the VHT text is nullopt for a radio without VHT.
std::string mac80211_get_caps(const char *ifname, bool shortgi, bool greenfield, bool wide,
                              bool ldpc, int smps);
std::optional<std::string> mac80211_get_vhtcaps(const char *ifname, bool shortgi, bool vht80,
                                                bool vht160, bool vht8080, bool su_beamformer,
                                                bool mu_beamformer);

// Two-letter country code of a regulatory domain name ("UNITED_STATES" -> "US").
std::optional<std::string> getIsoName(std::string_view name);
// POSIX TZ string of a time-zone name ("Europe/Berlin" -> "CET-1CEST,M3.5.0,M10.5.0/3").
std::optional<std::string> posix_timezone(std::string_view name);
void adjust_regulatory(int radio);
int ieee80211_mhz2ieee(const char *ifname, int freq);
// freq (MHz) is the centre of a 20 MHz channel in one of the radio's bands.
bool in_radio_band(const char *ifname, int freq);
// The radio's hardware address; negative when it is unknown.
int wl_hwaddr(const char *ifname, unsigned char mac[6]);
// hostapd lines enabling the EAP methods of an access point with a RADIUS server.
std::string hostapd_eap_get_types();
// Switch radio i's transmitter on or off (every radio for -1) by bringing its interfaces, the main
// one and the virtual ones, up or down; each switch is logged ("radio: wlan0 off").
void radio_on(int radio);
void radio_off(int radio);
// Bridge ports of access points with <if>_m2u on get the bridge's multicast-to-unicast.
void sync_multicast_to_unicast();

// The stations associated with an interface (an access point's clients; a station's access
// point), as MAC texts in upper case: their number, or -1 when the interface cannot be asked.
// With the environment variable WIFI_STATIONS_FILE set (the lab and the tests, which have no
// radios) they come from that file, read at every call: one "<ifname> <MAC> <signal> <noise>"
// line per station (levels in dBm, '#' starts a comment); else from the kernel (nl80211).
int getassoclist(const char *ifname, std::vector<std::string> &macs);
// A station's signal level (WIFI_SIGNAL) or the noise level beside it (WIFI_NOISE, the noise
// of the channel in use; -95 where the driver reports none), in dBm; nullopt for a station
// that is not associated.
enum : int { WIFI_SIGNAL = 1, WIFI_NOISE = 2 };
std::optional<int> getwifiinfo(const char *ifname, const char *mac, int what);

// The installed hostapd, for files written to its measure. The options among `probe` ("name=value"
// lines) that it refuses in a file it parses; empty when every one is taken, when no hostapd is
// installed, or when its answer cannot be read. hostapd is asked once per process and binary (path,
// size and modification time); the probe file also holds a line no hostapd knows, so the probe
// always ends at the parse and never starts a daemon.
std::vector<std::string> hostapd_lacks(const std::vector<std::string> &probe);

// The installed wpa_supplicant, for files written to its measure. `probe` holds global options
// ("name=value"), options of a network block ("\tname=value"; a key_mgmt line asks for its one
// word) and options of the command line ("-H"). The answer names the global and network options
// it refuses (a refused key management word as "key_mgmt=WORD") and the command-line options its
// usage text does not list; empty when it takes everything, when none is installed or its answer
// cannot be read. Asked once per process and binary, like hostapd.
std::vector<std::string> supplicant_lacks(const std::vector<std::string> &probe);

// hostapd's debug file /tmp/<name>_debug, made safe before hostapd opens it by path: a regular file
// of ours (owned by us, one link, writable by us alone) is kept; anything else (another user's
// file, a link, a FIFO) is replaced by a fresh file of ours, which nobody else can swap in the
// sticky /tmp. The path, or "" when no safe file could be made.
std::string hostapd_debug_file(const char *name);
