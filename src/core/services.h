#pragma once
#include "core/dispatcher.h"

#include <span>

// The shipped service table, in its listing and shutdown order.
extern const std::span<const service_entry> service_table;

// Runs the start or stop handler of the table's entry `name` (action "start" or "stop"), for
// calls into subsystems whose handlers land with their own issues: until the entry has that
// slot nothing runs (a debug line says so). True when a handler ran.
bool run_service_handler(const char *name, const char *action);
