#pragma once
// Facts asked of the running kernel: the modules it has loaded, and what answers about its
// extensions depend on; and the private directory such answers are kept in.
#include <optional>
#include <set>
#include <string>
#include <string_view>

// The list of loaded modules is /proc/modules; the environment variable PROC_MODULES_FILE
// names another file of that format (for the lab, whose kernel has no modules and no list).
const char *proc_modules_path();

// A module's name as the kernel lists it: "-" and "_" are the same in module names.
std::string module_name(std::string_view name);
// The names of a /proc/modules text (first field of each line), as module_name gives them.
std::set<std::string> module_names(std::string_view proc_modules);
// The modules loaded now; nullopt when the kernel keeps no list (no module support).
std::optional<std::set<std::string>> loaded_modules();

// One line that changes when the kernel's answers may: its release, the boot, and which
// modules are loaded (their names, not the use counts every rule change moves).
std::string kernel_facts_key(std::string_view release, std::string_view boot_id,
                             std::string_view proc_modules);
std::string kernel_facts_key();
