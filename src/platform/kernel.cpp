/*
 * Reads the kernel's module list into a sorted set of normalised names and folds that set, with
 * the release and boot id, into one comparable line. The functions without text arguments read the
 * live files and hand the text to the ones that parse it, so both routes spell names alike.
 */
#include "platform/kernel.h"

#include "platform/sys.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

const char *proc_modules_path()
{
	const char *file = getenv("PROC_MODULES_FILE");
	return file && *file ? file : "/proc/modules";
}

std::string module_name(std::string_view name)
{
	std::string out(name);
	for (char &c : out)
		if (c == '-') c = '_';
	return out;
}

std::set<std::string> module_names(std::string_view proc_modules)
{
	std::set<std::string> names;
	for (const auto &line : words(proc_modules, "\n")) {
		std::string name = line.substr(0, line.find_first_of(" \t"));
		if (!name.empty()) names.insert(module_name(name));
	}
	return names;
}

std::optional<std::set<std::string>> loaded_modules()
{
	auto text = read_file(proc_modules_path());
	if (!text) return std::nullopt;
	return module_names(*text);
}

std::string kernel_facts_key(std::string_view release, std::string_view boot_id,
                             std::string_view proc_modules)
{
	// FNV-1a over the sorted names: a short, stable digest of which modules are loaded.
	uint64_t digest = 14695981039346656037ull;
	for (const auto &name : module_names(proc_modules)) {
		// The newline ends each name, so the sets {ab, c} and {a, bc} feed different bytes to the
		// digest.
		for (unsigned char c : name + "\n") {
			digest ^= c;
			digest *= 1099511628211ull;
		}
	}
	// The boot id file ends in a newline, which would otherwise split the one-line key.
	std::string boot(boot_id.substr(0, boot_id.find_first_of(" \n")));
	return vx_snprintf("%.*s %s %016llx", static_cast<int>(release.size()), release.data(),
	                   boot.c_str(), static_cast<unsigned long long>(digest));
}

std::string kernel_facts_key()
{
	utsname u{};
	uname(&u);
	std::string boot_id = read_file("/proc/sys/kernel/random/boot_id").value_or("");
	// An unreadable module list counts as an empty one here, whereas loaded_modules tells the two
	// apart.
	return kernel_facts_key(u.release, boot_id, read_file(proc_modules_path()).value_or(""));
}
