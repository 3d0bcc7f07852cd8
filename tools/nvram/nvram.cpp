// nvram: the configuration store from the command line, a name of the service executable.
#include "nvram/nvram.h"

#include "platform/store.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

// Runs one store command per process and turns its outcome into an exit status. nvram_main picks a
// row of the command table by the first argument, checks the argument count and passes the
// remaining arguments to that row's handler. Handlers that take a key check it before they touch
// the store, and report trouble through two helpers that print to standard error and return the
// status to pass on. Set and unset do not call nvram_commit themselves; that is a command of its
// own.
static const char usage_text[] =
    "usage: nvram get KEY             print the value and a line break;\n"
    "                                 nothing at all when KEY is unset\n"
    "       nvram set KEY=VALUE       store VALUE (which may contain \"=\")\n"
    "       nvram unset KEY           remove KEY\n"
    "       nvram show                print every KEY=VALUE, then the size used\n"
    "                                 (on standard error)\n"
    "       nvram commit              make the contents persistent\n"
    "       nvram export FILE         back the store up into FILE (image format)\n"
    "       nvram import [--replace] FILE\n"
    "                                 restore a backup: merged over the current\n"
    "                                 contents, or with --replace instead of them\n"
    "A KEY is 1 to 511 bytes, none of them \"=\", a blank or a control character.\n"
    "Exit status: 0 done, 1 failed, 2 bad use.\n";

enum { EXIT_DONE = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

// A null arg drops the colon as well, so the message is just the text of what.
static int usage_error(const char *what, const char *arg)
{
	fprintf(stderr, "nvram: %s%s%s\n%s", what, arg ? ": " : "", arg ? arg : "", usage_text);
	return EXIT_USAGE;
}

// Unlike in usage_error, arg goes straight to %s and must not be null.
static int failed(const char *what, const char *arg)
{
	fprintf(stderr, "nvram: cannot %s %s\n", what, arg);
	return EXIT_FAILED;
}

static bool valid_key(std::string_view key) { return nvram_valid_key(key); }

static int unreadable() { return failed("read", "the store"); }

static int get(char **args)
{
	if (!valid_key(args[0])) return usage_error("invalid key", args[0]);
	// Unset prints nothing, empty prints an empty line: scripts can tell them apart. A store
	// that cannot be read is an error, never an unset key.
	std::string value;
	int found = nvram_lookup(args[0], &value);
	// Negative means the read failed, zero that the key is unset; unset still exits with 0.
	if (found < 0) return unreadable();
	if (found) printf("%s\n", value.c_str());
	return EXIT_DONE;
}

static int set(char **args)
{
	// The first "=" splits the argument, so "a=b=c" stores "b=c" under "a", and "a=" passes an
	// empty value.
	const char *eq = strchr(args[0], '=');
	if (!eq) return usage_error("expected KEY=VALUE", args[0]);
	std::string key(args[0], static_cast<size_t>(eq - args[0]));
	if (!valid_key(key)) return usage_error("invalid key", key.c_str());
	return nvram_set(key, eq + 1) == 0 ? EXIT_DONE : failed("set", key.c_str());
}

static int unset(char **args)
{
	if (!valid_key(args[0])) return usage_error("invalid key", args[0]);
	return nvram_unset(args[0]) == 0 ? EXIT_DONE : failed("unset", args[0]);
}

static int show(char **)
{
	auto pairs = nvram_snapshot();
	if (!pairs) return unreadable();
	// The count starts at 1 and each pair adds 2 beyond its text: a store holding only "lan=1"
	// gives 1 + 3 + 1 + 2 = 7.
	size_t size = 1;
	for (const auto &[key, value] : *pairs) {
		printf("%s=%s\n", key.c_str(), value.c_str());
		size += key.size() + value.size() + 2;
	}
	fprintf(stderr, "size: %zu bytes (%zu left)\n", size, nvram_space_left());
	return EXIT_DONE;
}

static int commit(char **)
{
	return nvram_commit() == 0 ? EXIT_DONE : failed("commit", "the store");
}

static int export_store(char **args)
{
	return nvram_export(args[0]) == 0 ? EXIT_DONE : failed("export to", args[0]);
}

static int import_store(char **args)
{
	bool replace = strcmp(args[0], "--replace") == 0;
	const char *path = replace ? args[1] : args[0];
	// With a single argument args[1] is the null that ends argv, so a lone "--replace" leaves path
	// null and is refused, as are two arguments without the option.
	if (!path || (!replace && args[1]))
		return usage_error("expected [--replace] FILE", nullptr);
	return nvram_import(path, replace) == 0 ? EXIT_DONE : failed("import", path);
}

struct Command {
	const char *name;
	int min_args, max_args;
	int (*run)(char **args);
};

static const Command commands[] = {
    {"get", 1, 1, get},
    {"set", 1, 1, set},
    {"unset", 1, 1, unset},
    {"show", 0, 0, show},
    {"commit", 0, 0, commit},
    {"export", 1, 1, export_store},
    {"import", 1, 2, import_store},
};

int nvram_main(int argc, char **argv)
{
	if (argc < 2) return usage_error("no command", nullptr);
	std::string_view name = argv[1];
	if (name == "help" || name == "--help" || name == "-h") {
		fputs(usage_text, stdout);
		return EXIT_DONE;
	}
	int args = argc - 2;
	for (const Command &command : commands) {
		if (name != command.name) continue;
		// Handlers index args unchecked and rely on these bounds.
		if (args < command.min_args || args > command.max_args)
			return usage_error("wrong number of arguments for", command.name);
		int status = command.run(argv + 2);
		// Output to a file or pipe is buffered, so a write error may surface only at this flush;
		// it then overrides the handler's status with 1.
		return fflush(stdout) == 0 ? status : failed("write", "the output");
	}
	return usage_error("unknown command", argv[1]);
}
