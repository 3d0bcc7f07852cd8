#pragma once
// What the installed PPPoE access concentrator knows: asked of it once, by its usage text.
#include <string>
#include <vector>

// The options among `options` ("-k", ...) that the installed pppoe-server does not list in its
// usage; empty when it lists them all, when none is installed or its usage cannot be read.
std::vector<std::string> pppoe_server_lacks(const std::vector<std::string> &options);
