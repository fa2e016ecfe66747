// Finding programs along PATH, against real files in a temporary folder.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libc/system.h"
#include "support/support.h"

namespace {

class WhichTest : public TempDir {
protected:
	void SetUp() override
	{
		TempDir::SetUp();
		const char *p = getenv("PATH");
		had_path = p != nullptr;
		if (p) old_path = p;
	}
	void TearDown() override
	{
		if (had_path) {
			setenv("PATH", old_path.c_str(), 1);
		} else {
			unsetenv("PATH");
		}
		TempDir::TearDown();
	}
	bool had_path = false;
	std::string old_path;
};

// which(exe) as a string, "(null)" for no result; the result is freed.
std::string
found(const std::string &exe)
{
	char *r = which(exe.c_str());
	std::string s = r ? r : "(null)";
	free(r);
	return s;
}

TEST_F(WhichTest, FollowsThePathRules)
{
	const std::string W = work;
	write_file("tool", "#!/bin/sh\n", 0755);
	write_file("plain", "#!/bin/sh\n", 0644);
	ASSERT_EQ(mkdir("a", 0755), 0);
	ASSERT_EQ(mkdir("a/tool", 0755), 0);
	ASSERT_EQ(mkdir("b", 0755), 0);
	write_file("b/tool", "#!/bin/sh\n", 0755);
	ASSERT_EQ(mkdir("c", 0755), 0);
	write_file("c/tool", "#!/bin/sh\n", 0644);
	ASSERT_EQ(mkdir("d", 0755), 0);
	ASSERT_EQ(symlink("../a", "d/tool"), 0);
	ASSERT_EQ(mkdir("bin", 0755), 0);
	write_file("bin/tool", "#!/bin/sh\n", 0755);

	struct Row {
		std::string path, exe, want;
	} rows[] = {
		{"/bin:", "tool", "(null)"},			// a trailing ':' adds no "."
		{":/bin", "tool", "./tool"},			// a leading one does
		{"/bin::/usr/bin", "tool", "./tool"},		// and so does an inner one
		{"", "tool", "./tool"},
		{"/bin", "tool", "(null)"},			// never the current folder
		{"/bin", "./tool", "./tool"},			// kept as given, relative
		{"/bin", "../work/tool", "../work/tool"},
		{"/bin", W + "/b/tool", W + "/b/tool"},
		{"/bin", "./plain", "(null)"},			// not executable
		{":", "a", "(null)"},				// a directory is not run
		{W + "/a:" + W + "/b", "tool", W + "/b/tool"},	// directory passed over
		{W + "/c:" + W + "/b", "tool", W + "/b/tool"},	// so is a non-executable
		{W + "/d:" + W + "/b", "tool", W + "/d/tool"},	// a link to a folder is not one
		{W, "bin/tool", W + "/bin/tool"},		// appended to every element
		{"/bin", "bin/tool", "(null)"},
		{W, "/tool", W + "//tool"},			// so is a full name that cannot run
	};
	for (const Row &row : rows) {
		SCOPED_TRACE("PATH=" + row.path + " exe=" + row.exe);
		setenv("PATH", row.path.c_str(), 1);
		EXPECT_EQ(found(row.exe), row.want);
	}
}

// Without PATH nothing is searched, not even the current folder; names that
// say where they are still work.
TEST_F(WhichTest, UnsetPathSearchesNothing)
{
	write_file("tool", "#!/bin/sh\n", 0755);
	unsetenv("PATH");
	EXPECT_EQ(found("tool"), "(null)");
	EXPECT_EQ(found("sh"), "(null)");
	EXPECT_EQ(found("./tool"), "./tool");
	EXPECT_EQ(found("/bin/sh"), "/bin/sh");
}

// A candidate over 1023 characters is skipped whole, never tried cut short;
// one of exactly 1023 is still tried.
TEST_F(WhichTest, SkipsCandidatesThatDoNotFitThePathBuffer)
{
	std::string deep = work;
	while (deep.size() < 1015) {
		size_t room = 1015 - deep.size() - 1;
		size_t seg = room > 200 && room - 200 < 2 ? 150 : std::min<size_t>(room, 200);
		deep += "/" + std::string(seg, 'x');
		ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
	}
	ASSERT_EQ(deep.size(), 1015u);
	write_file(deep + "/longtoo", "#!/bin/sh\n", 0755);	// 1023 characters
	write_file(deep + "/longtool", "#!/bin/sh\n", 0755);	// 1024 characters
	ASSERT_EQ(mkdir("b", 0755), 0);
	write_file("b/longtool", "#!/bin/sh\n", 0755);

	setenv("PATH", (deep + ":" + work + "/b").c_str(), 1);
	EXPECT_EQ(found("longtoo"), deep + "/longtoo");
	EXPECT_EQ(found("longtool"), work + "/b/longtool");
}

}  // namespace
