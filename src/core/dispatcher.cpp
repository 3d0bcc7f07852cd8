/*
 * Runs one routine of a service table, chosen by the name the program was called under or by its
 * arguments. Called as anything but "service", it translates aliases and passes the arguments to
 * the main routine of that name. Called as "service", it looks up the named row and performs
 * start, stop, restart or main, or stops the whole table for shutdown. Start is conditional: it
 * compares store keys and checks the process before it calls the handler. Handlers return nothing
 * and report trouble through service_failed, which becomes exit code 1.
 */
#include "core/dispatcher.h"

#include "platform/store.h"
#include "platform/sys.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

void nothing() {}

// Set by -f; read only by the start action.
static bool force_start = false;

// Read after start, stop and restart. A main routine returns its own code instead, and shutdown
// gives 0 regardless.
static bool handler_failed = false;
void service_failed() { handler_failed = true; }

// Held back by the shutdown sequence and then stopped in this order.
static const char *const shutdown_last[] = {"wan",      "vlantagging", "bridgesif",
                                            "bridging", "syslog",      "lan"};

// pppd runs its scripts as ip-up and ip-down, the DHCPv6 client its script as dhcp6c-state;
// they are the ipup, ipdown and dhcp6c_state routines.
struct alias {
	const char *invoked_as;
	const char *routine;
};
static const alias main_aliases[] = {
    {"ip-up", "ipup"}, {"ip-down", "ipdown"}, {"dhcp6c-state", "dhcp6c_state"}};

// The first row of that name wins; nullptr when there is none.
static const service_entry *find_entry(std::span<const service_entry> table, const char *name)
{
	for (const auto &entry : table)
		if (strcmp(entry.name, name) == 0) return &entry;
	return nullptr;
}

static const char *main_name(const char *base)
{
	for (const auto &a : main_aliases)
		if (strcmp(a.invoked_as, base) == 0) return a.routine;
	return base;
}

// The number of tabs lines up the tags at column 32: "lan" ends at column 11 and needs three tabs,
// a name of 10 letters ends at 18 and needs two. Names of 24 letters or more push the tags further
// right.
static void print_listed(const char *name, const char *tags)
{
	size_t len = strlen(name);
	if (len < 8)
		printf("\t%s\t\t\t%s\n", name, tags);
	else if (len < 16)
		printf("\t%s\t\t%s\n", name, tags);
	else
		printf("\t%s\t%s\n", name, tags);
}

static void usage(std::span<const service_entry> table, const char *argv0)
{
	printf("%s servicename start|stop|restart|shutdown|main args... [-f]\n", argv0);
	fputs("commands:\n"
	      "start          : starts a registered service\n"
	      "stop           : stops a registered service\n"
	      "restart [cold] : stops a registered service\n"
	      "shutdown       : shutdown all service\n\n"
	      "options:\n"
	      "-f : force start of service, no matter if neccessary\n"
	      "List of services:\n",
	      stdout);
	for (const auto &entry : table) {
		// Rows that have neither handler can still appear in the list of main routines below.
		if (!entry.start && !entry.stop) continue;
		std::string tags;
		if (entry.start) tags += "[start] ";
		if (entry.stop) tags += "[stop] ";
		// Emulated means that restart_action calls stop and then start, as the row has no restart
		// of its own.
		if (entry.start && entry.stop)
			tags += entry.restart ? "[restart] (native) " : "[restart] (emulated) ";
		else if (entry.restart)
			tags += "[restart] (native) ";
		print_listed(entry.name, tags.c_str());
	}
	fputs("\nList of main routines:\n", stdout);
	for (const auto &entry : table)
		if (entry.main) print_listed(entry.name, "[main]");
	// The other names of listed routines: the install makes a link for each row.
	for (const auto &a : main_aliases) {
		const service_entry *entry = find_entry(table, a.routine);
		if (entry && entry->main) print_listed(a.invoked_as, "[main]");
	}
}

static void start_action(const service_entry &entry)
{
	vx_debug(DEBUG_SERVICE, "call start for %s\n", entry.name);
	// Without deps there is nothing to compare, so the start is unconditional.
	if (!entry.deps) {
		entry.start();
		return;
	}
	const char *keys = entry.deps();
	vx_debug(DEBUG_SERVICE, "%s_deps exists, check nvram params %s\n", entry.name, keys);
	int changed = nvram_states(keys);
	// Unchanged keys are not enough for a service with a proc name: if its process is gone, it is
	// started again.
	if (entry.proc && !changed) {
		vx_debug(DEBUG_SERVICE, "%s_proc exists, check process\n", entry.name);
		if (pidof(entry.proc()) == -1) {
			vx_debug(DEBUG_SERVICE,
			         "process died or is not existing, trigger restart\n");
			changed = 1;
		}
	}
	if (changed || force_start) {
		entry.start();
		nvram_states(
		    keys); // the values as they stand after the start are the recorded ones
	}
}

