// The directory part of a path name, in place and as a new string.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "libc/system.h"

namespace {

enum Gives { PATH, DOT, ROOT };

struct Row {
	const char *before;
	Gives gives;
	const char *after;	// path afterwards; the result when it is path
};

const Row rows[] = {
	{"", DOT, ""},		{"/", ROOT, "/"},	{"///", ROOT, "///"},
	{"a", DOT, "a"},	{".", DOT, "."},	{"..", DOT, ".."},
	{"a/", DOT, "a"},	{"a//", DOT, "a"},	{"/a", ROOT, ""},
	{"//a", ROOT, ""},	{"/a/", ROOT, ""},	{"a/b", PATH, "a"},
	{"a//b/", PATH, "a"},	{"/a/b", PATH, "/a"},	{"/a/b/", PATH, "/a"},
	{"a/b//c//", PATH, "a/b"}, {"./a", PATH, "."}, {"../a", PATH, ".."},
	{"//a//b", PATH, "//a"},
};

TEST(Dirname, InPlace)
{
	// The two shared constants, found by their first use.
	const char *dot = nullptr, *root = nullptr;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.before);
		std::string s = r.before;
		char *path = &s[0];
		char *d = dirname(path);
		EXPECT_STREQ(path, r.after);
		switch (r.gives) {
		case PATH:
			EXPECT_EQ(d, path);
			break;
		case DOT:
			EXPECT_STREQ(d, ".");
			EXPECT_NE(d, path);
			if (!dot) dot = d;
			EXPECT_EQ(d, dot);
			break;
		case ROOT:
			EXPECT_STREQ(d, "/");
			EXPECT_NE(d, path);
			if (!root) root = d;
			EXPECT_EQ(d, root);
			break;
		}
	}
}

TEST(Dirname, AllocGivesAFreshString)
{
	for (const Row &r : rows) {
		SCOPED_TRACE(r.before);
		std::string s = r.before;
		char *d = dirname_alloc(s.c_str());
		ASSERT_NE(d, nullptr);
		EXPECT_EQ(s, r.before);
		EXPECT_STREQ(d, r.gives == DOT ? "." : r.gives == ROOT ? "/" : r.after);
		// Writable and the caller's: the constants would fault here.
		d[0] = 'x';
		free(d);
	}
}

TEST(DirnameDeathTest, ConstantsAreReadOnly)
{
	char a[] = "a";
	char *d = dirname(a);
	EXPECT_DEATH(d[0] = 'x', "");
}

}  // namespace
