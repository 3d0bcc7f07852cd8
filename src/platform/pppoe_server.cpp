// The PPPoE access concentrator's options, asked once of the installed program (`-h` prints its
// usage, one option per line, and starts nothing).
#include "platform/pppoe_server.h"

#include "platform/capture.h"
#include "platform/sys.h"

#include <algorithm>

std::vector<std::string> pppoe_server_lacks(const std::vector<std::string> &options)
{
	std::string identity = program_identity("pppoe-server");
	if (identity.empty()) return {};
	std::string asked = identity;
	for (const auto &option : options) asked += "\n" + option;
	if (const auto *known = kept_answer(asked)) return *known;

	std::string usage;
	eval_capture_stderr({"pppoe-server", "-h"}, &usage);
	std::vector<std::string> listed;
	for (const auto &line : words(usage, "\n")) {
		auto first = words(line, " \t");
		if (!first.empty() && first[0].size() == 2 && first[0][0] == '-')
			listed.push_back(first[0]);
	}
	std::vector<std::string> lacks;
	// Its own interface option is in every build's usage: without it the text is no usage.
	if (std::find(listed.begin(), listed.end(), "-I") != listed.end()) {
		for (const auto &option : options)
			if (std::find(listed.begin(), listed.end(), option) == listed.end())
				lacks.push_back(option);
	} else {
		vx_loginfo("pppoe-server", "%s did not answer the options probe", identity.c_str());
	}
	return keep_answer(asked, std::move(lacks));
}
