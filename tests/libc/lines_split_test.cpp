// Joining line arrays into one string and splitting strings into fields or
// lines.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libc/system.h"

namespace {

// The entries of space; checks on the way that nLines agrees with a walk.
std::vector<std::string>
entries(char **space)
{
	std::vector<std::string> out;
	// Stops at LSIZ as well as at NULL, since a full array has no NULL slot to end the walk.
	for (int i = 1; space && i < LSIZ(space) && space[i]; i++) out.push_back(space[i]);
	EXPECT_EQ(nLines(space), (int)out.size());
	return out;
}

char **
make_lines(const std::vector<std::string> &items)
{
	// The array starts as NULL and addLine creates it, so an empty list returns NULL. The entries
	// are strdup copies, which lets callers release them with freeLines(space, free).
	char **space = 0;
	for (const auto &s : items) space = addLine(space, strdup(s.c_str()));
	return space;
}

TEST(LinesJoin, Table)
{
	struct Row {
		const char *sep;
		std::vector<std::string> items;
		const char *want;  // NULL: no result
	};
	// An empty entry still gets its separator: two empty strings joined by "--" give "--". A NULL
	// separator acts like an empty one.
	const Row rows[] = {
		{",", {"a", "b", "c"}, "a,b,c"},
		{",", {"a"}, "a"},
		{0, {"a", "b"}, "ab"},
		{", ", {"x", "", "y"}, "x, , y"},
		{"", {"a", "b"}, "ab"},
		{"--", {"", ""}, "--"},
		{",", {}, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::PrintToString(r.items) + " sep " + (r.sep ? r.sep : "NULL"));
		// make_lines would return NULL for no items; allocLines gives a real array without
		// entries, and NULL itself is tested after the loop.
		char **space = r.items.empty() ? allocLines(4) : make_lines(r.items);
		char *got = joinLines(r.sep, space);
		if (r.want) {
			ASSERT_NE(got, nullptr);
			EXPECT_STREQ(got, r.want);
		} else {
			EXPECT_EQ(got, nullptr);
		}
		EXPECT_EQ(entries(space), r.items) << "the array is unchanged";
		free(got);
		freeLines(space, free);
	}
	EXPECT_EQ(joinLines(",", 0), nullptr);
}

TEST(LinesSplitLine, Table)
{
	struct Row {
		const char *line, *delim;
		std::vector<std::string> want;
	};
	// Each character of delim separates by itself, and runs of them make no empty fields: ",a,,b,
	// c," gives a, b and " c", whose blank stays because only the comma is a delimiter.
	const Row rows[] = {
		{",a,,b, c,", ",", {"a", "b", " c"}},
		{"a b\tc", " \t", {"a", "b", "c"}},
		{"abc", ",", {"abc"}},
		{"", ",", {}},
		{",,,", ",", {}},
		{"a:b;c", ":;", {"a", "b", "c"}},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.line);
		char **space = splitLine(r.line, r.delim, 0);
		if (r.want.empty()) {
			EXPECT_EQ(space, nullptr) << "NULL stays NULL";
		}
		EXPECT_EQ(entries(space), r.want);
		freeLines(space, free);
	}

	// Fields are appended to the array passed, which is returned as it was
	// when nothing is found.
	char **space = make_lines({"old"});
	EXPECT_EQ(splitLine("  ", " ", space), space);
	// Appending may move the array, so the result has to replace the old pointer.
	space = splitLine("p q", " ", space);
	EXPECT_EQ(entries(space), std::vector<std::string>({"old", "p", "q"}));
	freeLines(space, free);
}

TEST(LinesSplitToLines, Table)
{
	struct Row {
		std::string text;
		std::vector<std::string> want;
	};
	// A newline ends a line instead of starting another, so "a\n\n" gives a and one empty line,
	// yet empty text still gives one empty line. All CRs right before a newline are dropped, but
	// "last\r" without a newline keeps its CR.
	const Row rows[] = {
		{"a\r\nb\r\n", {"a", "b"}},
		{"a\nlast\r", {"a", "last\r"}},
		{"\n", {""}},
		{"", {""}},
		{"a\n\n", {"a", ""}},
		{"a\n\nb", {"a", "", "b"}},
		{"a\r\r\nb", {"a", "b"}},
		{"a\rb\n", {"a\rb"}},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::PrintToString(r.text));
		char **space = splitLineToLines(r.text.c_str(), 0);
		EXPECT_EQ(entries(space), r.want);
		freeLines(space, free);
	}
	// NULL text adds nothing, unlike the empty string, which adds an empty line.
	EXPECT_EQ(splitLineToLines(0, 0), nullptr);
	char **space = make_lines({"old"});
	EXPECT_EQ(splitLineToLines(0, space), space);
	space = splitLineToLines("x\ny", space);
	EXPECT_EQ(entries(space), std::vector<std::string>({"old", "x", "y"}));
	freeLines(space, free);
}

} // namespace
