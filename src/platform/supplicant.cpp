// What the installed wpa_supplicant knows: asked of it, once, by a parse of a probe file and its
// usage text.
#include "platform/base.h"
#include "platform/sys.h"
#include "platform/wifi.h"

#include <unistd.h>

namespace
{

std::string option_name(std::string_view line)
{
	while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
	return std::string(line.substr(0, line.find('=')));
}

} // namespace

std::vector<std::string> supplicant_lacks(const std::vector<std::string> &probe)
{
	std::string identity = program_identity("wpa_supplicant");
	if (identity.empty()) return {};
	std::string asked = identity;
	for (const auto &item : probe) asked += "\n" + item;
	if (const auto *known = kept_answer(asked)) return *known;

	// Line 1 and the first line of the block are never options: their errors show that the
	// answer is wpa_supplicant's own. The probe never gets as far as an interface.
	std::string file = "probe_no_such_option=1\n";
	std::vector<int> line_of(probe.size(), 0);
	int line = 1;
	for (size_t i = 0; i < probe.size(); i++)
		if (probe[i][0] != '\t' && probe[i][0] != '-')
			file += probe[i] + "\n", line_of[i] = ++line;
	file += "network={\n\tprobe_no_such_field=1\n";
	line += 2;
	int block_marker = line;
	for (size_t i = 0; i < probe.size(); i++)
		if (probe[i][0] == '\t') file += probe[i] + "\n", line_of[i] = ++line;
	file += "}\n";

	const char conf[] = "/tmp/.supplicant_probe.conf", out[] = "/tmp/.supplicant_probe.out";
	std::vector<std::string> lacks;
	bool understood = false, block_understood = false;
	// Both files are made fresh by us (a planted link is replaced, not followed).
	if (write_file(conf, file, 0600) == 0 && write_file(out, "", 0600) == 0) {
		_evalpid({"wpa_supplicant", "-i", "none", "-D", "none", "-c", conf}, out, 5,
		         nullptr);
		std::vector<int> refused_lines;
		for (const auto &text : words(read_file(out).value_or(""), "\n")) {
			int number = 0;
			if (sscanf(text.c_str(), "Line %d:", &number) != 1) continue;
			if (number == 1) understood = true;
			if (number == block_marker) block_understood = true;
			refused_lines.push_back(number);
		}
		understood &= block_understood;
		for (size_t i = 0; understood && i < probe.size(); i++)
			for (int number : refused_lines)
				if (line_of[i] && number == line_of[i]) {
					lacks.push_back(
					    probe[i].find("key_mgmt=") != std::string::npos
					        ? option_name(probe[i]) + "=" +
					              probe[i].substr(probe[i].find('=') + 1)
					        : option_name(probe[i]));
					break;
				}
		// Options of the command line: the usage text lists every one it knows.
		bool usage_read = false;
		if (understood && write_file(out, "", 0600) == 0) {
			_evalpid({"wpa_supplicant", "-h"}, out, 5, nullptr);
			std::string usage = read_file(out).value_or("");
			usage_read = usage.find("options:") != std::string::npos;
			for (const auto &item : probe)
				if (usage_read && item[0] == '-' &&
				    usage.find("\n  " + item + " = ") == std::string::npos)
					lacks.push_back(item);
		}
		if (!understood)
			vx_loginfo("wireless", "%s did not answer the option probe",
			           identity.c_str());
	}
	unlink(conf);
	unlink(out);
	if (!understood) lacks.clear();
	return keep_answer(asked, std::move(lacks));
}
