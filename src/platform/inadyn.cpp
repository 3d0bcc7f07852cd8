// What the installed dynamic-DNS client knows: asked of it, once, by a parse of a probe file.
#include "platform/capture.h"
#include "platform/sys.h"

#include <algorithm>
#include <unistd.h>

std::vector<std::string> inadyn_lacks(const std::vector<std::string> &names)
{
	std::string identity = program_identity("inadyn");
	if (identity.empty()) return {};
	std::string asked = identity;
	for (const auto &name : names) asked += "\n" + name;
	if (const auto *known = kept_answer(asked)) return *known;

	const std::string marker = "default@probe.invalid";
	std::string file;
	for (const auto &name : names) {
		// Only names of our table are asked: they are words of letters, digits, '@', '.',
		// '-'.
		if (!std::all_of(name.begin(), name.end(), [](char c) {
			    return isalnum(static_cast<unsigned char>(c)) || c == '@' || c == '.' ||
			           c == '-';
		    }))
			continue;
		file += "provider " + name +
		        " {\n username = \"probe\"\n password = \"probe\"\n"
		        " hostname = \"probe.invalid\"\n}\n";
	}
	file +=
	    "provider " + marker +
	    " {\n username = \"probe\"\n password = \"probe\"\n hostname = \"probe.invalid\"\n}\n";
	const char conf[] = "/tmp/.inadyn_probe.conf";
	std::vector<std::string> lacks;
	bool understood = false;
	// A fresh file of ours (a planted link is replaced, not followed).
	if (write_file(conf, file, 0600) == 0) {
		std::string err;
		eval_capture_stderr({"inadyn", "--check-config", "-n", "-f", conf}, &err);
		const std::string refusal = "Cannot find an DDNS plugin for provider '";
		// Its error lines are not always ended by a line break: every refusal is searched.
		for (size_t at = err.find(refusal); at != std::string::npos;
		     at = err.find(refusal, at + 1)) {
			size_t from = at + refusal.size();
			std::string name = err.substr(from, err.find('\'', from) - from);
			if (name == marker)
				understood = true;
			else if (std::find(names.begin(), names.end(), name) != names.end() &&
			         std::find(lacks.begin(), lacks.end(), name) == lacks.end())
				lacks.push_back(name);
		}
		if (!understood)
			vx_loginfo("ddns", "%s did not answer the provider probe",
			           identity.c_str());
	}
	unlink(conf);
	if (!understood) lacks.clear();
	return keep_answer(asked, std::move(lacks));
}
