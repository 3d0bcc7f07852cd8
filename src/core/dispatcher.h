#pragma once
// The dispatcher: one executable serving under many names, driven by the service table.
#include <span>

// One row of the service table. Every slot but the name may be null.
struct service_entry {
	const char *name;
	void (*start)() = nullptr;
	const char *(*deps)() = nullptr; // blank-separated keys the running service depends on
	const char *(*proc)() = nullptr; // its main process, as pidof takes it
	void (*stop)() = nullptr;
	int (*main)(int argc, char **argv) = nullptr;
	void (*restart)() = nullptr; // the service's own restart; without it stop then start
};

// A slot that is present but does nothing.
void nothing();

// A handler that could not do its job says so here (after logging why): the start, stop or
// restart that ran it then exits with status 1.
void service_failed();

// The program entry over a table: returns the exit status (-1 for every refusal).
int service_main(std::span<const service_entry> table, int argc, char **argv);