static void restart_action(const service_entry &entry, int argc, char **argv)
{
	// In `service NAME restart cold` the word is argv[3]. It passes over the service's own restart
	// and goes through stop and start.
	bool cold = argc >= 4 && strcmp(argv[3], "cold") == 0;
	vx_debug(DEBUG_SERVICE, "call restart for %s\n", entry.name);
	if (entry.restart && !cold) {
		entry.restart();
		return;
	}
	entry.stop();
	entry.start();
}

// `service NAME main a b` reaches the routine as `NAME a b` would.
static int main_action(const service_entry &entry, int argc, char **argv)
{
	vx_debug(DEBUG_SERVICE, "call main for %s\n", entry.name);
	// For `service foo main a b` argc is 5 and the routine gets foo, a, b with a count of 3. The
	// closing null pointer is not counted, as for a real argv.
	std::vector<char *> args;
	args.push_back(argv[1]);
	for (int i = 3; i < argc; i++) args.push_back(argv[i]);
	args.push_back(nullptr);
	return entry.main(argc - 2, args.data());
}

// Two passes: first the table in its own order without the held-back names, then those names in
// the order of shutdown_last. Thus the LAN goes down after the services that may use it.
static void shutdown(std::span<const service_entry> table)
{
	for (const auto &entry : table) {
		bool held_back = false;
		for (const char *name : shutdown_last) held_back |= strcmp(entry.name, name) == 0;
		if (!held_back && entry.stop) entry.stop();
	}
	for (const char *name : shutdown_last) {
		const service_entry *entry = find_entry(table, name);
		if (entry && entry->stop) entry->stop();
	}
}

static int dispatch(std::span<const service_entry> table, int argc, char **argv)
{
	vx_debug(DEBUG_SERVICE, "call service for %s\n", argv[1]);
	// The option is recognised as argv[3] only, directly behind the action.
	if (argc >= 4 && strcmp(argv[3], "-f") == 0) force_start = true;
	airbag_setpostinfo(argv[1]);
	// Tested before the table is searched, and without touching argv[2], which is null when
	// shutdown is the sole argument.
	if (strcmp(argv[1], "shutdown") == 0) {
		shutdown(table);
		return 0;
	}
	const service_entry *entry = find_entry(table, argv[1]);
	if (!entry) {
		vx_debug(DEBUG_SERVICE, "function %s_%s not found\n", argv[2], argv[1]);
		fprintf(stderr, "method %s not found\n", argv[1]);
		return -1;
	}
	const char *action = argv[2];
	// An action whose handler is missing in the row matches none of the tests and ends in the -1
	// at the bottom.
	if (strcmp(action, "start") == 0 && entry->start) {
		start_action(*entry);
		return handler_failed ? 1 : 0;
	}
	if (strcmp(action, "stop") == 0 && entry->stop) {
		vx_debug(DEBUG_SERVICE, "call stop for %s\n", entry->name);
		entry->stop();
		return handler_failed ? 1 : 0;
	}
	if (strcmp(action, "restart") == 0 && ((entry->start && entry->stop) || entry->restart)) {
		restart_action(*entry, argc, argv);
		return handler_failed ? 1 : 0;
	}
	if (strcmp(action, "main") == 0 && entry->main) return main_action(*entry, argc, argv);
	vx_debug(DEBUG_SERVICE, "function %s_%s not found\n", action, entry->name);
	return -1;
}

int service_main(std::span<const service_entry> table, int argc, char **argv)
{
	airbag_init(argc, argv);
	// A program can be started with an empty argument list, so argv[0] is checked before use.
	const char *argv0 = argc > 0 && argv[0] ? argv[0] : "service";
	const char *slash = strrchr(argv0, '/');
	const char *base = slash ? slash + 1 : argv0;

	if (strcmp(base, "service") != 0) {
		const char *name = main_name(base);
		// Does not use find_entry, which would stop at the first row of that name even if it had
		// no main routine; this loop goes on to a later one.
		for (const auto &entry : table) {
			if (!entry.main || strcmp(entry.name, name) != 0) continue;
			vx_debug(DEBUG_SERVICE, "call main for %s\n", entry.name);
			return entry.main(argc, argv);
		}
		fprintf(stderr, "cannot find method %s\n", base);
		return -1;
	}
	// shutdown is the one word accepted without an action; other names need argv[2], which
	// dispatch reads.
	if (argc < 2 || (argc == 2 && strcmp(argv[1], "shutdown") != 0)) {
		usage(table, argv0);
		return -1;
	}
	return dispatch(table, argc, argv);
}
