// Joining two parts of a path name.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "libc/system.h"

namespace {

// One separator goes between the parts: "/a" and "/b" give "/a/b". A final "/." of first is
// dropped only when second has text, so "/a/." keeps it before a null second.
TEST(ConcatPath, Table)
{
	struct Row {
		const char *first, *second, *want;
	} rows[] = {
		{"/", "link", "/link"},	{"/a", "/b", "/a/b"},	 {"/a/", "//b", "/a//b"},
		{"/a/.", "b", "/a/b"},	{"/.", "b", "/b"},	 {".", "b", "./b"},
		{"a", "/", "a/"},	{"", "x", "x"},		 {nullptr, "x", "x"},
		{"a", "", "a"},		{"a", nullptr, "a"},	 {"a/b", "c/d", "a/b/c/d"},
		{"a/", "b", "a/b"},	{"a.", "b", "a./b"},	 {"x/..", "y", "x/../y"},
		{"/.", "", "/."},	{"a/.", nullptr, "a/."},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::string(r.first ? r.first : "(null)") + " + " +
			     (r.second ? r.second : "(null)"));
		char buf[64];
		// The filler makes a missing terminator show up as trailing '#' characters.
		memset(buf, '#', sizeof buf);
		concat_path(buf, r.first, r.second);
		EXPECT_STREQ(buf, r.want);
		// strcpy cannot take a null first.
		if (!r.first) continue;
		// In place, buf being first.
		char same[64];
		strcpy(same, r.first);
		concat_path(same, same, r.second);
		EXPECT_STREQ(same, r.want);
	}
}

}  // namespace
