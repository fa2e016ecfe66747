// Lexical clean-up of path names, and their last component.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "libc/system.h"
#include "support/support.h"

namespace {

struct Row {
	const char *in, *want;
};

const Row clean_rows[] = {
	{"", "."},	 {".", "."},		{"./", "."},	     {"..", ".."},
	{"../", ".."},	 {"./..", ".."},	{"../.", ".."},	     {"a/..", "."},
	{"a/../..", ".."}, {"a/../../b", "../b"}, {"../../a/b/../c", "../../a/c"},
	{".././..", "../.."}, {"a/./../b", "b"},	 {"a//b", "a/b"},    {"a/./b", "a/b"},
	{"./a/b/.", "a/b"}, {"/", "/"},		{"//", "/"},	     {"/.", "/"},
	{"/./", "/"},	 {"/a/..", "/"},	{"/../a", "/a"},     {"/./a", "/a"},
	{"/a/b/c/../../d", "/a/d"}, {"///a///b///", "/a/b"}, {"...", "..."},
	{".a", ".a"},	 {"a.", "a."},		{"..a", "..a"},	     {"a..", "a.."},
	{"x/..a", "x/..a"}, {"../a", "../a"},	{"a/b/", "a/b"},     {"C:", "C:/"},
	{"C:/", "C:/"},	 {"C:.", "C:/"},	{"C:/.", "C:/"},     {"C:/a/../b", "C:/b"},
	{"C:a/b", "C:a/b"}, {"C:..", "C:.."},
	// Nothing climbs above the root, whether or not a component survives.
	{"/..", "/"},	 {"/a/../..", "/"},	{"/../..", "/"},     {"C:/..", "C:/"},
	{"//../x/..", "/"},
};

TEST(CleanPath, Table)
{
	for (const Row &r : clean_rows) {
		SCOPED_TRACE(r.in);
		char out[1024];
		memset(out, '#', sizeof out);
		cleanPath(r.in, out);
		EXPECT_STREQ(out, r.want);
		// In place gives the same.
		char same[1024];
		strcpy(same, r.in);
		cleanPath(same, same);
		EXPECT_STREQ(same, r.want);
	}
}

// The cleaned form is bounded, the input is not: a long input that cleans
// short is fine, a cleaned form above 1023 characters is refused without a
// byte written past the 1024-byte buffer.
TEST(CleanPath, LongNames)
{
	std::string undo;
	for (int i = 0; i < 500; i++) undo += "abc/../";
	char out[1024];
	cleanPath((undo + "x").c_str(), out);
	EXPECT_STREQ(out, "x");

	std::string ups;
	for (int i = 0; i < 341; i++) ups += "../";	// 341 ".." joined: 1022 chars
	ups += "zz/..";
	cleanPath(ups.c_str(), out);
	EXPECT_EQ(strlen(out), 1022u);

	struct Long {
		std::string in;
		size_t want;	// 0: refused
	} rows[] = {
		{std::string(1023, 'a'), 1023},
		{std::string(1024, 'a'), 0},
		{"/" + std::string(1022, 'a'), 1023},
		{"/" + std::string(1023, 'a') + "/", 0},
		{"C:/" + std::string(1020, 'a'), 1023},
		{"C:/" + std::string(1021, 'a'), 0},
		{std::string(1020, 'a') + "/" + std::string(600, 'b'), 0},
		{std::string(1020, 'a') + "/" + std::string(600, 'b') + "/..", 1020},
		{ups + "/..", 0},
		{std::string(1024, 'a') + "/..", 1},
	};
	for (const Long &r : rows) {
		SCOPED_TRACE(r.in.size());
		// Exactly 1024 bytes on the heap: the sanitizers see an overrun.
		std::vector<char> buf(1024, '#');
		errno = 0;
		cleanPath(r.in.c_str(), buf.data());
		EXPECT_EQ(strlen(buf.data()), r.want);
		if (r.want == 0) {
			EXPECT_EQ(errno, ENAMETOOLONG);
		}
	}
}

// Random names over a small alphabet: cleaning is idempotent, and a relative
// cleaned name without ".." reaches the same folder as the original.
using CleanPathTree = TempDir;

TEST_F(CleanPathTree, KeepsTheMeaning)
{
	const char *parts[] = {"a", "b", ".", "..", "", "c."};
	for (const char *dir : {"a/a/a/a", "a/b/a", "b/a/b/a", "c./a", "c./b/a"}) {
		std::string d = dir;
		ASSERT_EQ(mkdirp(&d[0]), 0);
	}
	std::mt19937 rng(20240611);
	int compared = 0;
	for (int n = 0; n < 2000; n++) {
		std::string name;
		int k = 1 + (int)(rng() % 6);
		if (rng() % 4 == 0) name = "/";
		for (int i = 0; i < k; i++) name += std::string(i ? "/" : "") + parts[rng() % 6];
		SCOPED_TRACE(name);
		char once[1024], twice[1024];
		cleanPath(name.c_str(), once);
		cleanPath(once, twice);
		EXPECT_STREQ(once, twice);

		// The lexical meaning equals the real one when no ".." is
		// left over and the folders walked through all exist.
		if (name[0] == '/' || strstr(once, "..")) continue;
		struct stat a, b;
		if (stat(name.c_str(), &a) != 0) continue;
		ASSERT_EQ(stat(once, &b), 0);
		EXPECT_EQ(a.st_ino, b.st_ino);
		compared++;
	}
	EXPECT_GT(compared, 200);
}

TEST(CleanPath, Basenm)
{
	const Row rows[] = {{"a/b", "b"}, {"/a", "a"},	{"abc", "abc"}, {"a/", ""},
			    {"/", ""},	   {"", ""},	{"a//b/c", "c"}, {"./..", ".."}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.in);
		std::string s = r.in;
		char *p = basenm(&s[0]);
		EXPECT_STREQ(p, r.want);
		EXPECT_EQ(p, &s[0] + s.size() - strlen(r.want));
	}
}

}  // namespace
