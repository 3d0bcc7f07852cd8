// The session and peer records of the PPP servers, kept by their event scripts: who is
// connected (/tmp/pppoe_connected, /tmp/pptp_connected) and each peer's totals
// (/tmp/pppoe_peer.db, /tmp/pptp_peer.db). Sessions come and go at once, so every change goes
// through the one locked writer (change_records). Peer names are whole fields, never patterns:
// "bob" ending never touches "bobby"'s record.
#include "services/pppservers.h"

#include "platform/records.h"
#include "platform/sys.h"
#include "platform/valid.h"

#include <algorithm>
#include <cstdio>
#include <limits>

static const char pppoe_connected[] = "/tmp/pppoe_connected";
static const char pppoe_peers[] = "/tmp/pppoe_peer.db";
static const char pppoe_uptime[] = "/tmp/pppoe_uptime";
static const char pptp_connected[] = "/tmp/pptp_connected";
static const char pptp_peers[] = "/tmp/pptp_peer.db";
// Totals stop at this bound rather than wrap.
static const long long max_count = 1LL << 62;

std::string records_without(const std::string &text, std::string_view seps, int field,
                            std::string_view value)
{
	std::string kept;
	for (const auto &line : words(text, "\n")) {
		auto fields = words(line, seps);
		bool match = false;
		if (field < 0)
			for (const auto &f : fields) match |= f == value;
		else
			match =
			    static_cast<size_t>(field) < fields.size() && fields[field] == value;
		if (!match) kept += line + "\n";
	}
	return kept;
}

// One word of the record line: a pid, a counter, an interface, an address or a peer name. A
// blank, tab or line break would shift the fields of every later reader.
static bool record_word(std::string_view value, const char *routine, const char *what)
{
	if (single_word(value)) return true;
	vx_loginfo(routine, "%s is not one word: no record", what);
	return false;
}

static bool process_id(std::string_view value, const char *routine)
{
	if (parse_int(value, 1, 4194304)) return true;
	vx_loginfo(routine, "no process id: no record changed");
	return false;
}

static int usage(const char *routine, const char *arguments)
{
	fprintf(stderr, "usage: %s %s\n", routine, arguments);
	return 1;
}

static int append_record(const char *path, const std::string &line)
{
	return change_records(path, [&line](const std::string &old) {
		bool ended = old.empty() || old.back() == '\n';
		return old + (ended ? "" : "\n") + line + "\n";
	});
}

int addpppoeconnected_main(int argc, char **argv)
{
	const char *me = "addpppoeconnected";
	if (argc != 5) return usage(me, "PID IFNAME ADDRESS PEER");
	if (!process_id(argv[1], me) || !record_word(argv[2], me, "the interface") ||
	    !record_word(argv[3], me, "the address") || !record_word(argv[4], me, "the peer name"))
		return 1;
	std::string line = vx_snprintf("%s\t%s\t%s\t%s", argv[1], argv[2], argv[3], argv[4]);
	return append_record(pppoe_connected, line) == 0 ? 0 : 1;
}

std::string records_with_session(const std::string &text, bool pppoe, std::string_view peer,
                                 long long time, long long sent, long long received)
{
	// The fields of a peer's line: the PPPoE records hold the name last, between double tabs,
	// with bytes; the PPTP records first, between blanks, with kilobytes.
	const std::string_view seps = pppoe ? "\t" : " ";
	const int name_field = pppoe ? 3 : 0, first = pppoe ? 0 : 1;
	long long totals[3] = {0, 0, 0};
	for (const auto &line : words(text, "\n")) {
		auto fields = words(line, seps);
		if (fields.size() != 4 || fields[name_field] != peer) continue;
		for (int i = 0; i < 3; i++)
			totals[i] = leading_int(fields[first + i], 0,
			                        std::numeric_limits<long long>::max());
	}
	long long unit = pppoe ? 1 : 1024;
	const long long added[3] = {time, sent / unit, received / unit};
	std::string values[3];
	for (int i = 0; i < 3; i++)
		values[i] = std::to_string(std::min(totals[i], max_count - added[i]) + added[i]);
	std::string name(peer);
	std::string line = pppoe
	                       ? values[0] + "\t\t" + values[1] + "\t\t" + values[2] + "\t\t" + name
	                       : name + " " + values[0] + " " + values[1] + " " + values[2];
	return records_without(text, seps, name_field, peer) + line + "\n";
}

// A session's time and bytes (PEER TIME SENT RECEIVED, as pppd gives them to its down script)
// added to the peer's totals, read and written under the one lock: two sessions of one peer
// that end together both count.
static int add_time(int argc, char **argv, const char *me, bool pppoe)
{
	if (argc != 5) return usage(me, "PEER TIME SENT RECEIVED");
	if (!record_word(argv[1], me, "the peer name")) return 1;
	long long counts[3];
	for (int i = 0; i < 3; i++) {
		auto value = parse_int(argv[2 + i], 0, max_count);
		if (!value) {
			vx_loginfo(me, "%s is not a count: no record",
			           i == 0 ? "the time" : "a byte count");
			return 1;
		}
		counts[i] = *value;
	}
	std::string peer = argv[1];
	int status = change_records(pppoe ? pppoe_peers : pptp_peers, [&](const std::string &old) {
		return records_with_session(old, pppoe, peer, counts[0], counts[1], counts[2]);
	});
	return status == 0 ? 0 : 1;
}

int addpppoetime_main(int argc, char **argv) { return add_time(argc, argv, "addpppoetime", true); }

int delpppoeconnected_main(int argc, char **argv)
{
	const char *me = "delpppoeconnected";
	if (argc != 3) return usage(me, "PID PEER");
	if (!process_id(argv[1], me)) return 1;
	std::string pid = argv[1], peer = argv[2];
	int status = change_records(pppoe_connected, [&pid](const std::string &old) {
		return records_without(old, "\t", 0, pid);
	});
	// The uptime records are kept by the web pages when they are kept at all: only an
	// existing file is changed.
	if (f_exists(pppoe_uptime) && record_word(peer, me, "the peer name"))
		status |= change_records(pppoe_uptime, [&peer](const std::string &old) {
			return records_without(old, " \t", -1, peer);
		});
	return status == 0 ? 0 : 1;
}

int addpptpconnected_main(int argc, char **argv)
{
	const char *me = "addpptpconnected";
	if (argc != 6) return usage(me, "PID IFNAME LOCAL REMOTE PEER");
	if (!process_id(argv[1], me)) return 1;
	for (int i = 2; i <= 5; i++)
		if (!record_word(argv[i], me, i == 5 ? "the peer name" : "a session field"))
			return 1;
	std::string line =
	    vx_snprintf("%s %s %s %s %s", argv[1], argv[2], argv[3], argv[4], argv[5]);
	return append_record(pptp_connected, line) == 0 ? 0 : 1;
}

int addpptptime_main(int argc, char **argv) { return add_time(argc, argv, "addpptptime", false); }

int delpptpconnected_main(int argc, char **argv)
{
	const char *me = "delpptpconnected";
	if (argc != 2) return usage(me, "PID");
	if (!process_id(argv[1], me)) return 1;
	std::string pid = argv[1];
	return change_records(pptp_connected,
	                      [&pid](const std::string &old) {
		                      return records_without(old, " ", 0, pid);
	                      }) == 0
	           ? 0
	           : 1;
}
