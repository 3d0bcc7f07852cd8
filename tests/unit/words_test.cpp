// Word and field readers: every list key of the store is read through them.
#include "platform/sys.h"

#include <gtest/gtest.h>

namespace
{
TEST(Words, SplitsOnAnySeparatorAndSkipsRuns)
{
	EXPECT_EQ(words("  a b\tc  ", " \t"), (std::vector<std::string>{"a", "b", "c"}));
	EXPECT_EQ(words(""), std::vector<std::string>{});
	EXPECT_EQ(words("   "), std::vector<std::string>{});
	// foreach_first returns the next word and moves the cursor past it. An empty result means the
	// end, which works because runs of separators are skipped and no word can be empty.
	std::string_view cursor = "eth0 vlan1";
	EXPECT_EQ(foreach_first(&cursor), "eth0");
	EXPECT_EQ(foreach_first(&cursor), "vlan1");
	EXPECT_EQ(foreach_first(&cursor), "");
}

TEST(Words, FieldsByIndexCountEmptyFields)
{
	// Unlike words, fields may be empty. The closing ">" starts one more field, so the long entry
	// has seven: index 6 is empty and index 7 does not exist. An empty entry still has one empty
	// field.
	struct {
		const char *entry;
		int idx;
		std::optional<std::string> field;
	} cases[] = {
	    {"name:on:tcp:80:80<ip>", 0, "name"},
	    {"name:on:tcp:80:80<ip>", 4, "80"},
	    {"name:on:tcp:80:80<ip>", 5, "ip"},
	    {"name:on:tcp:80:80<ip>", 6, ""},
	    {"name:on:tcp:80:80<ip>", 7, std::nullopt},
	    {"a::b", 1, ""},
	    {"a::b", 2, "b"},
	    {"", 0, ""},
	    {"x", -1, std::nullopt},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(getentrybyidx(c.entry, c.idx), c.field) << c.entry;
		auto all = entry_fields(c.entry);
		// Rules out -1 before it is used as an index, so that both readers can be compared on the
		// same rows.
		bool in_range = c.idx >= 0 && c.idx < static_cast<int>(all.size());
		EXPECT_EQ(in_range ? std::optional(all[c.idx]) : std::nullopt, c.field) << c.entry;
	}
	EXPECT_EQ(getentrybyidx_d("a>b<c:d,e", 4, "><:,"), "e");
	// The separator does not occur, so the whole text is field 0 and there is no field 1.
	EXPECT_EQ(getentrybyidx_d("a b", 1, ","), std::nullopt);
	EXPECT_EQ(entry_fields("a>b<c:d,e", "><:,"),
	          (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}
} // namespace
