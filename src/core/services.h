#pragma once
#include "core/dispatcher.h"

#include <span>

// The shipped service table, in its listing and shutdown order.
extern const std::span<const service_entry> service_table;
