// Word and field readers: every list key of the store is read through them. Apart from the
// rest of the system layer because they touch nothing, so they link without the store.
#include "platform/sys.h"

#include <cctype>

std::string foreach_first(std::string_view *cursor, std::string_view seps)
{
	size_t start = cursor->find_first_not_of(seps);
	if (start == std::string_view::npos) {
		*cursor = {};
		return {};
	}
	cursor->remove_prefix(start);
	size_t end = cursor->find_first_of(seps);
	std::string word(cursor->substr(0, end));
	cursor->remove_prefix(end == std::string_view::npos ? cursor->size() : end);
	return word;
}

std::vector<std::string> words(std::string_view list, std::string_view seps)
{
	std::vector<std::string> out;
	for (std::string word = foreach_first(&list, seps); !word.empty();
	     word = foreach_first(&list, seps))
		out.push_back(std::move(word));
	return out;
}

std::optional<std::string> getentrybyidx(std::string_view entry, int idx)
{
	return getentrybyidx_d(entry, idx, "<>:");
}

std::vector<std::string> entry_fields(std::string_view entry, std::string_view seps)
{
	// A plain scan: find_first_of costs a memchr per character, and entries are short.
	std::vector<std::string> out;
	out.reserve(8); // list entries have a handful of fields
	size_t start = 0;
	for (size_t at = 0; at < entry.size(); at++) {
		for (char sep : seps) {
			if (entry[at] != sep) continue;
			out.emplace_back(entry.substr(start, at - start));
			start = at + 1;
			break;
		}
	}
	out.emplace_back(entry.substr(start));
	return out;
}

std::optional<std::string> getentrybyidx_d(std::string_view entry, int idx, std::string_view seps)
{
	std::vector<std::string> fields = entry_fields(entry, seps);
	if (idx < 0 || static_cast<size_t>(idx) >= fields.size()) return std::nullopt;
	return std::move(fields[static_cast<size_t>(idx)]);
}

std::string url_encode(std::string_view text)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string out;
	for (unsigned char c : text) {
		if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
			out += static_cast<char>(c);
			continue;
		}
		out += '%';
		out += hex[c >> 4];
		out += hex[c & 15];
	}
	return out;
}

std::string cron_escape(std::string_view command)
{
	std::string out;
	for (char c : command) {
		if (c == '%') out += '\\';
		out += c;
	}
	return out;
}
